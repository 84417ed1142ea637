// The helper as a separate process running real vendor SSL VPN connections against the test
// server, in network namespaces of the test's own, driven over the real channel by a stand-in
// for the application.
#include "tests/helper/service/HelperEndToEndRig.h"
#include "tests/support/system/accounts/UserDatabaseCopy.h"

#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace helper_end_to_end;

TEST_F(HelperConnectionEndToEndTest, WholeRoadFromLoginToDisconnect) {
    const auto server = startServer();
    Client client = start(m_configuration);
    ASSERT_EQ(client.startReply.value(QStringLiteral("status")), QStringLiteral("OK"));
    EXPECT_EQ(client.startReply.value(QStringLiteral("output")), QVariant(QVariantList{}));
    const QString uuid = client.startReply.value(kUUID).toString();
    ASSERT_FALSE(uuid.isEmpty());

    ASSERT_TRUE(client.application->waitForState(0));
    const QString interface = client.application->controlLine(QStringLiteral("Interface"));
    ASSERT_TRUE(interface.startsWith(QStringLiteral("utun"))) << qPrintable(interface);
    EXPECT_EQ(client.application->controlLine(QStringLiteral("IPv4Address")),
              QStringLiteral("10.213.0.2"));
    EXPECT_EQ(client.application->controlLine(QStringLiteral("DNS")),
              QStringLiteral("10.213.0.53"));

    // The requests came in the application's order: token, login, certificate.
    std::vector<QString> references;
    for (const auto& event : client.application->events()) {
        EXPECT_EQ(event.content.value(kUUID).toString(), uuid) << qPrintable(event.name);
        if (event.name.startsWith(QStringLiteral("vpnNeed"))) {
            references.push_back(event.content.value(kReference).toString());
        }
    }
    ASSERT_GE(references.size(), 3u);
    EXPECT_EQ(references[0], QStringLiteral("auth_token"));
    EXPECT_EQ(references[1], QStringLiteral("auth_token_login"));
    EXPECT_EQ(references[2], QStringLiteral("server_cert_verify"));

    EXPECT_TRUE(ping(QStringLiteral("10.213.0.1")));

    client.application->channel->sendMessageAndDontWait(QStringLiteral("disconnect"),
                                                        {{kUUID, uuid}});
    ASSERT_TRUE(client.application->waitForState(2));
    const auto states = client.application->states();
    EXPECT_EQ(states.front(), 1);
    EXPECT_EQ(states.back(), 2);
    EXPECT_NE(std::find(states.begin(), states.end(), 3), states.end());
    EXPECT_TRUE(eventually([&] { return client.application->channelEnded(); }))
        << "the helper closes the channel of an ended connection";
    EXPECT_FALSE(interfaceExists(interface));
    EXPECT_TRUE(server->waitForEvent(QStringLiteral("LOGOUT")));
}

// A TLS record the tunnel cannot decrypt ends the connection, and the application hears why as
// an error line, not only as the state going to 2.
TEST_F(HelperConnectionEndToEndTest, ATlsFailureOnTheTunnelReachesTheClientAsAnErrorLine) {
    const auto server = startServer({QStringLiteral("--misbehave"), QStringLiteral("bad-record")});
    Client client = start(m_configuration);
    ASSERT_EQ(client.startReply.value(QStringLiteral("status")), QStringLiteral("OK"));
    ASSERT_TRUE(client.application->waitForState(2));
    const auto states = client.application->states();
    EXPECT_EQ(states, (std::vector<qint64>{1, 0, 3, 2}));
    QStringList errors;
    for (const auto& event : client.application->events()) {
        if (event.name == QStringLiteral("vpnLogChanged") &&
            event.content.value(QStringLiteral("logLevel")).toLongLong() == 2) {
            errors.append(event.content.value(QStringLiteral("logLine")).toString());
        }
    }
    ASSERT_EQ(errors.size(), 1) << errors.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(errors.first().startsWith(QStringLiteral("SSL/TLS tunnel failed: TLS read: ")))
        << errors.first().toStdString();
    EXPECT_TRUE(server->waitForEvent(QStringLiteral("LOGOUT")));
}

