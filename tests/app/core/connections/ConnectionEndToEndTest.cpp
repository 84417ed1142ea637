// The application's connection path end to end: the connection manager loads a profile and its
// driver connects it through the real helper to the engine's test server, in network namespaces
// of the test's own; the prompts are answered as the user would, the DNS registration reaches
// the helper, and a disconnect leaves nothing behind.
#include "tests/app/core/connections/ConnectionEndToEndFixture.h"

#include <QDir>
#include <QFile>

#include <atomic>
#include <csignal>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST_F(ConnectionEndToEndTest, AProfileConnectsThroughTheHelperAndGoesDownLeavingNothing) {
    const auto server = startServer();
    std::shared_ptr<OstrelleVPNGUIConnection> connection;
    ASSERT_NO_FATAL_FAILURE(
        loadConnection(officeProfile(QStringLiteral("#tolvane dns full\n")), &connection));
    QStringList states;
    QObject::connect(m_manager.get(), &VPNConnectionManager::connectionStateChanged,
                     [&](const QString&, qint64 state) { states.append(QString::number(state)); });

    // The test server's certificate is its own: the user accepts it in the trust prompt.
    ASSERT_NO_FATAL_FAILURE(connectUp(connection));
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

    ASSERT_NO_FATAL_FAILURE(disconnectDown(connection));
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
    std::shared_ptr<OstrelleVPNGUIConnection> connection;
    ASSERT_NO_FATAL_FAILURE(loadConnection(officeProfile(), &connection));
    // Long enough for the server to be back before the new attempt logs in.
    m_manager->setReconnectDelay(2s);
    ASSERT_NO_FATAL_FAILURE(connectUp(connection));

    // The server goes away under the tunnel and comes back: the drop was not the user's choice.
    server->signal(SIGKILL);
    server.reset();
    ASSERT_TRUE(reachState(connection, VPNGUIConnection::Disconnected, 60s));
    EXPECT_FALSE(connection->getManuallyDisconnected());
    EXPECT_TRUE(
        connection->getLogAsString().contains(QStringLiteral("The server ended the session.")))
        << "the log does not say why it ended\n"
        << qPrintable(connection->getLogAsString());
    server = startServer();
    CertificateTrustPrompts::setNextAnswer(true);
    ASSERT_TRUE(reachState(connection, VPNGUIConnection::Connected, 90s))
        << qPrintable(connection->getLogAsString());
    EXPECT_GE(m_prompts->usernamePrompts().size(), 2) << "the new attempt logged in again";

    ASSERT_NO_FATAL_FAILURE(disconnectDown(connection));
}

TEST_F(ConnectionEndToEndTest, SleepTakesTheTunnelDownAndWakeBringsItBack) {
    const auto server = startServer();
    QFPreferences::userPreferences()->setBool(true, QStringLiteral("ReconnectOnWake"));
    std::shared_ptr<OstrelleVPNGUIConnection> connection;
    ASSERT_NO_FATAL_FAILURE(loadConnection(officeProfile(), &connection));
    ASSERT_NO_FATAL_FAILURE(connectUp(connection));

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

    ASSERT_NO_FATAL_FAILURE(disconnectDown(connection));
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
        const char* why;    ///< what the user is told beside "disconnected", when it is known
    };
    const char* const unreachable = "The server could not be reached over the network.";
    const std::vector<Case> cases = {
        {"no server listens on the port", TestNamespacePair::serverAddress(), nullptr, nullptr},
        {"the packets are dropped", QStringLiteral("198.18.9.1"), nullptr, unreachable},
        {"the name does not resolve", QStringLiteral("vpn.invalid"),
         "Connection is not reachable. Disconnecting.", unreachable},
    };
    for (const Case& c : cases) {
        std::shared_ptr<OstrelleVPNGUIConnection> connection;
        ASSERT_NO_FATAL_FAILURE(loadConnection(officeProfile({}, c.remote), &connection));
        const qsizetype posted = m_notifications.calls().size();
        ASSERT_TRUE(runInNamespace(m_namespaces.clientNamespace(), [&] { connection->connect(); }));
        const std::pair<QString, QString> told{
            QFLocalizedStrings::textNamingConnection(QStringLiteral("GROWLDISCONNECTED"),
                                                     QStringLiteral("Office")),
            QFLocalizedStrings::textNamingConnection(QStringLiteral("GROWLDISCONNECTEDDESC"),
                                                     QStringLiteral("Office")) +
                (c.why ? QStringLiteral(" ") + QString::fromUtf8(c.why) : QString())};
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
    std::shared_ptr<OstrelleVPNGUIConnection> connection;
    ASSERT_NO_FATAL_FAILURE(loadConnection(
        officeProfile(QStringLiteral("#tolvane dns full\n#tolvane autoreconnect false\n")),
        &connection));
    ASSERT_NO_FATAL_FAILURE(connectUp(connection));

    m_helper->signal(SIGKILL);
    (void)m_helper->waitForExit(10s);
    ASSERT_FALSE(m_helper->isRunning());
    ASSERT_TRUE(reachState(connection, VPNGUIConnection::Disconnected, 30s));
    ASSERT_TRUE(
        eventuallyServingEvents([&] { return !connection->getConnectionHasStarted(); }, 15s));
    ASSERT_NO_FATAL_FAILURE(startHelper());

    ASSERT_NO_FATAL_FAILURE(connectUp(connection));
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
        QString profile = officeProfile();
        if (c.profileRemembers) {
            profile += QStringLiteral("#tolvane ClientCertificate %1\n").arg(remembered);
        }
        std::shared_ptr<OstrelleVPNGUIConnection> connection;
        ASSERT_NO_FATAL_FAILURE(loadConnection(profile, &connection));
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
