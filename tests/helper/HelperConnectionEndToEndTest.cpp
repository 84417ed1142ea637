// The helper as a separate process running real vendor SSL VPN connections against the test
// server, in network namespaces of the test's own, driven over the real channel by a stand-in
// for the application.
#include "framework/ipc/QFTolvaneIPCConnection.h"
#include "framework/ipc/QFTolvaneIPCDelegate.h"
#include "tests/servers/OstrelleServerProcess.h"
#include "tests/servers/TestCertificates.h"
#include "tests/servers/TestNamespacePair.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Eventually.h"
#include "tests/support/TemporaryRoot.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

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
// The space and the ampersand are characters that URL-encoded form data has to escape, so the
// login covers more than plain letters.
const QString kPassword = QStringLiteral("s3cret & more");

// Answers the helper's requests as the application does and records every event in order.
class ApplicationStandIn : public QFTolvaneIPCDelegate {
public:
    // One message from the helper: its command name and the map that came with it.
    struct Event {
        QString name;
        QVariantMap content;
    };

    // The answer to "server_cert_verify". Set it before the channel is opened, because
    // `processCommand` reads it without a lock.
    QString certificateVerdict = QStringLiteral("ok");
    // Filled in once the connection has been made. `processCommand` answers through its `client`
    // argument instead, so a request that arrives earlier still gets its reply.
    std::shared_ptr<QFTolvaneIPCConnection> channel;