TEST_F(HelperConnectionEndToEndTest, ClientThatVanishesTakesItsTunnelDown) {
    const auto server = startServer();
    QString interface;
    {
        Client client = start(m_configuration);
        ASSERT_TRUE(client.application->waitForState(0));
        interface = client.application->controlLine(QStringLiteral("Interface"));
        ASSERT_TRUE(interfaceExists(interface));
        client.application->channel->disconnect(); // as when the application is killed
    }
    EXPECT_TRUE(server->waitForEvent(QStringLiteral("TUNNEL_DOWN"), 15s));
    EXPECT_TRUE(eventually([&] { return !interfaceExists(interface); }, 15s));
    EXPECT_TRUE(m_helper->isRunning());
}

TEST_F(HelperConnectionEndToEndTest, TwoClientsRunTwoConnectionsAtOnce) {
    const auto first = startServer();
    const auto second = startServer(
        {QStringLiteral("--port"), QStringLiteral("8443"), QStringLiteral("--tun-name"),
         QStringLiteral("ostsrv1"), QStringLiteral("--client-ip"), QStringLiteral("10.214.0.2"),
         QStringLiteral("--server-ip"), QStringLiteral("10.214.0.1"), QStringLiteral("--route"),
         QStringLiteral("10.214.0.0/255.255.255.0")});
    Client a = start(m_configuration);
    Client b =
        start(QStringLiteral("remote %1\nwebport 8443\n").arg(TestNamespacePair::serverAddress()));
    ASSERT_TRUE(a.application->waitForState(0));
    ASSERT_TRUE(b.application->waitForState(0));
    EXPECT_NE(a.startReply.value(kUUID), b.startReply.value(kUUID));
    EXPECT_NE(a.application->controlLine(QStringLiteral("Interface")),
              b.application->controlLine(QStringLiteral("Interface")));
    EXPECT_TRUE(ping(QStringLiteral("10.213.0.1")));
    EXPECT_TRUE(ping(QStringLiteral("10.214.0.1")));

    a.application->channel->sendMessageAndDontWait(QStringLiteral("disconnect"),
                                                   {{kUUID, a.startReply.value(kUUID)}});
    ASSERT_TRUE(a.application->waitForState(2));
    EXPECT_TRUE(ping(QStringLiteral("10.214.0.1"))) << "the other connection stays up";
    EXPECT_TRUE(b.application->events().size() > 0);
    for (const auto& event : b.application->events()) {
        EXPECT_EQ(event.content.value(kUUID), b.startReply.value(kUUID));
    }
}

TEST_F(HelperConnectionEndToEndTest, RejectedServerCertificateGetsNoCredentials) {
    const auto server = startServer();
    auto client = std::make_shared<ApplicationStandIn>();
    client->certificateVerdict = QStringLiteral("fail");
    client->channel = QFTolvaneIPCConnection::ipcConnectionWithDelegate(client, m_socketPath);
    ASSERT_TRUE(client->channel
                    ->sendMessage(QStringLiteral("startOstrelleSSL"),
                                  {{QStringLiteral("configuration"), m_configuration},
                                   {QStringLiteral("configDir"), QString()}})
                    .has_value());
    ASSERT_TRUE(client->waitForState(2));
    const auto states = client->states();
    EXPECT_EQ(std::find(states.begin(), states.end(), 0), states.end());
    EXPECT_FALSE(server->waitForEvent(QStringLiteral("LOGIN"), 200ms))
        << "no credentials may reach a server whose certificate was rejected";
}

TEST_F(HelperConnectionEndToEndTest, RefusedStartsAnswerWithTheirReason) {
    Client noRemote = start(QStringLiteral("webport 443\n"));
    EXPECT_EQ(
        noRemote.startReply,
        (QVariantMap{{QStringLiteral("status"), QStringLiteral("ERROR")},
                     {QStringLiteral("output"),
                      QVariantList{QStringLiteral("The configuration file is not a valid "
                                                  "Ostrelle SSL client configuration file")}}}));
    ASSERT_TRUE(m_root.installHelperFiles(0766));
    Client badFiles = start(m_configuration);
    EXPECT_EQ(badFiles.startReply.value(QStringLiteral("output")),
              QVariant(QVariantList{QStringLiteral(
                  "Helper tool permissions are incorrect. Please try reinstalling.")}));
}

