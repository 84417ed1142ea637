// The helper as a separate process running real vendor SSL VPN connections against the test
// server, in network namespaces of the test's own, driven over the real channel by a stand-in
// for the application.
#include "framework/ipc/QFTolvaneIPCConnection.h"
#include "framework/ipc/QFTolvaneIPCDelegate.h"
#include "framework/platform/store/QFDynamicStore.h"
#include "framework/platform/store/QFNetworkPreferences.h"
#include "tests/servers/ostrelle/support/OstrelleServerProcess.h"
#include "tests/servers/ostrelle/support/TestCertificates.h"
#include "tests/servers/ostrelle/support/TestNamespacePair.h"
#include "tests/support/Eventually.h"
#include "tests/support/system/ChildProcess.h"
#include "tests/support/system/RequireRoot.h"
#include "tests/support/system/TemporaryRoot.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <functional>
#include <mutex>

namespace {

using namespace std::chrono_literals;

const QString kUUID = QStringLiteral("connectionUUID");
const QString kReference = QStringLiteral("reference");
const QString kUser = QStringLiteral("alice");
const QString kPassword = QStringLiteral("s3cret & more");

// Answers the helper's requests as the application does and records every event in order.
class ApplicationStandIn : public QFTolvaneIPCDelegate {
public:
    struct Event {
        QString name;
        QVariantMap content;
    };

    QString certificateVerdict = QStringLiteral("ok");
    std::shared_ptr<QFTolvaneIPCConnection> channel;

    bool validateCommand(const QVariant&, const QVariant& content) override {
        return content.typeId() == QMetaType::QVariantMap;
    }
    std::optional<QVariantMap>
    processCommand(const QString& command, const QVariantMap& content,
                   const std::shared_ptr<QFTolvaneIPCConnection>& client) override {
        {
            std::scoped_lock lock(m_eventsLock);
            m_events.push_back({command, content});
        }
        m_eventArrived.notify_all();
        const QString reference = content.value(kReference).toString();
        const QString uuid = content.value(kUUID).toString();
        if (command == QStringLiteral("vpnNeedString")) {
            QString data; // no session token held, no client identity
            if (reference == QStringLiteral("server_cert_verify")) {
                data = certificateVerdict;
            }
            client->sendMessageAndDontWait(
                QStringLiteral("sendString"),
                {{kUUID, uuid}, {kReference, reference}, {QStringLiteral("data"), data}});
        } else if (command == QStringLiteral("vpnNeedUsernamePassword")) {
            client->sendMessageAndDontWait(QStringLiteral("sendUsernamePassword"),
                                           {{kUUID, uuid},
                                            {kReference, reference},
                                            {QStringLiteral("username"), kUser},
                                            {QStringLiteral("password"), kPassword}});
        }
        return std::nullopt;
    }
    void clientConnected(const std::shared_ptr<QFTolvaneIPCConnection>&) override {}
    void clientDisconnected(const std::shared_ptr<QFTolvaneIPCConnection>&) override {
        m_channelEnded = true;
        m_eventArrived.notify_all();
    }

