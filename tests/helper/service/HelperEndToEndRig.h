/** @brief The helper as a separate process against the test server, driven over the real
 *  channel by a stand-in for the application: the fixtures of the end-to-end tests. */
#pragma once

#include "framework/ipc/QFTolvaneIPCConnection.h"
#include "framework/ipc/QFTolvaneIPCDelegate.h"
#include "framework/platform/store/QFDynamicStore.h"
#include "framework/platform/store/QFNetworkPreferences.h"
#include "tests/servers/ostrelle/support/OstrelleServerProcess.h"
#include "tests/servers/ostrelle/support/TestCertificates.h"
#include "tests/servers/ostrelle/support/TestNamespacePair.h"
#include "tests/support/Eventually.h"
#include "tests/support/net/HostRoutingState.h"
#include "tests/support/system/files/TemporaryRoot.h"
#include "tests/support/system/processes/ChildProcess.h"
#include "tests/support/system/processes/RequireRoot.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <functional>
#include <mutex>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

namespace helper_end_to_end {

inline const QString kUUID = QStringLiteral("connectionUUID");
inline const QString kReference = QStringLiteral("reference");
inline const QString kUser = QStringLiteral("alice");
inline const QString kPassword = QStringLiteral("s3cret & more");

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
    bool waitForState(qint64 state, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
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
        ASSERT_TRUE(m_root.installHelperFiles());
        ASSERT_TRUE(m_root.installDevelopmentAnchor());
        startHelper();
        // A helper's start (its clean-up reads every table of the namespace) takes seconds on a
        // machine busy with other work.
        ASSERT_TRUE(
            eventually([&] { return QFileInfo::exists(m_socketPath); }, std::chrono::seconds(30)));
    }