    bool validateCommand(const QVariant&, const QVariant& content) override {
        return content.typeId() == QMetaType::QVariantMap;
    }
    // Records the message first and then answers it if it is a request. Answers go out as messages
    // of their own, "sendString" or "sendUsernamePassword", and the return value stays empty.
    std::optional<QVariantMap> processCommand(const QString& command, const QVariantMap& content,
                                              const std::shared_ptr<QFTolvaneIPCConnection>& client) override {
        {
            // The lock covers only the append, so a test reading the events is not held up while
            // an answer is being sent.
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
            // The UUID and the reference go back unchanged, so the answer names the connection and
            // the request it belongs to. A reference other than the certificate check gets empty
            // data.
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

    // Returns a copy made under the lock, so callers can loop over it while further messages
    // arrive.
    std::vector<Event> events() const {
        std::scoped_lock lock(m_eventsLock);
        return m_events;
    }
    // Picks the state numbers out of the recorded events in order of arrival, repeats included.
    // The tests wait for 0 before they use the tunnel and for 2 after they ask for the disconnect.
    std::vector<qint64> states() const {
        std::vector<qint64> result;
        for (const Event& event : events()) {
            if (event.name == QStringLiteral("vpnStateChanged")) {
                result.push_back(event.content.value(QStringLiteral("state")).toLongLong());
            }
        }
        return result;
    }
    // Searches the whole history at every poll, not just the latest state. A state that came and
    // went before the call therefore still counts, and waiting twice for the same number succeeds
    // at once the second time.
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
        // Looks for a route line whose network and mask are both zero, the default route, among
        // all the routes the engine reported.
        const bool allTraffic =
            controlLines(QStringLiteral("IPv4Route")).contains(QStringLiteral("0.0.0.0, 0.0.0.0"));
        // Call this only once the connection is up, since the values come from control lines
        // received so far; a line that has not arrived leaves its value empty. `domain` is the
        // first search domain, or empty if there is none.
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
    // Becomes true when the channel is reported as disconnected, and stays true.
    bool channelEnded() const { return m_channelEnded.load(); }

private:
    mutable std::mutex m_eventsLock; // guards m_events
    std::condition_variable m_eventArrived;
    std::vector<Event> m_events;
    // Atomic because the tests poll it without taking `m_eventsLock`.
    std::atomic<bool> m_channelEnded{false};
};

// Gives each test its own root folder, namespace pair, certificates and helper process. Servers
// run in the server namespace, while the helper, `ping` and the interface checks run in the client
// namespace.
class HelperConnectionEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping here also skips the test body, but `TearDown` still runs, which is why it
        // checks `m_helper` for null.
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root for network namespaces and tunnel devices";
        }
        ASSERT_TRUE(m_namespaces.isReady());
        ASSERT_TRUE(m_certificates.isReady());
        // The files and the anchor are put in place before the helper is launched, so it finds
        // them from its first request on. With mode 0744 only the owner may write the file.
        installHelperFiles(0744);
        ASSERT_TRUE(m_root.installDevelopmentAnchor());
        // `ip netns exec` starts the helper inside the client namespace, so the tunnel devices and
        // routes it makes stay off the machine running the tests.
        m_helper = std::make_unique<ChildProcess>(
            QStringLiteral("/usr/sbin/ip"),
            QStringList{QStringLiteral("netns"), QStringLiteral("exec"),
                        m_namespaces.clientNamespace(), QString::fromLatin1(PATHMOOR_HELPER_PROGRAM),
                        QStringLiteral("--socket"), m_socketPath, QStringLiteral("--idle-timeout"),
                        QStringLiteral("60")});
        // The socket file appearing is the sign that clients may connect; opening a channel before
        // that could fail.
        ASSERT_TRUE(eventually([&] { return QFileInfo::exists(m_socketPath); }));
    }

    void TearDown() override {
        if (m_helper) {
            m_helper->signal(SIGKILL);
        }
    }

    // Starts a server that accepts the test user and hands out one DNS server and one route, with
    // `extra` appended to those options. The caller owns the process and has to keep the pointer
    // for as long as the server is needed.
    std::unique_ptr<OstrelleServerProcess> startServer(const QStringList& extra = {}) {
        auto server = std::make_unique<OstrelleServerProcess>(
            m_namespaces.serverNamespace(), m_certificates.serverCertificate(),
            m_certificates.serverKey(),
            QStringList{QStringLiteral("--user"), kUser, QStringLiteral("--password"), kPassword,
                        QStringLiteral("--dns"), QStringLiteral("10.213.0.53"),
                        QStringLiteral("--route"), QStringLiteral("10.213.0.0/255.255.255.0")} +
                extra);
        // An ASSERT cannot be used in a function that returns a value, so a failure is recorded
        // here and the test carries on.
        EXPECT_TRUE(server->waitUntilListening());
        return server;
    }

    // Can be called again while the helper runs: the file is rewritten and gets the new mode,
    // which is how a test makes the permissions wrong. The explicit `chmod` calls make the modes
    // independent of the process's umask.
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

    // Opens a new channel for the connection and waits for the reply to the start request, not for
    // the tunnel. Callers that need the tunnel have to wait for state 0 themselves.
    Client start(const QString& configuration) {
        Client client;
        client.application->channel =
            QFTolvaneIPCConnection::ipcConnectionWithDelegate(client.application, m_socketPath);
        EXPECT_TRUE(client.application->channel->isEstablished());
        // If no reply comes, the map is empty and the callers' lookups of "status" or the UUID
        // find nothing.
        client.startReply = client.application->channel
                                ->sendMessage(QStringLiteral("startOstrelleSSL"),
                                              {{QStringLiteral("configuration"), configuration},
                                               {QStringLiteral("configDir"), QStringLiteral("/x")}})
                                .value_or(QVariantMap());
        return client;
    }

    // Runs a command in the client namespace; true means it exited with 0.
    bool inClient(const QStringList& command) {
        return runTool(QStringLiteral("/usr/sbin/ip"),
                       QStringList{QStringLiteral("netns"), QStringLiteral("exec"),
                                   m_namespaces.clientNamespace()} +
                           command) == 0;
    }
    bool interfaceExists(const QString& name) {
        return inClient({QStringLiteral("ip"), QStringLiteral("link"), QStringLiteral("show"), name});
    }
    // Sends two echo requests; `ping` exits with 0 if at least one is answered, so a single lost
    // packet does not fail the test.
    bool ping(const QString& address) {
        return inClient({QStringLiteral("ping"), QStringLiteral("-c"), QStringLiteral("2"),
                         QStringLiteral("-W"), QStringLiteral("2"), address});
    }

    /// The client host's own resolver file: under the test's root, where the helper's resolv.conf
    /// backend looks (the root holds no systemd-resolved socket, so the helper picks that backend).
    QString resolverFile() const { return m_root.file(QStringLiteral("etc/resolv.conf")); }
    // The folder is created first because the test's root may not have an "etc" yet. The mode is
    // set explicitly so that a test can check later that it was kept.
    void writeResolverFile(const QByteArray& text, mode_t mode) {
        QDir().mkpath(QFileInfo(resolverFile()).path());
        QFile file(resolverFile());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
        file.close();
        ::chmod(file.fileName().toLocal8Bit().constData(), mode);
    }
    // A file that cannot be opened reads as empty, so the checks built on it then see no servers
    // and no search line.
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
    // Returns the first search line without its keyword: "search home.example.test" yields
    // "home.example.test". The result is empty if there is no such line.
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

    // The order of these members matters. `m_socketPath` is built from `m_root`, so the root must
    // come first, and members are destroyed in reverse, so the helper process object goes before
    // the certificates, the namespaces and the root it works with.
    TemporaryRoot m_root;
    QString m_socketPath = m_root.file(QStringLiteral("helper.socket"));
    TestNamespacePair m_namespaces;
    TestCertificates m_certificates{TestNamespacePair::serverAddress()};
    std::unique_ptr<ChildProcess> m_helper;
    const QString m_configuration =
        QStringLiteral("remote %1\nwebport 443\n").arg(TestNamespacePair::serverAddress());
};