    std::vector<Event> events() const {
        std::scoped_lock lock(m_eventsLock);
        return m_events;
    }
    std::vector<qint64> states() const {
        std::vector<qint64> result;
        for (const Event& event : events()) {
            if (event.name == QStringLiteral("vpnStateChanged")) {
                result.push_back(event.content.value(QStringLiteral("state")).toLongLong());
            }
        }
        return result;
    }
    bool waitForState(qint64 state, std::chrono::milliseconds limit = 30s) {
        return eventually(
            [&] {
                const auto all = states();
                return std::find(all.begin(), all.end(), state) != all.end();
            },
            limit);
    }
    /// The value of the engine control line `key` ("Key, value"), or an empty string.
    QString controlLine(const QString& key) const { return controlLines(key).value(0); }
    /// The values of every engine control line `key`, in order.
    QStringList controlLines(const QString& key) const {
        QStringList values;
        for (const Event& event : events()) {
            const QString line = event.content.value(QStringLiteral("logLine")).toString();
            if (event.name == QStringLiteral("vpnLogChanged") &&
                event.content.value(QStringLiteral("logLevel")).toLongLong() == 3 &&
                line.startsWith(key + QStringLiteral(", "))) {
                values.append(line.mid(key.size() + 2));
            }
        }
        return values;
    }
    /// The application's DNS registration of the connection that is up, made from the engine's
    /// control lines, with the profile's search domains.
    QVariantMap dnsRegistration(const QStringList& searchDomains = {}) const {
        const bool allTraffic =
            controlLines(QStringLiteral("IPv4Route")).contains(QStringLiteral("0.0.0.0, 0.0.0.0"));
        return {
            {QStringLiteral("dnsServers"), controlLines(QStringLiteral("DNS"))},
            {QStringLiteral("winsServers"), controlLines(QStringLiteral("WINS"))},
            {QStringLiteral("domain"), searchDomains.value(0)},
            {QStringLiteral("searchDomains"), searchDomains},
            {QStringLiteral("ipv4Gateway"), controlLine(QStringLiteral("ServerIPv4Address"))},
            {QStringLiteral("ipv6Gateway"), QString()},
            {QStringLiteral("fullDNS"),
             controlLine(QStringLiteral("DNSMode")) == QStringLiteral("full")},
            {QStringLiteral("vpnServer"), controlLine(QStringLiteral("ServExternalIPv4Address"))},
            {QStringLiteral("proxies"), QVariantMap()},
            {QStringLiteral("allTraffic"), allTraffic ? QStringLiteral("4") : QString()},
            {QStringLiteral("interface"), controlLine(QStringLiteral("Interface"))}};
    }
    bool channelEnded() const { return m_channelEnded.load(); }

private:
    mutable std::mutex m_eventsLock; // guards m_events
    std::condition_variable m_eventArrived;
    std::vector<Event> m_events;
    std::atomic<bool> m_channelEnded{false};
};

class HelperConnectionEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_ROOT() << "needs root for network namespaces and tunnel devices";
        ASSERT_TRUE(m_namespaces.isReady());
        ASSERT_TRUE(m_certificates.isReady());
        installHelperFiles(0744);
        ASSERT_TRUE(m_root.installDevelopmentAnchor());
        startHelper();
        ASSERT_TRUE(eventually([&] { return QFileInfo::exists(m_socketPath); }));
    }

    /// Starts the helper in the client namespace; with `passwd`, in a mount namespace of its own
    /// where that file stands in for the host's user database.
    void startHelper(const QString& passwd = QString()) {
        const QStringList helper{
            QStringLiteral("netns"),          QStringLiteral("exec"),
            m_namespaces.clientNamespace(),   QString::fromLatin1(PATHMOOR_HELPER_PROGRAM),
            QStringLiteral("--socket"),       m_socketPath,
            QStringLiteral("--idle-timeout"), QStringLiteral("60"),
            QStringLiteral("--client-group"), QString::number(::getegid())};
        if (passwd.isEmpty()) {
            m_helper = std::make_unique<ChildProcess>(QStringLiteral("/usr/sbin/ip"), helper);
            return;
        }
        m_helper = std::make_unique<ChildProcess>(
            QStringLiteral("/usr/bin/unshare"),
            QStringList{
                QStringLiteral("--mount"), QStringLiteral("--propagation"),
                QStringLiteral("private"), QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                QStringLiteral("mount --bind \"$0\" /etc/passwd && exec /usr/sbin/ip \"$@\""),
                passwd} +
                helper);
    }

    void TearDown() override {
        if (m_helper) {
            m_helper->signal(SIGKILL);
        }
    }

    std::unique_ptr<OstrelleServerProcess> startServer(const QStringList& extra = {}) {
        auto server = std::make_unique<OstrelleServerProcess>(
            m_namespaces.serverNamespace(), m_certificates.serverCertificate(),
            m_certificates.serverKey(),
            QStringList{QStringLiteral("--user"), kUser, QStringLiteral("--password"), kPassword,
                        QStringLiteral("--dns"), QStringLiteral("10.213.0.53"),
                        QStringLiteral("--route"), QStringLiteral("10.213.0.0/255.255.255.0")} +
                extra);
        EXPECT_TRUE(server->waitUntilListening());
        return server;
    }

    void installHelperFiles(mode_t fileMode) {
        const QString folder = m_root.file(QStringLiteral("usr/local/share/ostrelle-pathmoor"));
        QDir().mkpath(folder);
        ::chmod(folder.toLocal8Bit().constData(), 0755);
        QFile file(folder + QStringLiteral("/TolvaneTools.plist"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                   "<plist version=\"1.0\"><dict/></plist>\n");
        file.close();
        ::chmod(file.fileName().toLocal8Bit().constData(), fileMode);
    }

    struct Client {
        std::shared_ptr<ApplicationStandIn> application = std::make_shared<ApplicationStandIn>();
        QVariantMap startReply;
    };

    Client start(const QString& configuration) {
        Client client;
        client.application->channel =
            QFTolvaneIPCConnection::ipcConnectionWithDelegate(client.application, m_socketPath);
        EXPECT_TRUE(client.application->channel->isEstablished());
        client.startReply = client.application->channel
                                ->sendMessage(QStringLiteral("startOstrelleSSL"),
                                              {{QStringLiteral("configuration"), configuration},
                                               {QStringLiteral("configDir"), QStringLiteral("/x")}})
                                .value_or(QVariantMap());
        return client;
    }

    bool inClient(const QStringList& command) {
        return runTool(QStringLiteral("/usr/sbin/ip"),
                       QStringList{QStringLiteral("netns"), QStringLiteral("exec"),
                                   m_namespaces.clientNamespace()} +
                           command) == 0;
    }
    bool interfaceExists(const QString& name) {
        return inClient(
            {QStringLiteral("ip"), QStringLiteral("link"), QStringLiteral("show"), name});
    }
    bool ping(const QString& address) {
        return inClient({QStringLiteral("ping"), QStringLiteral("-c"), QStringLiteral("2"),
                         QStringLiteral("-W"), QStringLiteral("2"), address});
    }

    /// The client host's own resolver file: under the test's root, where the helper's resolv.conf
    /// backend looks (the root holds no systemd-resolved socket, so the helper picks that backend).
    QString resolverFile() const { return m_root.file(QStringLiteral("etc/resolv.conf")); }
    void writeResolverFile(const QByteArray& text, mode_t mode) {
        QDir().mkpath(QFileInfo(resolverFile()).path());
        QFile file(resolverFile());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
        file.close();
        ::chmod(file.fileName().toLocal8Bit().constData(), mode);
    }
    QByteArray readResolverFile() const {
        QFile file(resolverFile());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    /// The "nameserver" addresses of the resolver file, in order.
    QStringList resolverServers() const {
        QStringList servers;
        for (const QByteArray& line : readResolverFile().split('\n')) {
            if (line.startsWith("nameserver ")) {
                servers.append(QString::fromLatin1(line.mid(11).trimmed()));
            }
        }
        return servers;
    }
    QString resolverSearchLine() const {
        for (const QByteArray& line : readResolverFile().split('\n')) {
            if (line.startsWith("search ")) {
                return QString::fromLatin1(line.mid(7));
            }
        }
        return {};
    }

    /// The application's global channel, opened apart from any connection's own channel.
    std::shared_ptr<ApplicationStandIn> openGlobalChannel() {
        auto global = std::make_shared<ApplicationStandIn>();
        global->channel = QFTolvaneIPCConnection::ipcConnectionWithDelegate(global, m_socketPath);
        EXPECT_TRUE(global->channel->isEstablished());
        return global;
    }

    TemporaryRoot m_root;
    QString m_socketPath = m_root.file(QStringLiteral("helper.socket"));
    TestNamespacePair m_namespaces;
    TestCertificates m_certificates{TestNamespacePair::serverAddress()};
    std::unique_ptr<ChildProcess> m_helper;
    const QString m_configuration =
        QStringLiteral("remote %1\nwebport 443\n").arg(TestNamespacePair::serverAddress());
};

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
    installHelperFiles(0766);
    Client badFiles = start(m_configuration);
    EXPECT_EQ(badFiles.startReply.value(QStringLiteral("output")),
              QVariant(QVariantList{QStringLiteral(
                  "Helper tool permissions are incorrect. Please try reinstalling.")}));
}