    /// Starts the helper in the client namespace, with `extra` arguments; with `passwd`, in a
    /// mount namespace of its own where that file stands in for the host's user database.
    void startHelper(const QString& passwd = QString(), const QStringList& extra = {}) {
        const QStringList helper =
            QStringList{
                QStringLiteral("netns"),          QStringLiteral("exec"),
                m_namespaces.clientNamespace(),   QString::fromLatin1(PATHMOOR_HELPER_PROGRAM),
                QStringLiteral("--socket"),       m_socketPath,
                QStringLiteral("--idle-timeout"), QStringLiteral("60"),
                QStringLiteral("--client-group"), QString::number(::getegid())} +
            extra;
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
        return OstrelleServerProcess::startLoginServer(m_namespaces, m_certificates, kUser,
                                                       kPassword, extra);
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

    /// What a connection may change on the client host: the resolver file with its mode and
    /// owner, routes (every table, both families, with every attribute `ip -d` shows) and rules,
    /// interfaces and their addresses, and the key store's files.
    struct HostState {
        QByteArray resolver;
        mode_t resolverMode = 0;
        uid_t resolverOwner = 0;
        QString routes;
        QString links;
        QString addresses;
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
        // link came up; the state is compared once it is there (that of this veth: a test may
        // give the client another link).
        EXPECT_TRUE(eventually([&] {
            const QStringList local =
                clientOutput({QStringLiteral("ip"), QStringLiteral("-6"), QStringLiteral("route"),
                              QStringLiteral("show"), QStringLiteral("table"),
                              QStringLiteral("local")})
                    .split(QLatin1Char('\n'));
            return std::any_of(local.cbegin(), local.cend(), [&](const QString& line) {
                return line.startsWith(QStringLiteral("local fe80:")) &&
                       line.contains(QStringLiteral(" dev %1 ").arg(m_namespaces.clientDevice()));
            });
        }));
        HostState state;
        state.resolver = readResolverFile();
        struct stat status {};
        if (::stat(resolverFile().toLocal8Bit().constData(), &status) == 0) {
            state.resolverMode = status.st_mode & 07777;
            state.resolverOwner = status.st_uid;
        }
        state.routes = hostRoutingState(m_namespaces.clientNamespace());
        const QString ip = QStringLiteral("ip");
        state.links = clientOutput({ip, QStringLiteral("-br"), QStringLiteral("link")});
        state.addresses = clientOutput({ip, QStringLiteral("addr"), QStringLiteral("show")});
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

    static bool sameHost(const HostState& before, const HostState& after) {
        return after.resolver == before.resolver && after.resolverMode == before.resolverMode &&
               after.resolverOwner == before.resolverOwner && after.routes == before.routes &&
               after.links == before.links && after.addresses == before.addresses &&
               after.storeKeys == before.storeKeys;
    }

    /// Waits until the host is as `before` again, then compares. The events a test can wait for
    /// (the tunnel's interface gone, the resolver file back, state 2 heard) come before the
    /// helper has finished: the twins and the server's host route go tens to hundreds of
    /// milliseconds later on a busy machine.
    void expectHostBackTo(const HostState& before,
                          std::chrono::milliseconds limit = std::chrono::seconds(15)) {
        HostState after;
        eventually(
            [&] {
                after = hostState();
                return sameHost(before, after);
            },
            limit);
        expectSameHost(before, after);
    }

    void expectSameHost(const HostState& before, const HostState& after) {
        EXPECT_EQ(after.resolver.toStdString(), before.resolver.toStdString());
        EXPECT_EQ(after.resolverMode, before.resolverMode);
        EXPECT_EQ(after.resolverOwner, before.resolverOwner);
        EXPECT_EQ(after.routes.toStdString(), before.routes.toStdString());
        EXPECT_EQ(after.links.toStdString(), before.links.toStdString());
        EXPECT_EQ(after.addresses.toStdString(), before.addresses.toStdString());
        EXPECT_EQ(after.storeKeys.keys(), before.storeKeys.keys());
        EXPECT_EQ(after.storeKeys, before.storeKeys);
    }

    /// Kills the helper and starts a new one (with `passwd` and `extra`, as `startHelper` does),
    /// returning
    /// once it serves the channel (its start-up clean-up runs before that).
    void restartHelperAfterKill(const QString& passwd = QString(), const QStringList& extra = {}) {
        m_helper->signal(SIGKILL);
        m_helper->waitForExit(std::chrono::seconds(10));
        ASSERT_FALSE(m_helper->isRunning());
        startHelper(passwd, extra);
        ASSERT_TRUE(eventually([&] { return helperServes(); }, std::chrono::seconds(20)));
    }

    /// Whether the helper at the socket admits a client and answers its ping.
    bool helperServes() {
        auto probe = std::make_shared<ApplicationStandIn>();
        const auto channel = QFTolvaneIPCConnection::ipcConnectionWithDelegate(probe, m_socketPath);
        return channel->isEstablished() && channel->sendMessage(QStringLiteral("ping")).has_value();
    }

    /// Brings a full-DNS connection up and registers its DNS on a global channel.
    struct Connected {
        std::shared_ptr<ApplicationStandIn> global;
        Client client;
        QString interface;
    };
    Connected connectWithFullDNS() {
        Connected connected = connectAndRegisterDNS();
        EXPECT_EQ(connected.client.application->controlLine(QStringLiteral("DNSMode")),
                  QStringLiteral("full"));
        EXPECT_EQ(resolverServers(), QStringList{QStringLiteral("10.213.0.53")});
        return connected;
    }
    /// The ways a connection ends.
    enum class End { Disconnect, ServerGone, ClientKilled, HelperKilled };
    /// Ends `connected`, whose server is `server`, the way `end` says, and answers it as the
    /// application does: after a disconnect or the server's loss it hears state 2 and takes the
    /// DNS registration back; a killed client sends nothing more; a killed helper is started
    /// again. Returns once the end is under way (the tunnel may still be there).
    void endConnection(End end, Connected& connected, OstrelleServerProcess& server) {
        ApplicationStandIn& application = *connected.client.application;
        switch (end) {
        case End::Disconnect:
        case End::ServerGone:
            if (end == End::Disconnect) {
                application.channel->sendMessageAndDontWait(
                    QStringLiteral("disconnect"),
                    {{kUUID, connected.client.startReply.value(kUUID)}});
            } else {
                server.signal(SIGKILL);
            }
            ASSERT_TRUE(application.waitForState(2));
            ASSERT_TRUE(connected.global->channel->sendMessage(
                QStringLiteral("removeInterfaceDNS"),
                {{QStringLiteral("interface"), connected.interface}}));
            break;
        case End::ClientKilled:
            // Every channel of the application goes at once; no "removeInterfaceDNS" comes.
            application.channel->disconnect();
            connected.global->channel->disconnect();
            break;
        case End::HelperKilled:
            ASSERT_NO_FATAL_FAILURE(restartHelperAfterKill());
            break;
        }
    }

    /// Brings a connection up and registers its DNS (in the mode its server gives, with the
    /// profile's `searchDomains`) on a global channel, as the application does.
    Connected connectAndRegisterDNS(const QStringList& searchDomains = {}) {
        Connected connected;
        connected.global = openGlobalChannel();
        connected.client = start(m_configuration);
        EXPECT_TRUE(connected.client.application->waitForState(0));
        const QVariantMap registration =
            connected.client.application->dnsRegistration(searchDomains);
        connected.interface = registration.value(QStringLiteral("interface")).toString();
        EXPECT_TRUE(connected.global->channel->sendMessage(QStringLiteral("setInterfaceDNS"),
                                                           registration));
        return connected;
    }
};

} // namespace helper_end_to_end
