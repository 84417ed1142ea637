// The application's connection path end to end: the connection manager loads a profile and its
// driver connects it through the real helper to the engine's test server, in network namespaces
// of the test's own; the prompts are answered as the user would, the DNS registration reaches
// the helper, and a disconnect leaves nothing behind.
#include "app/core/TolvaneAppDelegate.h"
#include "app/core/certificates/CertificateTrustPrompt.h"
#include "app/core/connections/ConnectionPrompts.h"
#include "app/core/connections/OstrelleVPNGUIConnection.h"
#include "app/core/connections/VPNConnectionManager.h"
#include "app/core/desktop/QFNotifications.h"
#include "app/core/keychain/QFKeychain.h"
#include "app/core/support/QFApplicationBundle.h"
#include "app/core/support/QFLocalizedStrings.h"
#include "framework/config/preferences/QFPreferences.h"
#include "framework/core/QFPaths.h"
#include "framework/host/QFNetworkInterface.h"
#include "framework/net/QFIdentity.h"
#include "framework/platform/store/QFDynamicStore.h"
#include "tests/app/AppTestSupport.h"
#include "tests/app/core/connections/RecordingPrompts.h"
#include "tests/app/core/desktop/RecordingNotificationService.h"
#include "tests/servers/ostrelle/support/OstrelleServerProcess.h"
#include "tests/servers/ostrelle/support/TestCertificates.h"
#include "tests/servers/ostrelle/support/TestNamespacePair.h"
#include "tests/support/Eventually.h"
#include "tests/support/system/ChildProcess.h"
#include "tests/support/system/PrivateSystemBus.h"
#include "tests/support/system/RequireRoot.h"
#include "tests/support/system/TemporaryRoot.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

const QString kUser = QStringLiteral("alice");
const QString kPassword = QStringLiteral("s3cret");

class ConnectionEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_ROOT() << "needs root for network namespaces and tunnel devices";
        ASSERT_TRUE(m_namespaces.isReady());
        ASSERT_TRUE(m_certificates.isReady());
        qputenv("XDG_DATA_HOME", m_root.file(QStringLiteral("data")).toUtf8());
        qputenv("XDG_CONFIG_HOME", m_root.file(QStringLiteral("config")).toUtf8());
        QFPreferences::resetSharedPreferences();
        const auto settings = QFPreferences::userPreferences();
        settings->setBool(false, QStringLiteral("KeyChainSupport"));
        settings->setBool(false, QStringLiteral("ReconnectOnWake"));
        QFApplicationBundle::setPath(QString::fromLatin1(PATHMOOR_APP_BUNDLE));
        ASSERT_TRUE(m_root.installDevelopmentAnchor());
        ASSERT_TRUE(m_root.installHelperFiles());
        QDir().mkpath(QFileInfo(m_socket).absolutePath());
        ASSERT_NO_FATAL_FAILURE(startHelper());
        // The application's global channel, which carries the DNS registration.
        m_delegate = TolvaneAppDelegate::create(std::make_unique<TolvaneAppParts>());
        m_delegate->applicationDidFinishLaunching();
        ASSERT_TRUE(m_delegate->appHasLaunched());
        auto prompts = std::make_unique<RecordingPrompts>();
        m_prompts = prompts.get();
        ConnectionPrompts::setPresenter(std::move(prompts));
        CertificateTrustPrompts::setRecording(true);
    }
    void TearDown() override {
        ConnectionPrompts::setPresenter(nullptr);
        CertificateTrustPrompts::clearRecorded();
        m_manager.reset();
        m_delegate.reset();
        if (m_notificationBus) {
            QFNotifications::setInstance(nullptr);
            QDBusConnection::disconnectFromBus(QStringLiteral("e2e-notification-service"));
            QDBusConnection::disconnectFromBus(QStringLiteral("e2e-notification-poster"));
            m_notificationBus.reset();
        }
        if (m_helper) {
            m_helper->signal(SIGKILL);
        }
        QFApplicationBundle::setPath({});
        QFPreferences::resetSharedPreferences();
        qunsetenv("XDG_DATA_HOME");
        qunsetenv("XDG_CONFIG_HOME");
    }
    /// The helper in the client's namespace, on the paths table's socket. Its engine gives a
    /// server 3 s, not 30, to accept a connection: every server here answers at once or never.
    void startHelper() {
        QFile::remove(m_socket);
        m_helper = std::make_unique<ChildProcess>(
            QStringLiteral("/usr/sbin/ip"),
            QStringList{QStringLiteral("netns"), QStringLiteral("exec"),
                        m_namespaces.clientNamespace(),
                        QString::fromLatin1(PATHMOOR_HELPER_PROGRAM), QStringLiteral("--socket"),
                        m_socket, QStringLiteral("--idle-timeout"), QStringLiteral("60"),
                        QStringLiteral("--client-group"), QString::number(::getegid()),
                        QStringLiteral("--connect-timeout"), QStringLiteral("3")});
        ASSERT_TRUE(eventually([&] { return QFileInfo::exists(m_socket); }));
    }
    void writeProfile(const QString& id, const QString& text) {
        const QString folder = m_root.file(QStringLiteral("data/TolvaneVPP/OstrelleSSL/") + id);
        QDir().mkpath(folder);
        QFile file(folder + QStringLiteral("/config.conf"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text.toUtf8());
    }
    std::unique_ptr<OstrelleServerProcess> startServer(const QStringList& more = {}) {
        return OstrelleServerProcess::startLoginServer(m_namespaces, m_certificates, kUser,
                                                       kPassword, more);
    }
    /// Waits, serving the main thread, until `condition` holds; answers every user-name prompt
    /// meanwhile.
    bool answerPromptsUntil(const std::function<bool()>& condition,
                            std::chrono::milliseconds limit) {
        return eventuallyServingEvents(
            [&] {
                const auto shown = m_prompts->usernamePrompts();
                for (qsizetype index = m_answered; index < shown.size(); ++index) {
                    if (const auto requester = shown.at(index).requester) {
                        requester->sendUsername(kUser, kPassword, shown.at(index).reference);
                    }
                }
                m_answered = shown.size();
                return condition();
            },
            limit);
    }
    /// Waits, serving the main thread, until `state`; answers every user-name prompt meanwhile.
    bool reachState(const std::shared_ptr<VPNGUIConnection>& connection, qint64 state,
                    std::chrono::milliseconds limit = 60s) {
        return answerPromptsUntil([&] { return connection->getState() == state; }, limit);
    }
    /// The application's notifications go to a notification service of the test's own.
    void recordNotifications() {
        ASSERT_TRUE(PrivateSystemBus::available()) << "needs dbus-daemon";
        m_notificationBus = std::make_unique<PrivateSystemBus>(PrivateSystemBus::Kind::Session);
        ASSERT_TRUE(m_notificationBus->started());
        const QDBusConnection service = QDBusConnection::connectToBus(
            m_notificationBus->address(), QStringLiteral("e2e-notification-service"));
        const QDBusConnection poster = QDBusConnection::connectToBus(
            m_notificationBus->address(), QStringLiteral("e2e-notification-poster"));
        ASSERT_TRUE(m_notifications.registerOn(service));
        QFNotifications::setInstance(std::make_unique<QFNotifications>(poster));
    }
    bool inClient(const QStringList& command) {
        return runTool(QStringLiteral("/usr/sbin/ip"),
                       QStringList{QStringLiteral("netns"), QStringLiteral("exec"),
                                   m_namespaces.clientNamespace()} +
                           command) == 0;
    }
    QVariant serviceDNS(const QString& interface) const {
        return QFDynamicStore(QStringLiteral("test"))
            .value(QStringLiteral("State:/Network/Service/com.quillfen.Tolvane.%1/DNS")
                       .arg(interface));
    }

    TemporaryRoot m_root;
    QString m_socket = QFPaths::path(QFPaths::Key::HelperSocket);
    TestNamespacePair m_namespaces;
    TestCertificates m_certificates{TestNamespacePair::serverAddress()};
    std::unique_ptr<ChildProcess> m_helper;
    std::shared_ptr<TolvaneAppDelegate> m_delegate;
    std::shared_ptr<VPNConnectionManager> m_manager;
    RecordingPrompts* m_prompts = nullptr;
    qsizetype m_answered = 0;
    std::unique_ptr<PrivateSystemBus> m_notificationBus;
    RecordingNotificationService m_notifications;
};