// The road of a connection's DNS: up, the application registers it on its global channel and
// the host's resolver follows; down, the application removes it and the resolver file is back.
class HelperConnectionDNSEndToEndTest : public HelperConnectionEndToEndTest {
protected:
    const QByteArray m_hostResolver = "# the client host's own resolver\n"
                                      "nameserver 198.18.7.254\n"
                                      "search home.example.test\n"
                                      "options edns0 timeout:2\n";

    /// Connects (the server started with `serverOptions`), registers the connection's DNS as the
    /// application does, runs `whileUp`, disconnects and removes the registration; then checks
    /// that the resolver file is exactly as it was.
    void roundTrip(const QStringList& serverOptions, const QStringList& searchDomains,
                   const QString& expectedMode, const std::function<void()>& whileUp) {
        writeResolverFile(m_hostResolver, 0640);
        const auto server = startServer(serverOptions);
        const auto global = openGlobalChannel();
        Client client = start(m_configuration);
        ASSERT_TRUE(client.application->waitForState(0));
        ASSERT_EQ(client.application->controlLine(QStringLiteral("DNSMode")), expectedMode);
        const QVariantMap registration = client.application->dnsRegistration(searchDomains);
        const QString interface = registration.value(QStringLiteral("interface")).toString();
        ASSERT_TRUE(interface.startsWith(QStringLiteral("utun"))) << qPrintable(interface);

        const auto reply =
            global->channel->sendMessage(QStringLiteral("setInterfaceDNS"), registration);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->value(QStringLiteral("status")), QStringLiteral("OK"));
        whileUp();

