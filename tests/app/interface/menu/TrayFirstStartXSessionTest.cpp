// A new user's first start, in a real X session with a tray host (Xvfb, openbox, trayer): the
// application program starts with no connections, the user opens its empty Connect submenu, a
// second launch hands it a profile, and the user then connects that profile from the tray. The
// real helper makes the tunnel to the engine's test server in network namespaces of the test's
// own; the server's chain is vouched for by the test's CA through the system store the application
// reads (SSL_CERT_FILE), so no trust panel is bypassed. Skips where the X tools are not installed,
// and needs root for the namespaces.
#include "tests/app/interface/ApplicationXSession.h"

#include <QFile>

namespace {

using namespace std::chrono_literals;

class TrayFirstStartXSessionTest : public ApplicationXSessionTest {};

TEST_F(TrayFirstStartXSessionTest, AConnectionAddedAfterTheEmptyConnectMenuWasOpenedConnects) {
    const auto server =
        OstrelleServerProcess::startLoginServer(m_namespaces, m_certificates, kUser, kPassword);
    ASSERT_NO_FATAL_FAILURE(startHelper());
    ASSERT_TRUE(m_session.start()) << m_session.serverErrors().toStdString();
    ASSERT_TRUE(m_session.startTrayHost()) << "the tray host did not come up";

    m_application = launch();
    const QString icon = m_session.settledWindow(kApplicationClass);
    ASSERT_FALSE(icon.isEmpty()) << "no tray icon: " << m_application->errors().toStdString();
    ASSERT_EQ(applicationWindows(), QStringList{icon}) << "the first start opened a window";

    // "Connect" is the menu's first item: the new user walks into its submenu, finds it empty,
    // and closes the menu.
    ASSERT_TRUE(openMenu(icon));
    const QStringList withMenu = applicationWindows();
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("Down"), QStringLiteral("Right")}));
    // Whatever the empty submenu shows, the user looks at it a moment.
    (void)newWindow(withMenu, 3s);
    ASSERT_TRUE(choose(icon, {QStringLiteral("Escape"), QStringLiteral("Escape")}));

    // A second launch hands the running one a profile; it says it was imported.
    const QString profile = m_root.file(QStringLiteral("Office.conf"));
    QFile file(profile);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QStringLiteral("#tolvane protocol ostrellessl\n#tolvane name Office\nremote "
                              "%1\nwebport 443\n")
                   .arg(TestNamespacePair::serverAddress())
                   .toUtf8());
    file.close();
    {
        const auto second = launch({profile});
        ASSERT_TRUE(second->waitForExit(30s))
            << "the second launch did not hand the file over: " << second->errors().toStdString();
    }
    const QString imported = newWindow({icon});
    ASSERT_FALSE(imported.isEmpty()) << "no alert about the import";
    ASSERT_TRUE(answerAlert(imported));

    // Connect > Connect Office, as the user does it with the keyboard: the submenu opens on
    // screen with the connection in it.
    ASSERT_TRUE(connectFromTheTray(icon)) << "the Connect submenu did not open";
    const QString prompt = newWindow({icon});
    ASSERT_FALSE(prompt.isEmpty()) << "no credentials prompt: the tray did not connect Office";
    ASSERT_TRUE(xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), prompt}));
    ASSERT_TRUE(
        xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("40"), kUser}));
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("Tab")}));
    ASSERT_TRUE(xdotool(
        {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("40"), kPassword}));
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("Return")}));
    EXPECT_TRUE(server->waitForEvent(QStringLiteral("TUNNEL_UP"), 60s))
        << server->events().toStdString();
    EXPECT_NE(server->eventLine(QStringLiteral("LOGIN user=alice result=accepted")), QString());
}

} // namespace
