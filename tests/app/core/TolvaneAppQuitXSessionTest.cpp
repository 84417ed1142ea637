// A quit always ends, as the user meets it in a real X session with a tray host (Xvfb, openbox,
// trayer): the application program connects from its tray menu through the real helper to the
// engine's test server in network namespaces of the test's own, the user types a password the
// server refuses, and the server takes its time to say so. The user quits from the tray menu, or
// the session ends the program with SIGTERM, while the refusal is still on its way, or while its
// "Login Failed" alert is open (modal, it keeps the tray menu from opening: only the signal can
// quit then): the program ends within the quit's bound, cleanly, and opens no window after the
// quit began. A quit while a script of the connection runs (its pre-connect script, or the one it
// runs once connected) ends the script and its children, and the program, without waiting for the
// script; the script of its way down, which starts after the quit, runs a moment and is ended too.
// Skips where the X tools are not installed, and needs root for the namespaces.
#include "tests/app/interface/ApplicationXSession.h"

#include <QElapsedTimer>
#include <QFile>

#include <csignal>

namespace {

using namespace std::chrono_literals;
using xsession::eventually;

/// How long the server holds its refusal: long enough for the user to quit meanwhile.
constexpr int kLoginDelayMilliseconds = 4000;
/// What the whole quit may take: the connections' way down, their threads and the helper
/// channel's end, each bounded, and the program's exit, on a loaded machine.
constexpr std::chrono::seconds kQuitLimit{45};

enum class QuitBy { TrayMenu, Signal };
/// When the user quits: while the server holds its refusal, the moment it has sent it (on its way
/// through the helper to the application), or once its alert is open.
enum class QuitWhile { RefusalHeld, RefusalSent, AlertOpen };

class TolvaneAppQuitXSessionTest : public ApplicationXSessionTest {
protected:
    void writeProfile() {
        const QString folder = m_root.file(QStringLiteral("data/TolvaneVPP/OstrelleSSL/1"));
        QDir().mkpath(folder);
        QFile file(folder + QStringLiteral("/config.conf"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QStringLiteral("#tolvane name Office\n#tolvane autoreconnect false\nremote "
                                  "%1\nwebport 443\n")
                       .arg(TestNamespacePair::serverAddress())
                       .toUtf8());
    }
};

TEST_F(TolvaneAppQuitXSessionTest, AQuitWhileALoginIsRefusedEndsTheProgram) {
    const auto server = OstrelleServerProcess::startLoginServer(
        m_namespaces, m_certificates, kUser, kPassword,
        {QStringLiteral("--login-delay-ms"), QString::number(kLoginDelayMilliseconds)});
    ASSERT_NO_FATAL_FAILURE(startHelper());
    ASSERT_NO_FATAL_FAILURE(writeProfile());
    ASSERT_TRUE(m_session.start()) << m_session.serverErrors().toStdString();
    ASSERT_TRUE(m_session.startTrayHost()) << "the tray host did not come up";

    const struct {
        const char* name;
        QuitBy by;
        QuitWhile moment;
    } cases[] = {
        {"tray quit, refusal held", QuitBy::TrayMenu, QuitWhile::RefusalHeld},
        {"SIGTERM, refusal held", QuitBy::Signal, QuitWhile::RefusalHeld},
        {"SIGTERM, refusal sent", QuitBy::Signal, QuitWhile::RefusalSent},
        {"SIGTERM, Login Failed open", QuitBy::Signal, QuitWhile::AlertOpen},
    };
    int refusals = 0;
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        m_application = launch();
        const QString icon = m_session.settledWindow(kApplicationClass);
        ASSERT_FALSE(icon.isEmpty()) << "no tray icon: " << m_application->errors().toStdString();

        ASSERT_TRUE(connectFromTheTray(icon)) << "the Connect submenu did not open";
        const QString prompt = newWindow({icon});
        ASSERT_FALSE(prompt.isEmpty()) << "no credentials prompt";
        ASSERT_TRUE(xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), prompt}));
        for (const QStringList& keys :
             {QStringList{QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("40"),
                          kUser},
              QStringList{QStringLiteral("key"), QStringLiteral("Tab")},
              QStringList{QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("40"),
                          QStringLiteral("wrong")},
              QStringList{QStringLiteral("key"), QStringLiteral("Return")}}) {
            ASSERT_TRUE(xdotool(keys));
        }
        ++refusals;
        ASSERT_TRUE(eventually([&] {
            return server->events().count(QStringLiteral("LOGIN_HELD")) == refusals;
        })) << server->events().toStdString();
        const auto refusalSent = [&] {
            return eventually([&] {
                return server->events().count(QStringLiteral("reason=credentials")) == refusals;
            });
        };
        if (test.moment == QuitWhile::AlertOpen) {
            ASSERT_TRUE(refusalSent());
            ASSERT_FALSE(newWindow({icon}).isEmpty()) << "no Login Failed alert";
        }

        if (test.moment == QuitWhile::RefusalSent) {
            ASSERT_TRUE(refusalSent());
        }
        if (test.by == QuitBy::TrayMenu) {
            // Up from the menu's top wraps to its last item, Quit.
            ASSERT_TRUE(openMenu(icon)) << "the tray menu did not open";
            ASSERT_TRUE(choose(icon, {QStringLiteral("Up"), QStringLiteral("Return")}));
        } else {
            m_application->terminate();
        }
        const QStringList before = applicationWindows();
        QStringList opened;
        const bool ended = eventually(
            [&] {
                for (const QString& window : applicationWindows()) {
                    if (!before.contains(window) && !opened.contains(window)) {
                        opened.append(window);
                    }
                }
                return m_application->waitForExit(100ms);
            },
            kQuitLimit);
        EXPECT_TRUE(ended) << "the program still runs " << kQuitLimit.count()
                           << " s after the quit; windows on screen: "
                           << applicationWindows().join(QLatin1Char(' ')).toStdString();
        if (ended) {
            EXPECT_TRUE(m_application->endedCleanly()) << m_application->errors().toStdString();
        }
        // The refusal sent at the moment of the quit may open its alert just before it, which the
        // quit then closes.
        if (test.moment != QuitWhile::RefusalSent) {
            EXPECT_EQ(opened, QStringList()) << "windows opened after the quit began";
        }
        m_application.reset();
    }
}

