// The status menu in a real X session: Xvfb with a window manager (openbox) and a tray host
// (trayer). The menu runs in a program of its own (the probe) on the session's display; the test
// clicks its tray icon with xdotool and reads the menu the probe reports as it opens. Skips where
// the X tools are not installed.
#include "tests/app/interface/XSession.h"
#include "tests/support/system/files/TemporaryRoot.h"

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
using xsession::eventually;
using xsession::SessionProgram;

class StatusMenuXSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto missing =
                xsession::missingTool({QStringLiteral("Xvfb"), QStringLiteral("openbox"),
                                       QStringLiteral("trayer"), QStringLiteral("xdotool")})) {
            GTEST_SKIP() << missing->toStdString()
                         << " is not installed (scripts/packages/desktop.txt)";
        }
        m_environment = xsession::environmentUnder(m_root.path());
        const QString profile = m_root.file(QStringLiteral("data/TolvaneVPP/OstrelleSSL/1"));
        QDir().mkpath(profile);
        QFile file(profile + QStringLiteral("/config.conf"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#tolvane name Office\nremote 198.18.7.1\n");
    }

    std::optional<QString> xdotool(const QStringList& arguments) {
        return m_session.xdotool(arguments);
    }

    TemporaryRoot m_root;
    QProcessEnvironment m_environment;
    xsession::XSession m_session{m_environment};
};

TEST_F(StatusMenuXSessionTest, ClickingTheTrayIconOpensTheMenu) {
    ASSERT_TRUE(m_session.start()) << m_session.serverErrors().toStdString();
    ASSERT_TRUE(m_session.startTrayHost()) << "the tray host did not come up";

    SessionProgram probe(QString::fromLatin1(PATHMOOR_STATUS_MENU_PROBE), {}, m_environment);
    ASSERT_TRUE(eventually([&] { return probe.lines().contains(QStringLiteral("TRAY READY")); }))
        << probe.errors().toStdString();

    // The tray icon is the probe's one visible window, embedded in the tray host.
    const QString icon = m_session.settledWindow(QStringLiteral("status_menu_probe"));
    ASSERT_FALSE(icon.isEmpty()) << "no tray icon window, or it never settled";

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