// Follows one connection from the start request through login and traffic to the disconnect, and
// checks both ends: the events the client received and what the server saw.
TEST_F(HelperConnectionEndToEndTest, WholeRoadFromLoginToDisconnect) {
    const auto server = startServer();
    Client client = start(m_configuration);
    ASSERT_EQ(client.startReply.value(QStringLiteral("status")), QStringLiteral("OK"));
    // A successful start still carries "output", as an empty list rather than a missing value.
    EXPECT_EQ(client.startReply.value(QStringLiteral("output")), QVariant(QVariantList{}));
    const QString uuid = client.startReply.value(kUUID).toString();
    ASSERT_FALSE(uuid.isEmpty());

    // The control lines are read only after this wait, because the interface name and the
    // addresses are needed from a tunnel that is up.
    ASSERT_TRUE(client.application->waitForState(0));
    const QString interface = client.application->controlLine(QStringLiteral("Interface"));
    ASSERT_TRUE(interface.startsWith(QStringLiteral("utun"))) << qPrintable(interface);
    EXPECT_EQ(client.application->controlLine(QStringLiteral("IPv4Address")),
              QStringLiteral("10.213.0.2"));
    EXPECT_EQ(client.application->controlLine(QStringLiteral("DNS")), QStringLiteral("10.213.0.53"));

    // The requests came in the application's order: token, login, certificate.
    std::vector<QString> references;
    for (const auto& event : client.application->events()) {
        // Every event must name this connection, since the UUID is what ties a message to it.
        EXPECT_EQ(event.content.value(kUUID).toString(), uuid) << qPrintable(event.name);
        if (event.name.startsWith(QStringLiteral("vpnNeed"))) {
            references.push_back(event.content.value(kReference).toString());
        }
    }
    // More requests than three are allowed, but the first three must come in this order. The size
    // is asserted because the lines below index into the vector.
    ASSERT_GE(references.size(), 3u);
    EXPECT_EQ(references[0], QStringLiteral("auth_token"));
    EXPECT_EQ(references[1], QStringLiteral("auth_token_login"));
    EXPECT_EQ(references[2], QStringLiteral("server_cert_verify"));

    EXPECT_TRUE(ping(QStringLiteral("10.213.0.1")));

    // The connection is ended by a message that names it, and the channel is left open, so that
    // the helper's own closing of it can be observed.
    client.application->channel->sendMessageAndDontWait(QStringLiteral("disconnect"),
                                                        {{kUUID, uuid}});
    ASSERT_TRUE(client.application->waitForState(2));
    // Taken after state 2 has arrived, so the list covers the whole life of the connection: it
    // must begin with 1, end with 2 and contain 3 somewhere.
    const auto states = client.application->states();
    EXPECT_EQ(states.front(), 1);
    EXPECT_EQ(states.back(), 2);
    EXPECT_NE(std::find(states.begin(), states.end(), 3), states.end());
    EXPECT_TRUE(eventually([&] { return client.application->channelEnded(); }))
        << "the helper closes the channel of an ended connection";
    // The name was saved while the tunnel was up. The device must be gone by now, and the server
    // must have seen a proper logout rather than just a lost connection.
    EXPECT_FALSE(interfaceExists(interface));
    EXPECT_TRUE(server->waitForEvent(QStringLiteral("LOGOUT")));
}