TEST_F(ConnectionEndToEndTest, AProfileConnectsThroughTheHelperAndGoesDownLeavingNothing) {
    const auto server = startServer();
    writeProfile(QStringLiteral("1"),
                 QStringLiteral("#tolvane name Office\n#tolvane dns full\nremote %1\nwebport 443\n")
                     .arg(TestNamespacePair::serverAddress()));
    m_manager = VPNConnectionManager::manager();
    const auto connection = std::static_pointer_cast<OstrelleVPNGUIConnection>(
        m_manager->getConnectionById(QStringLiteral("1")));
    ASSERT_TRUE(connection);
    QStringList states;
    QObject::connect(m_manager.get(), &VPNConnectionManager::connectionStateChanged,
                     [&](const QString&, qint64 state) { states.append(QString::number(state)); });
    // The test server's certificate is its own: the user accepts it in the trust prompt.
    CertificateTrustPrompts::setNextAnswer(true);

    // The attempt's threads start in the client's namespace, where the helper made the tunnel.
    ASSERT_TRUE(runInNamespace(m_namespaces.clientNamespace(), [&] { connection->connect(); }));
    ASSERT_TRUE(reachState(connection, VPNGUIConnection::Connected))
        << qPrintable(connection->getLogAsString());
    EXPECT_EQ(m_prompts->usernamePrompts().size(), 1);
    EXPECT_EQ(m_prompts->usernamePrompts().value(0).reference, QStringLiteral("auth_token_login"));
    ASSERT_EQ(CertificateTrustPrompts::shown().size(), 1);
    EXPECT_EQ(CertificateTrustPrompts::shown().at(0).hostName, TestNamespacePair::serverAddress());

    const auto interface = connection->getNetworkInterface();
    ASSERT_TRUE(interface);
    const QString name = interface->getInterfaceName();
    EXPECT_EQ(connection->getIPv4Address().value_or(QFIPAddress()).address(),
              QStringLiteral("10.213.0.2"));
    EXPECT_EQ(connection->getDNSServers(), QStringList{QStringLiteral("10.213.0.53")});
    // The helper holds the session's DNS registration (sent from the attempt's thread through the
    // main thread, which the waits below go on serving).
    EXPECT_TRUE(eventuallyServingEvents([&] {
        return serviceDNS(name).toMap().value(QStringLiteral("ServerAddresses")).toStringList() ==
               QStringList{QStringLiteral("10.213.0.53")};
    }));
    // Traffic through the tunnel shows in the interface's counters.
    EXPECT_TRUE(
        inClient({QStringLiteral("ping"), QStringLiteral("-c"), QStringLiteral("2"),
                  QStringLiteral("-W"), QStringLiteral("2"), QStringLiteral("10.213.0.1")}));

    EXPECT_TRUE(eventuallyServingEvents(
        [&] {
            const auto totals = connection->getTrafficTotals();
            return totals.in > 0 && totals.out > 0;
        },
        10s))
        << "the sampler reads the tunnel's counters once a second";

    connection->disconnect();
    ASSERT_TRUE(reachState(connection, VPNGUIConnection::Disconnected, 30s));
    EXPECT_TRUE(
        eventuallyServingEvents([&] { return !connection->getConnectionHasStarted(); }, 15s));
    EXPECT_TRUE(eventuallyServingEvents([&] { return !serviceDNS(name).isValid(); }))
        << "removeInterfaceDNS";
    EXPECT_TRUE(eventuallyServingEvents([&] {
        return !inClient(
            {QStringLiteral("ip"), QStringLiteral("link"), QStringLiteral("show"), name});
    })) << "the tunnel interface is gone";
    EXPECT_TRUE(eventuallyServingEvents([&] { return states.contains(QStringLiteral("2")); }));
    EXPECT_TRUE(states.contains(QStringLiteral("0")));
    EXPECT_FALSE(connection->getManuallyDisconnected() && connection->isActive());
}

TEST_F(ConnectionEndToEndTest, ATunnelTheServerDropsIsConnectedAgain) {
    auto server = startServer();
    writeProfile(QStringLiteral("1"),
                 QStringLiteral("#tolvane name Office\nremote %1\nwebport 443\n")
                     .arg(TestNamespacePair::serverAddress()));
    m_manager = VPNConnectionManager::manager();
    // Long enough for the server to be back before the new attempt logs in.
    m_manager->setReconnectDelay(2s);
    const auto connection = std::static_pointer_cast<OstrelleVPNGUIConnection>(
        m_manager->getConnectionById(QStringLiteral("1")));
    ASSERT_TRUE(connection);
    CertificateTrustPrompts::setNextAnswer(true);
    ASSERT_TRUE(runInNamespace(m_namespaces.clientNamespace(), [&] { connection->connect(); }));
    ASSERT_TRUE(reachState(connection, VPNGUIConnection::Connected))
        << qPrintable(connection->getLogAsString());

    // The server goes away under the tunnel and comes back: the drop was not the user's choice.
    server->signal(SIGKILL);
    server.reset();
    ASSERT_TRUE(reachState(connection, VPNGUIConnection::Disconnected, 60s));
    EXPECT_FALSE(connection->getManuallyDisconnected());
    server = startServer();
    CertificateTrustPrompts::setNextAnswer(true);
    ASSERT_TRUE(reachState(connection, VPNGUIConnection::Connected, 90s))
        << qPrintable(connection->getLogAsString());
    EXPECT_GE(m_prompts->usernamePrompts().size(), 2) << "the new attempt logged in again";

    connection->disconnect();
    ASSERT_TRUE(reachState(connection, VPNGUIConnection::Disconnected, 30s));
    EXPECT_TRUE(
        eventuallyServingEvents([&] { return !connection->getConnectionHasStarted(); }, 15s));
}

