// A quit always ends, as the user meets it in a real X session with a tray host (Xvfb, openbox,
// trayer): the application program connects from its tray menu through the real helper to the
// engine's test server in network namespaces of the test's own, the user types a password the
// server refuses, and the server takes its time to say so. The user quits from the tray menu, or
// the session ends the program with SIGTERM, while the refusal is still on its way, or while its
// "Login Failed" alert is open (modal, it keeps the tray menu from opening: only the signal can
// quit then): the program ends within the quit's bound, cleanly, and opens no window after the
// quit began. Skips where the X tools are not installed, and needs root for the
// namespaces.
#include "tests/app/interface/ApplicationXSession.h"

#include <QFile>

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

} // namespace