// Here the channel is closed without a "disconnect" message. The helper has to notice that by
// itself, take the tunnel down and go on running for other clients.
TEST_F(HelperConnectionEndToEndTest, ClientThatVanishesTakesItsTunnelDown) {
    const auto server = startServer();
    // Declared outside the block because it is needed after the client object is gone.
    QString interface;
    {
        Client client = start(m_configuration);
        ASSERT_TRUE(client.application->waitForState(0));
        interface = client.application->controlLine(QStringLiteral("Interface"));
        ASSERT_TRUE(interfaceExists(interface));
        client.application->channel->disconnect(); // as when the application is killed
    }
    EXPECT_TRUE(server->waitForEvent(QStringLiteral("TUNNEL_DOWN"), 15s));
    // The helper cleans up in its own time and there is no channel left to report it, so the test
    // has to poll for the device's disappearance.
    EXPECT_TRUE(eventually([&] { return !interfaceExists(interface); }, 15s));
    EXPECT_TRUE(m_helper->isRunning());
}

// Two connections share one helper. They must differ in UUID and interface, and ending one must
// leave the other untouched.
TEST_F(HelperConnectionEndToEndTest, TwoClientsRunTwoConnectionsAtOnce) {
    const auto first = startServer();
    // The second server runs beside the first in the same namespace, so it gets its own port,
    // device name and addresses. The 10.214.0.x addresses also show which tunnel a ping went
    // through.
    const auto second = startServer(
        {QStringLiteral("--port"), QStringLiteral("8443"), QStringLiteral("--tun-name"),
         QStringLiteral("ostsrv1"), QStringLiteral("--client-ip"), QStringLiteral("10.214.0.2"),
         QStringLiteral("--server-ip"), QStringLiteral("10.214.0.1"), QStringLiteral("--route"),
         QStringLiteral("10.214.0.0/255.255.255.0")});
    Client a = start(m_configuration);
    // Only the port differs from the usual configuration; it is what leads this client to the
    // second server.
    Client b = start(QStringLiteral("remote %1\nwebport 8443\n").arg(TestNamespacePair::serverAddress()));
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
    // Without this check the loop below would also pass if no events had been recorded at all.
    EXPECT_TRUE(b.application->events().size() > 0);
    for (const auto& event : b.application->events()) {
        // Each connection has a channel of its own, so no event of the first connection may turn
        // up here.
        EXPECT_EQ(event.content.value(kUUID), b.startReply.value(kUUID));
    }
}

// Rejecting the certificate must end the connection before the login is sent.
TEST_F(HelperConnectionEndToEndTest, RejectedServerCertificateGetsNoCredentials) {
    const auto server = startServer();
    // Built by hand instead of with `start()`, which opens the channel at once and would leave no
    // time to change the verdict from "ok".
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
    // The connection must have reached its end without ever having been up.
    EXPECT_EQ(std::find(states.begin(), states.end(), 0), states.end());
    // The event is expected not to come, so the full limit is waited out whenever the test passes;
    // it is kept short for that reason.
    EXPECT_FALSE(server->waitForEvent(QStringLiteral("LOGIN"), 200ms))
        << "no credentials may reach a server whose certificate was rejected";
}

// Both starts are refused in the reply itself, so no server is needed. The first configuration
// lacks a "remote" line, and the second is valid but meets files with the wrong permissions.
TEST_F(HelperConnectionEndToEndTest, RefusedStartsAnswerWithTheirReason) {
    Client noRemote = start(QStringLiteral("webport 443\n"));
    EXPECT_EQ(noRemote.startReply,
              (QVariantMap{{QStringLiteral("status"), QStringLiteral("ERROR")},
                           {QStringLiteral("output"),
                            QVariantList{QStringLiteral("The configuration file is not a valid "
                                                        "Ostrelle SSL client configuration file")}}}));
    // Mode 0766 lets group and others write the file. The helper is already running, so the
    // refusal shows that permissions are checked when a start is requested, not just when the
    // helper is launched.
    installHelperFiles(0766);
    Client badFiles = start(m_configuration);
    EXPECT_EQ(badFiles.startReply.value(QStringLiteral("output")),
              QVariant(QVariantList{
                  QStringLiteral("Helper tool permissions are incorrect. Please try reinstalling.")}));
}

// The road of a connection's DNS: up, the application registers it on its global channel and
// the host's resolver follows; down, the application removes it and the resolver file is back.
class HelperConnectionDNSEndToEndTest : public HelperConnectionEndToEndTest {
protected:
    // The comment and the options line are there so that the final comparison also catches losses
    // outside the server and search lines.
    const QByteArray m_hostResolver = "# the client host's own resolver\n"
                                      "nameserver 198.18.7.254\n"
                                      "search home.example.test\n"
                                      "options edns0 timeout:2\n";