/// Which script of the connection runs when the user quits.
enum class ScriptRunning {
    preConnect,             ///< before the attempt; it runs on
    preConnectIgnoringTerm, ///< the same, deaf to SIGTERM with its child
    connected,              ///< once connected
    disconnected,           ///< once down: it starts on the quit's way
};

/// A process that is there and not yet a zombie.
bool isRunning(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (pid <= 0 || !stat.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QByteArray line = stat.readAll();
    const qsizetype state = line.lastIndexOf(')') + 2; // after the command's parentheses
    return state < line.size() && line.at(state) != 'Z';
}

TEST_F(TolvaneAppQuitXSessionTest, AQuitWhileAScriptOfTheConnectionRunsEndsTheScriptAndTheProgram) {
    const auto server =
        OstrelleServerProcess::startLoginServer(m_namespaces, m_certificates, kUser, kPassword);
    ASSERT_NO_FATAL_FAILURE(startHelper());
    ASSERT_TRUE(m_session.start()) << m_session.serverErrors().toStdString();
    ASSERT_TRUE(m_session.startTrayHost()) << "the tray host did not come up";

    const struct {
        const char* name;
        ScriptRunning script;
        QuitBy by;
    } cases[] = {
        {"pre-connect script, tray quit", ScriptRunning::preConnect, QuitBy::TrayMenu},
        {"pre-connect script, SIGTERM", ScriptRunning::preConnect, QuitBy::Signal},
        {"pre-connect script deaf to SIGTERM", ScriptRunning::preConnectIgnoringTerm,
         QuitBy::Signal},
        {"connected script, SIGTERM", ScriptRunning::connected, QuitBy::Signal},
        {"disconnected script, tray quit", ScriptRunning::disconnected, QuitBy::TrayMenu},
    };
    const QString folder = m_root.file(QStringLiteral("data/TolvaneVPP/OstrelleSSL/1"));
    QDir().mkpath(folder);
    int run = 0;
    int tunnels = 0;
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // The script tells its own and its child's process ids, and runs on with the child.
        ++run;
        const QString script = m_root.file(QStringLiteral("script-%1.sh").arg(run));
        const QString pids = m_root.file(QStringLiteral("pids-%1").arg(run));
        {
            QFile file(script);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(QStringLiteral("%1sleep 600 &\necho $$ $! > '%2.part'\nmv '%2.part' '%2'\n"
                                      "wait\n")
                           .arg(test.script == ScriptRunning::preConnectIgnoringTerm
                                    ? QStringLiteral("trap '' TERM\n")
                                    : QString(),
                                pids)
                           .toUtf8());
            const char* command = test.script == ScriptRunning::connected ? "connectedscript"
                                  : test.script == ScriptRunning::disconnected
                                      ? "disconnectedscript"
                                      : "preconnectscript";
            QFile config(folder + QStringLiteral("/config.conf"));
            ASSERT_TRUE(config.open(QIODevice::WriteOnly));
            config.write(
                QStringLiteral("#tolvane name Office\n#tolvane autoreconnect false\n"
                               "remote %1\nwebport 443\n#tolvane %2 %3\n")
                    .arg(TestNamespacePair::serverAddress(), QLatin1String(command), script)
                    .toUtf8());
        }
        m_application = launch();
        const QString icon = m_session.settledWindow(kApplicationClass);
        ASSERT_FALSE(icon.isEmpty()) << "no tray icon: " << m_application->errors().toStdString();
        ASSERT_TRUE(connectFromTheTray(icon)) << "the Connect submenu did not open";
        const bool logsIn =
            test.script == ScriptRunning::connected || test.script == ScriptRunning::disconnected;
        if (logsIn) {
            const QString prompt = newWindow({icon});
            ASSERT_FALSE(prompt.isEmpty()) << "no credentials prompt";
            ASSERT_TRUE(
                xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), prompt}));
            ASSERT_TRUE(xdotool({QStringLiteral("sleep"), QStringLiteral("1.5")}));
            for (const QStringList& keys :
                 {QStringList{QStringLiteral("type"), QStringLiteral("--delay"),
                              QStringLiteral("40"), kUser},
                  QStringList{QStringLiteral("key"), QStringLiteral("Tab")},
                  QStringList{QStringLiteral("type"), QStringLiteral("--delay"),
                              QStringLiteral("40"), kPassword},
                  QStringList{QStringLiteral("key"), QStringLiteral("Return")}}) {
                ASSERT_TRUE(xdotool(keys));
            }
            ++tunnels;
            ASSERT_TRUE(eventually([&] {
                return server->events().count(QStringLiteral("TUNNEL_UP")) == tunnels;
            })) << server->events().toStdString();
        }
        // The script's own process id and its child's, once it has told them.
        qint64 scriptPid = 0;
        qint64 childPid = 0;
        const auto readPids = [&] {
            ASSERT_TRUE(eventually([&] { return QFileInfo::exists(pids); }))
                << "the script did not start: " << server->events().toStdString();
            QFile pidFile(pids);
            ASSERT_TRUE(pidFile.open(QIODevice::ReadOnly));
            const QStringList ids = QString::fromUtf8(pidFile.readAll()).split(QLatin1Char(' '));
            ASSERT_EQ(ids.size(), 2);
            scriptPid = ids.at(0).trimmed().toLongLong();
            childPid = ids.at(1).trimmed().toLongLong();
        };
        if (test.script != ScriptRunning::disconnected) {
            ASSERT_NO_FATAL_FAILURE(readPids());
            ASSERT_TRUE(isRunning(scriptPid) && isRunning(childPid));
        }

        QElapsedTimer quit;
        quit.start();
        if (test.by == QuitBy::TrayMenu) {
            // Up from the menu's top wraps to its last item, Quit.
            ASSERT_TRUE(openMenu(icon)) << "the tray menu did not open";
            ASSERT_TRUE(choose(icon, {QStringLiteral("Up"), QStringLiteral("Return")}));
        } else {
            m_application->terminate();
        }
        // The quit waits for no script: it ends long before the bounds of the connections'
        // way down (20 s) and of their threads (10 s) would have passed.
        ASSERT_TRUE(m_application->waitForExit(kQuitLimit)) << "the program did not end";
        EXPECT_LT(quit.elapsed(), 9000) << "the quit waited for the script";
        EXPECT_TRUE(m_application->endedCleanly()) << m_application->errors().toStdString();
        if (test.script == ScriptRunning::disconnected) {
            ASSERT_NO_FATAL_FAILURE(readPids());
        }
        EXPECT_TRUE(eventually([&] { return !isRunning(scriptPid) && !isRunning(childPid); }, 10s))
            << "the script or its child outlived the program";
        for (const qint64 pid : {scriptPid, childPid}) {
            if (isRunning(pid)) {
                ::kill(static_cast<pid_t>(pid), SIGKILL); // nothing of a failed case stays
            }
        }
        m_application.reset();
    }
}

} // namespace