TEST_F(ConnectionEndToEndTest, SleepTakesTheTunnelDownAndWakeBringsItBack) {
    const auto server = startServer();
    writeProfile(QStringLiteral("1"),
                 QStringLiteral("#tolvane name Office\nremote %1\nwebport 443\n")
                     .arg(TestNamespacePair::serverAddress()));
    QFPreferences::userPreferences()->setBool(true, QStringLiteral("ReconnectOnWake"));
    m_manager = VPNConnectionManager::manager();
    const auto connection = std::static_pointer_cast<OstrelleVPNGUIConnection>(
        m_manager->getConnectionById(QStringLiteral("1")));
    ASSERT_TRUE(connection);
    CertificateTrustPrompts::setNextAnswer(true);
    ASSERT_TRUE(runInNamespace(m_namespaces.clientNamespace(), [&] { connection->connect(); }));
    ASSERT_TRUE(reachState(connection, VPNGUIConnection::Connected))
        << qPrintable(connection->getLogAsString());

    // The sleep waits off the main thread, which goes on serving the connection's hops.
    std::atomic<bool> maySleep{false};
    m_manager->willSleep([&] { maySleep = true; });
    ASSERT_TRUE(eventuallyServingEvents([&] { return maySleep.load(); }, 30s));
    EXPECT_EQ(connection->getState(), VPNGUIConnection::Disconnected);
    EXPECT_TRUE(connection->getSleepFlag());

    // Waking connects it again; the wake is made inside the client's namespace, where the new
    // attempt's threads must run.
    CertificateTrustPrompts::setNextAnswer(true);
    ASSERT_TRUE(
        eventuallyServingEvents([&] { return !connection->getConnectionHasStarted(); }, 15s));
    ASSERT_TRUE(
        runInNamespace(m_namespaces.clientNamespace(), [&] { m_manager->didWakeFromSleep(); }));
    ASSERT_TRUE(reachState(connection, VPNGUIConnection::Connected))
        << qPrintable(connection->getLogAsString());
    EXPECT_FALSE(connection->getSleepFlag());

    connection->disconnect();
    ASSERT_TRUE(reachState(connection, VPNGUIConnection::Disconnected, 30s));
    EXPECT_TRUE(
        eventuallyServingEvents([&] { return !connection->getConnectionHasStarted(); }, 15s));
}