        client.application->channel->sendMessageAndDontWait(
            QStringLiteral("disconnect"), {{kUUID, client.startReply.value(kUUID)}});
        ASSERT_TRUE(client.application->waitForState(2));
        ASSERT_TRUE(global->channel->sendMessage(QStringLiteral("removeInterfaceDNS"),
                                                 {{QStringLiteral("interface"), interface}}));
        EXPECT_EQ(readResolverFile().toStdString(), m_hostResolver.toStdString());
        struct stat status {};
        ASSERT_EQ(::stat(resolverFile().toLocal8Bit().constData(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0640u);
        EXPECT_TRUE(global->channel->sendMessage(QStringLiteral("ping")))
            << "the global channel outlives the connection";
    }
};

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
class HelperCrashRecoveryEndToEndTest : public HelperConnectionDNSEndToEndTest {
protected:
    /// What a connection may change on the client host: the resolver file with its mode and
    /// owner, routes and rules, interfaces, and the key store's files.
    struct HostState {
        QByteArray resolver;
        mode_t resolverMode = 0;
        uid_t resolverOwner = 0;
        QString routes;
        QString links;
        QMap<QString, QByteArray> storeKeys;
    };

    QString clientOutput(const QStringList& command) {
        QProcess process;
        process.start(QStringLiteral("/usr/sbin/ip"),
                      QStringList{QStringLiteral("netns"), QStringLiteral("exec"),
                                  m_namespaces.clientNamespace()} +
                          command);
        process.waitForFinished(10'000);
        return QString::fromUtf8(process.readAllStandardOutput());
    }

    HostState hostState() {
        // The veth's IPv6 link-local address (and its route) arrives on its own time after the
        // link came up; the state is compared once it is there.
        EXPECT_TRUE(eventually([&] {
            return clientOutput({QStringLiteral("ip"), QStringLiteral("-6"),
                                 QStringLiteral("route"), QStringLiteral("show"),
                                 QStringLiteral("table"), QStringLiteral("local")})
                .contains(QStringLiteral("local fe80:"));
        }));
        HostState state;
        state.resolver = readResolverFile();
        struct stat status {};
        if (::stat(resolverFile().toLocal8Bit().constData(), &status) == 0) {
            state.resolverMode = status.st_mode & 07777;
            state.resolverOwner = status.st_uid;
        }
        const QString ip = QStringLiteral("ip");
        const QString table = QStringLiteral("table");
        const QString all = QStringLiteral("all");
        state.routes = clientOutput({ip, QStringLiteral("-4"), QStringLiteral("route"),
                                     QStringLiteral("show"), table, all}) +
                       clientOutput({ip, QStringLiteral("-6"), QStringLiteral("route"),
                                     QStringLiteral("show"), table, all}) +
                       clientOutput({ip, QStringLiteral("rule"), QStringLiteral("show")});
        state.links = clientOutput({ip, QStringLiteral("-br"), QStringLiteral("link")});
        const QDir store(
            m_root.file(QStringLiteral("run/com.ostrelle.PathmoorHelper/DynamicStore")));
        for (const QString& name : store.entryList(QDir::Files)) {
            QFile file(store.filePath(name));
            if (file.open(QIODevice::ReadOnly)) {
                state.storeKeys.insert(name, file.readAll());
            }
        }
        return state;
    }

    void expectSameHost(const HostState& before, const HostState& after) {
        EXPECT_EQ(after.resolver.toStdString(), before.resolver.toStdString());
        EXPECT_EQ(after.resolverMode, before.resolverMode);
        EXPECT_EQ(after.resolverOwner, before.resolverOwner);
        EXPECT_EQ(after.routes.toStdString(), before.routes.toStdString());
        EXPECT_EQ(after.links.toStdString(), before.links.toStdString());
        EXPECT_EQ(after.storeKeys.keys(), before.storeKeys.keys());
        EXPECT_EQ(after.storeKeys, before.storeKeys);
    }

    /// Brings a full-DNS connection up and registers its DNS on a global channel.
    struct Connected {
        std::shared_ptr<ApplicationStandIn> global;
        Client client;
        QString interface;
    };
    Connected connectWithFullDNS() {
        Connected connected;
        connected.global = openGlobalChannel();
        connected.client = start(m_configuration);
        EXPECT_TRUE(connected.client.application->waitForState(0));
        const QVariantMap registration = connected.client.application->dnsRegistration();
        connected.interface = registration.value(QStringLiteral("interface")).toString();
        EXPECT_EQ(registration.value(QStringLiteral("fullDNS")), QVariant(true));
        EXPECT_TRUE(connected.global->channel->sendMessage(QStringLiteral("setInterfaceDNS"),
                                                           registration));
        EXPECT_EQ(resolverServers(), QStringList{QStringLiteral("10.213.0.53")});
        return connected;
    }

    /// Kills the helper and starts a new one (with `passwd`, as `startHelper` does), returning
    /// once it serves the channel (its start-up clean-up runs before that).
    void restartHelperAfterKill(const QString& passwd = QString()) {
        m_helper->signal(SIGKILL);
        m_helper->waitForExit(10s);
        ASSERT_FALSE(m_helper->isRunning());
        startHelper(passwd);
        ASSERT_TRUE(eventually(
            [&] {
                auto probe = std::make_shared<ApplicationStandIn>();
                const auto channel =
                    QFTolvaneIPCConnection::ipcConnectionWithDelegate(probe, m_socketPath);
                return channel->isEstablished() &&
                       channel->sendMessage(QStringLiteral("ping")).has_value();
            },
            20s));
    }
};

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
    expectSameHost(before, hostState());
}

TEST_F(HelperCrashRecoveryEndToEndTest, HelperKilledDuringLoginIsCleanedUpAtTheNextStart) {
    writeResolverFile(m_hostResolver, 0640);
    const auto server = startServer();
    const HostState before = hostState();
    Client client = start(m_configuration);
    ASSERT_TRUE(client.application->waitForState(1));
    restartHelperAfterKill();
    expectSameHost(before, hostState());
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
    expectSameHost(before, hostState());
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
    expectSameHost(before, hostState());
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
    // The OpenVPN account need not exist here: the helper reads a user database of the test's,
    // in which "_tolvane" has a user id no other account uses.
    const QString passwd = m_root.file(QStringLiteral("passwd"));
    ASSERT_EQ(runTool(QStringLiteral("/bin/sh"),
                      {QStringLiteral("-c"),
                       QStringLiteral("cp /etc/passwd '%1' && echo '_tolvane:*:%2:%2::/var/empty:"
                                      "/usr/sbin/nologin' >> '%1'")
                           .arg(passwd)
                           .arg(kOpenVPNUid)}),
              0);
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