TEST_F(HelperConnectionDNSEndToEndTest, FullDnsPointsTheResolverAtTheTunnelOnly) {
    roundTrip({QStringLiteral("--route"), QStringLiteral("0.0.0.0/0.0.0.0")}, {},
              QStringLiteral("full"), [&] {
                  EXPECT_EQ(resolverServers(), QStringList{QStringLiteral("10.213.0.53")})
                      << readResolverFile().constData();
                  EXPECT_TRUE(readResolverFile().contains("\noptions edns0 timeout:2\n"));
              });
}

TEST_F(HelperConnectionDNSEndToEndTest, SplitDnsAddsTheTunnelServerAfterTheHostsOwn) {
    roundTrip(
        {QStringLiteral("--dns"), QStringLiteral("10.213.0.54")},
        {QStringLiteral("corp.example.test")}, QStringLiteral("split"), [&] {
            EXPECT_EQ(resolverServers(),
                      (QStringList{QStringLiteral("198.18.7.254"), QStringLiteral("10.213.0.53"),
                                   QStringLiteral("10.213.0.54")}))
                << readResolverFile().constData();
            EXPECT_EQ(resolverSearchLine(), QStringLiteral("home.example.test corp.example.test"));
        });
}

// A helper or client that dies mid-connection: what it changed on the host comes back as it was.
class HelperCrashRecoveryEndToEndTest : public HelperConnectionDNSEndToEndTest {};

TEST_F(HelperCrashRecoveryEndToEndTest, HelperKilledWhileConnectedIsCleanedUpAtTheNextStart) {
    writeResolverFile(m_hostResolver, 0640);
    const auto server = startServer({QStringLiteral("--route"), QStringLiteral("0.0.0.0/0.0.0.0")});
    const HostState before = hostState();
    const Connected connected = connectWithFullDNS();
    ASSERT_TRUE(interfaceExists(connected.interface));

    m_helper->signal(SIGKILL);
    ASSERT_TRUE(m_helper->waitForExit(10s) || m_helper->terminatedBySignal());
    // The kill alone puts nothing back: the tunnel went with its device, nothing else did.
    EXPECT_EQ(resolverServers(), QStringList{QStringLiteral("10.213.0.53")});
    EXPECT_NE(hostState().routes.toStdString(), before.routes.toStdString());

    restartHelperAfterKill();
    expectHostBackTo(before);
}

// A stop of the service (systemctl stop, shutdown: a termination signal, then a kill once the
// unit's stop timeout has passed) with a tunnel up and its client still connected: the helper
// takes the tunnel down and puts the host back before the timeout, whatever the client does, and
// admits nobody new meanwhile.
TEST_F(HelperCrashRecoveryEndToEndTest, StopSignalWithAClientConnectedRestoresTheHostPromptly) {
    // The helper's unit gives a stop this long before it kills.
    constexpr auto kUnitStopTimeout = 20s;
    writeResolverFile(m_hostResolver, 0640);
    const auto server = startServer({QStringLiteral("--route"), QStringLiteral("0.0.0.0/0.0.0.0")});
    const HostState before = hostState();
    const Connected connected = connectWithFullDNS();
    ASSERT_TRUE(interfaceExists(connected.interface));

    const auto signalled = std::chrono::steady_clock::now();
    m_helper->signal(SIGTERM);
    // The client hears its connection going down: the stop is under way, and takes no one new.
    ASSERT_TRUE(connected.client.application->waitForState(3, 5s));
    auto latecomer = std::make_shared<ApplicationStandIn>();
    const auto channel = QFTolvaneIPCConnection::ipcConnectionWithDelegate(latecomer, m_socketPath);
    EXPECT_FALSE(channel->isEstablished() && channel->sendMessage(QStringLiteral("ping")))
        << "a client was admitted while the helper was stopping";

    const std::optional<int> status = m_helper->waitForExit(kUnitStopTimeout);
    const auto took = std::chrono::steady_clock::now() - signalled;
    ASSERT_EQ(status, std::optional<int>(0)) << "the helper was still running at the stop timeout";
    std::cout << "stopped in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    EXPECT_TRUE(connected.client.application->waitForState(2, 1s))
        << "the client heard its connection end before the channel closed";
    expectHostBackTo(before);
}

// A connection still logging in holds the stop up no more than one that is up.
TEST_F(HelperCrashRecoveryEndToEndTest, StopSignalDuringALoginEndsItPromptly) {
    writeResolverFile(m_hostResolver, 0640);
    const auto server = startServer();
    const HostState before = hostState();
    Client client = start(m_configuration);
    ASSERT_TRUE(client.application->waitForState(1));
    m_helper->signal(SIGTERM);
    EXPECT_EQ(m_helper->waitForExit(20s), std::optional<int>(0));
    expectHostBackTo(before);
}