// A server the user cannot reach, as a new user meets it: the attempt ends on its own, the log
// says why, and the user is told the connection is down.
TEST_F(ConnectionEndToEndTest, AnAttemptOnAnUnreachableServerEndsAndTellsTheUser) {
    ASSERT_NO_FATAL_FAILURE(recordNotifications());
    // Packets for this network leave the client towards the server's namespace, which neither
    // holds nor forwards it: they vanish without an answer.
    ASSERT_TRUE(inClient({QStringLiteral("ip"), QStringLiteral("route"), QStringLiteral("add"),
                          QStringLiteral("198.18.9.0/24"), QStringLiteral("via"),
                          TestNamespacePair::serverAddress()}));
    struct Case {
        const char* name;
        QString remote;
        const char* reason; ///< in the attempt's log, when the application itself ends it
    };
    const std::vector<Case> cases = {
        {"no server listens on the port", TestNamespacePair::serverAddress(), nullptr},
        {"the packets are dropped", QStringLiteral("198.18.9.1"), nullptr},
        {"the name does not resolve", QStringLiteral("vpn.invalid"),
         "Connection is not reachable. Disconnecting."},
    };
    for (const Case& c : cases) {
        writeProfile(
            QStringLiteral("1"),
            QStringLiteral("#tolvane name Office\nremote %1\nwebport 443\n").arg(c.remote));
        m_manager = VPNConnectionManager::manager();
        const auto connection = m_manager->getConnectionById(QStringLiteral("1"));
        ASSERT_TRUE(connection);
        const qsizetype posted = m_notifications.calls().size();
        ASSERT_TRUE(runInNamespace(m_namespaces.clientNamespace(), [&] { connection->connect(); }));
        const std::pair<QString, QString> told{
            QFLocalizedStrings::textNamingConnection(QStringLiteral("GROWLDISCONNECTED"),
                                                     QStringLiteral("Office")),
            QFLocalizedStrings::textNamingConnection(QStringLiteral("GROWLDISCONNECTEDDESC"),
                                                     QStringLiteral("Office"))};
        // The engine gives a server 3 s here to answer; the user hears of it soon after.
        EXPECT_TRUE(answerPromptsUntil(
            [&] { return m_notifications.messages().mid(posted).contains(told); }, 30s))
            << c.name << ": nothing told the user\n"
            << qPrintable(connection->getLogAsString());
        EXPECT_EQ(connection->getState(), VPNGUIConnection::Disconnected) << c.name;
        if (c.reason) {
            EXPECT_TRUE(connection->getLogAsString().contains(QString::fromUtf8(c.reason)))
                << c.name << "\n"
                << qPrintable(connection->getLogAsString());
        }
        EXPECT_TRUE(
            eventuallyServingEvents([&] { return !connection->getConnectionHasStarted(); }, 15s));
        m_manager.reset();
    }
}

// The helper goes away under a connection and comes back (its service restarts it): the next
// connection gets its full DNS registered, and removed again, by the helper that serves now.
TEST_F(ConnectionEndToEndTest, AfterTheHelperRestartsANewConnectionRegistersItsDNS) {
    const auto server = startServer();
    // No automatic reconnect: the new Connect below is the user's, and a reconnect thread still
    // waiting when the test ends would connect after the application object is gone.
    writeProfile(QStringLiteral("1"),
                 QStringLiteral("#tolvane name Office\n#tolvane dns full\n#tolvane autoreconnect "
                                "false\nremote %1\nwebport 443\n")
                     .arg(TestNamespacePair::serverAddress()));
    m_manager = VPNConnectionManager::manager();
    const auto connection = std::static_pointer_cast<OstrelleVPNGUIConnection>(
        m_manager->getConnectionById(QStringLiteral("1")));
    ASSERT_TRUE(connection);
    CertificateTrustPrompts::setNextAnswer(true);
    ASSERT_TRUE(runInNamespace(m_namespaces.clientNamespace(), [&] { connection->connect(); }));
    ASSERT_TRUE(reachState(connection, VPNGUIConnection::Connected))
        << qPrintable(connection->getLogAsString());

    m_helper->signal(SIGKILL);
    (void)m_helper->waitForExit(10s);
    ASSERT_FALSE(m_helper->isRunning());
    ASSERT_TRUE(reachState(connection, VPNGUIConnection::Disconnected, 30s));
    ASSERT_TRUE(
        eventuallyServingEvents([&] { return !connection->getConnectionHasStarted(); }, 15s));
    ASSERT_NO_FATAL_FAILURE(startHelper());

    CertificateTrustPrompts::setNextAnswer(true);
    ASSERT_TRUE(runInNamespace(m_namespaces.clientNamespace(), [&] { connection->connect(); }));
    ASSERT_TRUE(reachState(connection, VPNGUIConnection::Connected))
        << qPrintable(connection->getLogAsString());
    const auto interface = connection->getNetworkInterface();
    ASSERT_TRUE(interface);
    const QString name = interface->getInterfaceName();
    EXPECT_TRUE(eventuallyServingEvents([&] {
        return serviceDNS(name).toMap().value(QStringLiteral("ServerAddresses")).toStringList() ==
               QStringList{QStringLiteral("10.213.0.53")};
    })) << "setInterfaceDNS reached the helper that serves now";

    connection->disconnect();
    ASSERT_TRUE(reachState(connection, VPNGUIConnection::Disconnected, 30s));
    EXPECT_TRUE(eventuallyServingEvents([&] { return !serviceDNS(name).isValid(); }))
        << "removeInterfaceDNS";
    EXPECT_TRUE(
        eventuallyServingEvents([&] { return !connection->getConnectionHasStarted(); }, 15s));
}