    /// Connects (the server started with `serverOptions`), registers the connection's DNS as the
    /// application does, runs `whileUp`, disconnects and removes the registration; then checks
    /// that the resolver file is exactly as it was.
    void roundTrip(const QStringList& serverOptions, const QStringList& searchDomains,
                   const QString& expectedMode, const std::function<void()>& whileUp) {
        // Written before anything is registered, so the helper finds a host configuration to
        // change and to put back. Mode 0640 is checked at the end as well as the text.
        writeResolverFile(m_hostResolver, 0640);
        const auto server = startServer(serverOptions);
        // The registration needs a channel that is still open after the connection has ended,
        // because the helper closes the connection's own channel then.
        const auto global = openGlobalChannel();
        Client client = start(m_configuration);
        ASSERT_TRUE(client.application->waitForState(0));
        ASSERT_EQ(client.application->controlLine(QStringLiteral("DNSMode")), expectedMode);
        // Made while the tunnel is up, from the control lines received by the connection's client,
        // although it is sent over the global channel.
        const QVariantMap registration = client.application->dnsRegistration(searchDomains);
        const QString interface = registration.value(QStringLiteral("interface")).toString();
        ASSERT_TRUE(interface.startsWith(QStringLiteral("utun"))) << qPrintable(interface);

        const auto reply =
            global->channel->sendMessage(QStringLiteral("setInterfaceDNS"), registration);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->value(QStringLiteral("status")), QStringLiteral("OK"));
        // Runs between the registration and the disconnect, the only stretch in which the resolver
        // file should differ from the host's own.
        whileUp();

        client.application->channel->sendMessageAndDontWait(
            QStringLiteral("disconnect"), {{kUUID, client.startReply.value(kUUID)}});
        ASSERT_TRUE(client.application->waitForState(2));
        // The removal names the interface alone, and is sent only after the connection has ended,
        // so the name has to be kept from the registration.
        ASSERT_TRUE(global->channel->sendMessage(QStringLiteral("removeInterfaceDNS"),
                                                 {{QStringLiteral("interface"), interface}}));
        EXPECT_EQ(readResolverFile().toStdString(), m_hostResolver.toStdString());
        struct stat status {};
        ASSERT_EQ(::stat(resolverFile().toLocal8Bit().constData(), &status), 0);
        // The mask drops the file type bits, leaving the permissions to compare with the mode set
        // at the start.
        EXPECT_EQ(status.st_mode & 07777, 0640u);
        EXPECT_TRUE(global->channel->sendMessage(QStringLiteral("ping")))
            << "the global channel outlives the connection";
    }
};

TEST_F(HelperConnectionDNSEndToEndTest, FullDnsPointsTheResolverAtTheTunnelOnly) {
    // The zero network and mask make the tunnel the default route, and the mode is then expected
    // to be "full".
    roundTrip({QStringLiteral("--route"), QStringLiteral("0.0.0.0/0.0.0.0")}, {},
              QStringLiteral("full"), [&] {
                  EXPECT_EQ(resolverServers(), QStringList{QStringLiteral("10.213.0.53")})
                      << readResolverFile().constData();
                  // Options are kept even though the servers are replaced. The line breaks around
                  // the text make sure it is a complete line of its own.
                  EXPECT_TRUE(readResolverFile().contains("\noptions edns0 timeout:2\n"));
              });
}

TEST_F(HelperConnectionDNSEndToEndTest, SplitDnsAddsTheTunnelServerAfterTheHostsOwn) {
    // This "--dns" comes on top of the one `startServer` passes, so the tunnel brings two servers,
    // .53 and .54. No default route is added here, and the mode is expected to be "split".
    roundTrip(
        {QStringLiteral("--dns"), QStringLiteral("10.213.0.54")},
        {QStringLiteral("corp.example.test")}, QStringLiteral("split"), [&] {
            // The order is part of the check: the host's server stays first, and the tunnel's two
            // follow in the order they were given to the server.
            EXPECT_EQ(resolverServers(),
                      (QStringList{QStringLiteral("198.18.7.254"), QStringLiteral("10.213.0.53"),
                                   QStringLiteral("10.213.0.54")}))
                << readResolverFile().constData();
            // The profile's domain is appended to the host's on the same line, so names under the
            // host's own domain are still tried first.
            EXPECT_EQ(resolverSearchLine(), QStringLiteral("home.example.test corp.example.test"));
        });
}

} // namespace