// At boot the helper's socket unit runs the clean-up alone before it listens: a host that a
// killed helper left (the resolver file outlives a reboot) is back before any application runs.
TEST_F(HelperCrashRecoveryEndToEndTest, HelperKilledWhileConnectedIsCleanedUpByTheCleanUpRun) {
    writeResolverFile(m_hostResolver, 0640);
    const auto server = startServer({QStringLiteral("--route"), QStringLiteral("0.0.0.0/0.0.0.0")});
    const HostState before = hostState();
    const Connected connected = connectWithFullDNS();
    m_helper->signal(SIGKILL);
    ASSERT_TRUE(m_helper->waitForExit(10s) || m_helper->terminatedBySignal());
    ASSERT_EQ(resolverServers(), QStringList{QStringLiteral("10.213.0.53")});

    EXPECT_EQ(
        runTool(QStringLiteral("/usr/sbin/ip"),
                {QStringLiteral("netns"), QStringLiteral("exec"), m_namespaces.clientNamespace(),
                 QString::fromLatin1(PATHMOOR_HELPER_PROGRAM), QStringLiteral("--clean-up")}),
        0);
    expectHostBackTo(before);
}

TEST_F(HelperCrashRecoveryEndToEndTest, HelperKilledDuringLoginIsCleanedUpAtTheNextStart) {
    writeResolverFile(m_hostResolver, 0640);
    const auto server = startServer();
    const HostState before = hostState();
    Client client = start(m_configuration);
    ASSERT_TRUE(client.application->waitForState(1));
    restartHelperAfterKill();
    expectHostBackTo(before);
}

TEST_F(HelperCrashRecoveryEndToEndTest, HelperKilledDuringTheDisconnectIsCleanedUpAtTheNextStart) {
    writeResolverFile(m_hostResolver, 0640);
    const auto server = startServer({QStringLiteral("--route"), QStringLiteral("0.0.0.0/0.0.0.0")});
    const HostState before = hostState();
    const Connected connected = connectWithFullDNS();
    connected.client.application->channel->sendMessageAndDontWait(
        QStringLiteral("disconnect"), {{kUUID, connected.client.startReply.value(kUUID)}});
    ASSERT_TRUE(connected.client.application->waitForState(3));
    restartHelperAfterKill();
    expectHostBackTo(before);
}

TEST_F(HelperCrashRecoveryEndToEndTest, ClientKilledWithItsDNSRegisteredLeavesNoDNSBehind) {
    writeResolverFile(m_hostResolver, 0640);
    const auto server = startServer({QStringLiteral("--route"), QStringLiteral("0.0.0.0/0.0.0.0")});
    const HostState before = hostState();
    const Connected connected = connectWithFullDNS();

    // The application dies: every channel it held goes at once, no "removeInterfaceDNS" comes.
    connected.client.application->channel->disconnect();
    connected.global->channel->disconnect();
    EXPECT_TRUE(eventually([&] { return !interfaceExists(connected.interface); }, 15s));
    EXPECT_TRUE(eventually([&] { return readResolverFile() == m_hostResolver; }, 15s))
        << readResolverFile().constData();
    EXPECT_TRUE(m_helper->isRunning());
    expectHostBackTo(before);
}

// A stop that comes while a full-DNS registration waits for its tunnel to become the primary
// service answers that registration: the helper ends only once every command under way when the
// stop began has had its reply, and the host is as it was.
TEST_F(HelperCrashRecoveryEndToEndTest, AStopAnswersTheDNSRegistrationUnderWay) {
    writeResolverFile(m_hostResolver, 0640);
    // The tunnel carries only its own network: registered for full DNS all the same, it never
    // becomes the primary service, and its registration waits as long as it may.
    const auto server = startServer();
    const HostState before = hostState();
    const auto global = openGlobalChannel();
    Client client = start(m_configuration);
    ASSERT_TRUE(client.application->waitForState(0));
    QVariantMap registration = client.application->dnsRegistration();
    registration.insert(QStringLiteral("fullDNS"), true);
    QFTolvaneIPCConnection::Reply reply;
    std::thread registering([&] {
        reply = global->channel->sendMessage(QStringLiteral("setInterfaceDNS"), registration);
    });
    // The resolver follows before the wait begins.
    EXPECT_TRUE(eventually(
        [&] { return resolverServers() == QStringList{QStringLiteral("10.213.0.53")}; }));

    m_helper->signal(SIGTERM);
    const std::optional<int> status = m_helper->waitForExit(20s);
    registering.join();
    EXPECT_EQ(status, std::optional<int>(0));
    EXPECT_TRUE(reply.has_value()) << "the registration under way got no reply";
    expectHostBackTo(before);
}