// A server that demands a client certificate, against a real Secret Service (registered as
// app_core_tests.connection_identity under tests/app/with-secret-service; elsewhere it skips): the
// driver answers the engine with the identity the profile remembers, or the one the user picks and
// asks to remember; with none the server refuses the attempt.
class ClientIdentityEndToEndTest : public ConnectionEndToEndTest {
protected:
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("PATHMOOR_SECRET_SERVICE")) {
            GTEST_SKIP() << "needs the private Secret Service of tests/app/with-secret-service";
        }
        ConnectionEndToEndTest::SetUp();
    }
};

TEST_F(ClientIdentityEndToEndTest, TheServerGetsTheIdentityRememberedOrChosen) {
    QFile key(m_certificates.clientKey());
    QFile certificate(m_certificates.clientCertificate());
    ASSERT_TRUE(key.open(QIODevice::ReadOnly) && certificate.open(QIODevice::ReadOnly));
    const auto identity = QFIdentity::identityWithPEMData(key.readAll() + certificate.readAll());
    ASSERT_TRUE(identity);
    const QByteArray reference = QFKeychain::addIdentity(*identity, QStringLiteral("Me"));
    ASSERT_FALSE(reference.isEmpty());
    const QString remembered = QString::fromLatin1(reference.toBase64());

    struct Case {
        const char* name;
        bool profileRemembers;
        QByteArray picked; ///< the prompt's answer; unused when the profile remembers one
        bool connects;
    };
    const std::vector<Case> cases = {
        {"remembered by the profile", true, {}, true},
        {"picked in the prompt and remembered", false, reference, true},
        {"none picked", false, {}, false},
    };
    for (const Case& c : cases) {
        const auto server =
            startServer({QStringLiteral("--client-ca"), m_certificates.caCertificate(),
                         QStringLiteral("--require-client-cert")});
        QString profile = QStringLiteral("#tolvane name Office\nremote %1\nwebport 443\n")
                              .arg(TestNamespacePair::serverAddress());
        if (c.profileRemembers) {
            profile += QStringLiteral("#tolvane ClientCertificate %1\n").arg(remembered);
        }
        writeProfile(QStringLiteral("1"), profile);
        m_manager = VPNConnectionManager::manager();
        const auto connection = m_manager->getConnectionById(QStringLiteral("1"));
        ASSERT_TRUE(connection);
        const qsizetype promptsBefore = m_prompts->identityPrompts().size();
        CertificateTrustPrompts::setNextAnswer(true);
        ASSERT_TRUE(runInNamespace(m_namespaces.clientNamespace(), [&] { connection->connect(); }));
        bool answered = false;
        const auto pickWhenAsked = [&] {
            const auto shown = m_prompts->identityPrompts();
            if (!answered && shown.size() > promptsBefore) {
                answered = true;
                EXPECT_GE(shown.constLast().identities, 1) << c.name;
                shown.constLast().requester->userSelectedIdentity(c.picked, true);
            }
        };
        if (c.connects) {
            ASSERT_TRUE(answerPromptsUntil(
                [&] {
                    pickWhenAsked();
                    return connection->getState() == VPNGUIConnection::Connected;
                },
                60s))
                << c.name << "\n"
                << qPrintable(connection->getLogAsString());
            const QString accepted = server->eventLine(QStringLiteral("TLS_ACCEPTED"));
            EXPECT_TRUE(accepted.contains(QStringLiteral("client_cert=")) &&
                        !accepted.contains(QStringLiteral("client_cert=none")))
                << c.name << ": " << qPrintable(accepted);
            connection->disconnect();
        } else {
            // The server ends the handshake; the attempt ends without ever being up.
            ASSERT_TRUE(answerPromptsUntil(
                [&] {
                    pickWhenAsked();
                    return answered && connection->getState() == VPNGUIConnection::Disconnected;
                },
                60s))
                << c.name << "\n"
                << qPrintable(connection->getLogAsString());
            EXPECT_FALSE(connection->hasConnected()) << c.name;
        }
        EXPECT_EQ(m_prompts->identityPrompts().size() > promptsBefore, !c.profileRemembers)
            << c.name;
        ASSERT_TRUE(reachState(connection, VPNGUIConnection::Disconnected, 30s)) << c.name;
        ASSERT_TRUE(
            eventuallyServingEvents([&] { return !connection->getConnectionHasStarted(); }, 15s));
        QFile saved(m_root.file(QStringLiteral("data/TolvaneVPP/OstrelleSSL/1/config.conf")));
        ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
        EXPECT_EQ(QString::fromUtf8(saved.readAll()).contains(remembered), c.connects)
            << c.name << ": the identity is remembered exactly when it was used";
        m_manager.reset();
    }
}

} // namespace
