// The status menu in a real X session: Xvfb with a window manager (openbox) and a tray host
// (trayer). The menu runs in a program of its own (the probe) on the session's display; the test
// clicks its tray icon with xdotool and reads the menu the probe reports as it opens. Skips where
// the X tools are not installed.
#include "tests/support/system/TemporaryRoot.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;

const char* const kTools[] = {"Xvfb", "openbox", "trayer", "xdotool"};

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

/// A program of the session, ended (and waited for) with the session.
class SessionProgram {
public:
    SessionProgram(const QString& program, const QStringList& arguments,
                   const QProcessEnvironment& environment) {
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        m_process.start(program, arguments);
        m_process.waitForStarted(5000);
    }
    ~SessionProgram() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(3000)) {
                m_process.kill();
                m_process.waitForFinished(3000);
            }
        }
    }
    /// The standard output so far, collected line by line.
    QStringList lines() {
        m_process.waitForReadyRead(20);
        m_output += QString::fromUtf8(m_process.readAllStandardOutput());
        return m_output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    bool running() const { return m_process.state() == QProcess::Running; }
    QString errors() { return QString::fromUtf8(m_process.readAllStandardError()); }

private:
    QProcess m_process;
    QString m_output;
};

class StatusMenuXSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : kTools) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {
                GTEST_SKIP() << tool << " is not installed (scripts/packages/desktop.txt)";
            }
        }
        m_environment = QProcessEnvironment::systemEnvironment();
        m_environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
        m_environment.insert(QStringLiteral("XDG_DATA_HOME"), m_root.file(QStringLiteral("data")));
        m_environment.insert(QStringLiteral("XDG_CONFIG_HOME"),
                             m_root.file(QStringLiteral("config")));
        m_environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_root.path());
        const QString profile = m_root.file(QStringLiteral("data/TolvaneVPP/OstrelleSSL/1"));
        QDir().mkpath(profile);
        QFile file(profile + QStringLiteral("/config.conf"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#tolvane name Office\nremote 198.18.7.1\n");
    }

    /// Runs xdotool with `arguments` in the session; its output, or none when it failed.
    std::optional<QString> xdotool(const QStringList& arguments) {
        QProcess tool;
        tool.setProcessEnvironment(m_environment);
        tool.start(QStringLiteral("xdotool"), arguments);
        if (!tool.waitForFinished(5000) || tool.exitCode() != 0) {
            return std::nullopt;
        }
        return QString::fromUtf8(tool.readAllStandardOutput()).trimmed();
    }

    TemporaryRoot m_root;
    QProcessEnvironment m_environment;
};

TEST_F(StatusMenuXSessionTest, ClickingTheTrayIconOpensTheMenu) {
    // The X server picks a free display and tells its number.
    SessionProgram server(QStringLiteral("Xvfb"),
                          {QStringLiteral("-displayfd"), QStringLiteral("1"),
                           QStringLiteral("-screen"), QStringLiteral("0"),
                           QStringLiteral("800x600x24"), QStringLiteral("-nolisten"),
                           QStringLiteral("tcp")},
                          m_environment);
    QString display;
    ASSERT_TRUE(eventually([&] {
        const QStringList lines = server.lines();
        display = lines.isEmpty() ? QString() : lines.constFirst().trimmed();
        return !display.isEmpty();
    })) << server.errors().toStdString();
    m_environment.insert(QStringLiteral("DISPLAY"), QLatin1Char(':') + display);

    SessionProgram windowManager(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")},
                                 m_environment);
    SessionProgram trayHost(QStringLiteral("trayer"),
                            {QStringLiteral("--edge"), QStringLiteral("top"),
                             QStringLiteral("--align"), QStringLiteral("right"),
                             QStringLiteral("--widthtype"), QStringLiteral("request"),
                             QStringLiteral("--height"), QStringLiteral("24"),
                             QStringLiteral("--SetDockType"), QStringLiteral("true")},
                            m_environment);
    ASSERT_TRUE(eventually([&] {
        return xdotool(
                   {QStringLiteral("search"), QStringLiteral("--class"), QStringLiteral("trayer")})
            .has_value();
    })) << "the tray host did not come up";

    m_environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    SessionProgram probe(QString::fromLatin1(PATHMOOR_STATUS_MENU_PROBE), {}, m_environment);
    ASSERT_TRUE(eventually([&] { return probe.lines().contains(QStringLiteral("TRAY READY")); }))
        << probe.errors().toStdString();

    // The tray icon is the probe's one visible window, embedded in the tray host.
    QString icon;
    ASSERT_TRUE(eventually([&] {
        const auto found =
            xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                     QStringLiteral("--classname"), QStringLiteral("status_menu_probe")});
        icon = found ? found->split(QLatin1Char('\n')).constFirst() : QString();
        return !icon.isEmpty();
    })) << "no tray icon window";

    ASSERT_TRUE(
        xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), icon, QStringLiteral("6"),
                 QStringLiteral("6"), QStringLiteral("click"), QStringLiteral("1")}));
    QString menu;
    ASSERT_TRUE(eventually([&] {
        for (const QString& line : probe.lines()) {
            if (line.startsWith(QStringLiteral("MENU "))) {
                menu = line.mid(5);
            }
        }
        return !menu.isEmpty();
    })) << "the menu did not open";
    EXPECT_EQ(menu, QStringLiteral("Connect|-|Status: Disconnected|-|Details...|Preferences...|-|"
                                   "Quit Ravelock Pathmoor"));

    // The keyboard walks into the Connect submenu, as a user would.
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("Down"), QStringLiteral("Right")}));
    EXPECT_TRUE(eventually([&] {
        return probe.lines().contains(QStringLiteral("CONNECT Connect Office"));
    })) << probe.lines().join(QLatin1Char('\n')).toStdString();
    xdotool({QStringLiteral("key"), QStringLiteral("Escape"), QStringLiteral("Escape")});
    EXPECT_TRUE(probe.running());
}

} // namespace