// pathmoorctl registering its connection's DNS when the helper stops: it hears the connection
// end and never calls it connected afterwards.
TEST_F(HelperCrashRecoveryEndToEndTest, PathmoorctlNeverSaysConnectedOnceItsConnectionEnded) {
    ASSERT_NO_FATAL_FAILURE(restartHelperAfterKill(
        QString(), {QStringLiteral("--allow-client"),
                    QStringLiteral("identifier \"com.ostrelle.pathmoorctl\"")}));
    writeResolverFile(m_hostResolver, 0640);
    const auto server = startServer();
    // Full DNS for a tunnel that carries only its own network: the registration waits.
    const QString profile = m_root.file(QStringLiteral("profile.conf"));
    QFile file(profile);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(m_configuration.toUtf8() + "#tolvane dns full\n");
    file.close();
    QProcess pathmoorctl;
    pathmoorctl.setProcessChannelMode(QProcess::MergedChannels);
    pathmoorctl.start(QStringLiteral("/usr/sbin/ip"),
                      {QStringLiteral("netns"), QStringLiteral("exec"),
                       m_namespaces.clientNamespace(), QString::fromLatin1(PATHMOOR_CLI_PROGRAM),
                       QStringLiteral("--socket"), m_socketPath, QStringLiteral("connect"), profile,
                       QStringLiteral("--user"), kUser, QStringLiteral("--password"), kPassword,
                       QStringLiteral("--ca"), m_certificates.caCertificate()});
    QByteArray output;
    ASSERT_TRUE(eventually(
        [&] {
            pathmoorctl.waitForReadyRead(50);
            output += pathmoorctl.readAll();
            return output.contains("registering the DNS settings");
        },
        30s))
        << output.constData();
    EXPECT_TRUE(eventually(
        [&] { return resolverServers() == QStringList{QStringLiteral("10.213.0.53")}; }));

    m_helper->signal(SIGTERM);
    EXPECT_EQ(m_helper->waitForExit(20s), std::optional<int>(0));
    ASSERT_TRUE(pathmoorctl.waitForFinished(30'000));
    output += pathmoorctl.readAll();
    const QList<QByteArray> lines = output.split('\n');
    const qsizetype ended = lines.indexOf("state 2 (disconnected)");
    ASSERT_GE(ended, 0) << output.constData();
    for (qsizetype line = ended + 1; line < lines.size(); ++line) {
        EXPECT_FALSE(lines.at(line).startsWith("connected")) << output.constData();
    }
}

// A stand-in for the OpenVPN program (a copy of sleep) run as `uid`, pinned to the test's life.
class ProgramAsUser {
public:
    ProgramAsUser(const QString& program, uid_t uid) {
        m_process.setProgram(program);
        m_process.setArguments({QStringLiteral("300")});
        m_process.setChildProcessModifier([uid] {
            // The parent-death signal is cleared by a change of user, so it is set after it.
            if (::setgid(uid) != 0 || ::setuid(uid) != 0 ||
                ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
                ::_exit(127);
            }
        });
        m_process.start();
        m_process.waitForStarted();
    }
    ~ProgramAsUser() {
        m_process.kill();
        m_process.waitForFinished();
    }
    bool running() {
        m_process.waitForFinished(10);
        return m_process.state() == QProcess::Running;
    }

private:
    QProcess m_process;
};

TEST_F(HelperCrashRecoveryEndToEndTest, NextStartRemovesWhatACrashedRunPlantedAndKeepsTheRest) {
    constexpr uid_t kOpenVPNUid = 64999;
    // The OpenVPN account need not exist here, and the host's own (where the package was
    // installed) must not answer: the helper reads a user database of the test's, in which
    // "_tolvane" has a user id no other account uses.
    ASSERT_TRUE(writeUserDatabaseCopy(m_root.path(), QStringLiteral("_tolvane"), kOpenVPNUid));
    const QString passwd = m_root.file(QStringLiteral("passwd"));
    ::chmod(m_root.path().toLocal8Bit().constData(), 0755);
    const QString folder = m_root.file(QStringLiteral("usr/local/share/ostrelle-pathmoor"));
    ASSERT_TRUE(
        QFile::copy(QStringLiteral("/bin/sleep"), folder + QStringLiteral("/tolvane_openvpn")));
    ::chmod((folder + QStringLiteral("/tolvane_openvpn")).toLocal8Bit().constData(), 0755);
    for (QString path = folder; path != m_root.path(); path = QFileInfo(path).path()) {
        ::chmod(path.toLocal8Bit().constData(), 0755);
    }

    // What a run that died left, next to what belongs to others.
    ProgramAsUser openVPN(folder + QStringLiteral("/tolvane_openvpn"), kOpenVPNUid);
    ProgramAsUser othersOpenVPN(folder + QStringLiteral("/tolvane_openvpn"), 65534);
    ASSERT_TRUE(openVPN.running() && othersOpenVPN.running());
    ASSERT_TRUE(
        inClient({QStringLiteral("ip"), QStringLiteral("link"), QStringLiteral("add"),
                  QStringLiteral("feth20"), QStringLiteral("type"), QStringLiteral("veth"),
                  QStringLiteral("peer"), QStringLiteral("name"), QStringLiteral("feth1020")}));
    ASSERT_TRUE(
        inClient({QStringLiteral("ip"), QStringLiteral("link"), QStringLiteral("add"),
                  QStringLiteral("feth21"), QStringLiteral("type"), QStringLiteral("veth"),
                  QStringLiteral("peer"), QStringLiteral("name"), QStringLiteral("feth1021")}));
    QFDynamicStore store(QStringLiteral("test"));
    const QVariantMap ours{{QStringLiteral("Owner"), QStringLiteral("Tolvane")}};
    ASSERT_TRUE(store.setValue(QStringLiteral("State:/Network/Interface/feth20/VPN"), ours).ok());
    ASSERT_TRUE(store.setValue(QStringLiteral("State:/Network/Interface/feth1020/VPN"), ours).ok());
    const QString staleKey =
        QStringLiteral("State:/Network/Service/com.quillfen.Tolvane.utun77/DNS");
    const QString otherKey = QStringLiteral("State:/Network/Service/OTHER/DNS");
    ASSERT_TRUE(store.setValue(staleKey, QVariantMap{}).ok());
    ASSERT_TRUE(store.setValue(otherKey, QVariantMap{}).ok());
    {
        QFNetworkPreferences preferences(QStringLiteral("test"));
        preferences.setValue(QStringLiteral("NetworkServices"),
                             QVariantMap{{QStringLiteral("LIVE"), QVariantMap{}}});
        preferences.setValue(
            QStringLiteral("Sets"),
            QVariantMap{
                {QStringLiteral("S"),
                 QVariantMap{
                     {QStringLiteral("Network"),
                      QVariantMap{{QStringLiteral("Service"),
                                   QVariantMap{{QStringLiteral("LIVE"), QVariantMap{}},
                                               {QStringLiteral("GONE"), QVariantMap{}}}}}}}}});
        ASSERT_TRUE(preferences.commitChanges().ok());
    }

    ASSERT_NO_FATAL_FAILURE(restartHelperAfterKill(passwd));

    EXPECT_TRUE(eventually([&] { return !openVPN.running(); }));
    EXPECT_TRUE(othersOpenVPN.running()) << "the same program under another account stays";
    EXPECT_FALSE(interfaceExists(QStringLiteral("feth20")));
    EXPECT_FALSE(interfaceExists(QStringLiteral("feth1020")));
    EXPECT_TRUE(interfaceExists(QStringLiteral("feth21"))) << "an unmarked pair stays";
    EXPECT_FALSE(store.value(QStringLiteral("State:/Network/Interface/feth20/VPN")).isValid());
    EXPECT_FALSE(store.value(staleKey).isValid());
    EXPECT_TRUE(store.value(otherKey).isValid());
    const QFNetworkPreferences after(QStringLiteral("test"));
    EXPECT_EQ(after.servicesOfSet(QStringLiteral("S")), QStringList{QStringLiteral("LIVE")});
}

} // namespace
