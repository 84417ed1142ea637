// A new user's first start, in a real X session with a tray host (Xvfb, openbox, trayer): the
// application program starts with no connections, the user opens its empty Connect submenu, a
// second launch hands it a profile, and the user then connects that profile from the tray. The
// real helper makes the tunnel to the engine's test server in network namespaces of the test's
// own; the server's chain is vouched for by the test's CA through the system store the application
// reads (SSL_CERT_FILE), so no trust panel is bypassed. Skips where the X tools are not installed.
#include "tests/app/core/ApplicationProgramSupport.h"
#include "tests/app/interface/XSession.h"
#include "tests/servers/ostrelle/support/OstrelleServerProcess.h"
#include "tests/servers/ostrelle/support/TestCertificates.h"
#include "tests/servers/ostrelle/support/TestNamespacePair.h"
#include "tests/support/system/ChildProcess.h"
#include "tests/support/system/PrivateSystemBus.h"
#include "tests/support/system/RequireRoot.h"
#include "tests/support/system/TemporaryRoot.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

namespace {

using namespace std::chrono_literals;
using xsession::eventually;
using xsession::SessionProgram;

const QString kUser = QStringLiteral("alice");
const QString kPassword = QStringLiteral("s3cret");
const QString kApplicationClass = QStringLiteral("ravelock-pathmoor");

class TrayFirstStartXSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_ROOT() << "needs root for network namespaces and tunnel devices";
        if (const auto missing =
                xsession::missingTool({QStringLiteral("Xvfb"), QStringLiteral("openbox"),
                                       QStringLiteral("trayer"), QStringLiteral("xdotool"),
                                       QString::fromLatin1(PrivateSystemBus::kDaemonProgram)})) {
            GTEST_SKIP() << missing->toStdString() << " is not installed";
        }
        ASSERT_TRUE(m_namespaces.isReady());
        ASSERT_TRUE(m_certificates.isReady());
        m_bus = std::make_unique<PrivateSystemBus>(PrivateSystemBus::Kind::Session);
        ASSERT_TRUE(m_bus->started());
        // Read after the root and the bus are set, so the session's programs get both.
        m_environment = xsession::environmentUnder(m_root.path());
        m_environment.insert(QStringLiteral("SSL_CERT_FILE"), m_certificates.caCertificate());
    }
    void TearDown() override {
        m_application.reset();
        if (m_helper) {
            m_helper->signal(SIGKILL);
        }
    }

    /// The helper lies installed as the application ships it, so start-up finds it current; it
    /// runs in the client's namespace, where it makes the tunnel.
    void startHelper() {
        ASSERT_TRUE(m_root.installDevelopmentAnchor());
        ASSERT_NO_FATAL_FAILURE(installShippedHelper());
        const QString socket = QFPaths::path(QFPaths::Key::HelperSocket);
        QDir().mkpath(QFileInfo(socket).absolutePath());
        m_helper = std::make_unique<ChildProcess>(
            QStringLiteral("/usr/sbin/ip"),
            QStringList{QStringLiteral("netns"), QStringLiteral("exec"),
                        m_namespaces.clientNamespace(),
                        QString::fromLatin1(PATHMOOR_HELPER_PROGRAM), QStringLiteral("--socket"),
                        socket, QStringLiteral("--idle-timeout"), QStringLiteral("60"),
                        QStringLiteral("--client-group"), QString::number(::getegid())});
        ASSERT_TRUE(eventually([&] { return QFileInfo::exists(socket); }));
    }
    /// The application program in the client's namespace, on the session's display.
    std::unique_ptr<SessionProgram> launch(const QStringList& arguments = {}) {
        return std::make_unique<SessionProgram>(
            QStringLiteral("/usr/sbin/ip"),
            QStringList{QStringLiteral("netns"), QStringLiteral("exec"),
                        m_namespaces.clientNamespace(), QString::fromLatin1(PATHMOOR_APP_PROGRAM)} +
                arguments,
            m_environment);
    }

    std::optional<QString> xdotool(const QStringList& arguments) const {
        return m_session.xdotool(arguments);
    }
    /// The application's visible windows.
    QStringList applicationWindows() const {
        return xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                        QStringLiteral("--classname"), kApplicationClass})
            .value_or(QString())
            .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    /// A visible window of the application that is not among `known`, once there is one; empty
    /// when none came within `limit`.
    QString newWindow(const QStringList& known, std::chrono::milliseconds limit = 20s) const {
        QString found;
        eventually(
            [&] {
                for (const QString& window : applicationWindows()) {
                    if (!known.contains(window)) {
                        found = window;
                        return true;
                    }
                }
                return false;
            },
            limit);
        return found;
    }
    /// Opens the tray menu with a click on the icon and waits until it is on screen. A click that
    /// comes while the last menu is still closing only closes it: then it clicks again.
    bool openMenu(const QString& icon) const {
        const QStringList known = applicationWindows();
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (!xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), icon,
                          QStringLiteral("8"), QStringLiteral("8"), QStringLiteral("click"),
                          QStringLiteral("1")})) {
                return false;
            }
            if (!newWindow(known, 3s).isEmpty()) {
                return true;
            }
        }
        return false;
    }
    /// Keys for the open menu; returns once every window of the menu (all but the icon) has
    /// closed.
    bool choose(const QString& icon, const QStringList& keys) const {
        QStringList menu = applicationWindows();
        menu.removeAll(icon);
        if (!xdotool(QStringList{QStringLiteral("key")} + keys)) {
            return false;
        }
        return eventually(
            [&] {
                const QStringList shown = applicationWindows();
                return std::none_of(menu.cbegin(), menu.cend(),
                                    [&](const QString& window) { return shown.contains(window); });
            },
            10s);
    }
    /// Answers the alert `alert` with Return once it takes keys: it ignores keys until it has
    /// had the keyboard a moment, so the user presses again after a rest until it is gone.
    bool answerAlert(const QString& alert) const {
        xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), alert});
        return eventually(
            [&] {
                xdotool({QStringLiteral("key"), QStringLiteral("Return")});
                return eventually([&] { return !applicationWindows().contains(alert); }, 1500ms);
            },
            20s);
    }

    TemporaryRoot m_root;
    TestNamespacePair m_namespaces;
    TestCertificates m_certificates{TestNamespacePair::serverAddress()};
    std::unique_ptr<PrivateSystemBus> m_bus;
    QProcessEnvironment m_environment;
    xsession::XSession m_session{m_environment};
    std::unique_ptr<ChildProcess> m_helper;
    std::unique_ptr<SessionProgram> m_application;
};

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
    ASSERT_TRUE(openMenu(icon));
    const QStringList withMenuAgain = applicationWindows();
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("Down"), QStringLiteral("Right")}));
    ASSERT_FALSE(newWindow(withMenuAgain, 10s).isEmpty()) << "the Connect submenu did not open";
    ASSERT_TRUE(choose(icon, {QStringLiteral("Return")}));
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
