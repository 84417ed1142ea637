/** @brief The fixture of the OpenVPN end-to-end tests: Debian's openvpn as the server in one
 *  namespace, the helper started as a separate process in another, and a stand-in for the
 *  application on the real command channel. */
#pragma once

#include "framework/ipc/QFTolvaneIPCConnection.h"
#include "tests/servers/openvpn-server/OpenVPNApplicationStandIn.h"
#include "tests/servers/openvpn-server/OpenVPNHelperRig.h"
#include "tests/servers/openvpn-server/OpenVPNServerProcess.h"
#include "tests/servers/ostrelle/support/TestCertificates.h"
#include "tests/servers/ostrelle/support/TestNamespacePair.h"
#include "tests/support/Eventually.h"
#include "tests/support/net/LeakTrafficGenerator.h"
#include "tests/support/net/OutgoingPacketCounter.h"
#include "tests/support/system/processes/RequireRoot.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <atomic>

#include <gtest/gtest.h>

namespace openvpn_end_to_end {

using namespace std::chrono_literals;

inline const QString kUser = QStringLiteral("alice");
inline const QString kPassword = QStringLiteral("open \"sesame\" 2");

/// The standard output of a program run to its end (10 s at most).
inline QString outputOf(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished();
        return {};
    }
    return QString::fromUtf8(process.readAllStandardOutput());
}

class OpenVPNEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_ROOT() << "needs root for network namespaces and tunnel devices";
        if (!QFileInfo::exists(QString::fromLatin1(OpenVPNServerProcess::kProgram))) {
            GTEST_SKIP() << "needs Debian's openvpn";
        }
        ASSERT_TRUE(m_namespaces.isReady());
        ASSERT_TRUE(m_certificates.isReady());
        ASSERT_NO_FATAL_FAILURE(prepareClientHost());
        m_server = std::make_unique<OpenVPNServerProcess>(
            m_namespaces.serverNamespace(), m_certificates, kUser, kPassword, serverOptions());
        ASSERT_TRUE(m_server->waitUntilReady()) << m_server->log().toStdString();
        m_rig = std::make_unique<OpenVPNHelperRig>(
            m_namespaces.clientNamespace(),
            OpenVPNHelperRig::Programs{QStringLiteral(PATHMOOR_HELPER_PROGRAM),
                                       QStringLiteral(PATHMOOR_INSTALL_OPENVPN_SCRIPT),
                                       QStringLiteral(PATHMOOR_BUILD_FOLDER)});
        ASSERT_TRUE(m_rig->isReady()) << m_rig->problem().toStdString();
        m_resolverBefore = readResolver();
    }

    /// Lines the server's configuration ends with (its pushes, say).
    virtual QByteArray serverOptions() const { return {}; }
    /// Gives the client namespace what a test needs before anything runs there.
    virtual void prepareClientHost() {}
    /// The address the client's profile names for its server.
    virtual QString serverRemote() const { return TestNamespacePair::serverAddress(); }

    /// A stand-in on a new channel, with `startOpenVPN` answered; null when the channel failed.
    std::shared_ptr<OpenVPNApplicationStandIn> start(bool systemIdentity, QVariantMap* reply) {
        return start(OpenVPNHelperRig::clientConfiguration(serverRemote(), m_certificates,
                                                           m_server->tlsCryptKey(), systemIdentity),
                     reply);
    }
    std::shared_ptr<OpenVPNApplicationStandIn> start(const QString& configuration,
                                                     QVariantMap* reply) {
        QFile certificate(m_certificates.clientCertificate());
        if (!certificate.open(QIODevice::ReadOnly)) {
            return nullptr;
        }
        auto application =
            std::make_shared<OpenVPNApplicationStandIn>(OpenVPNApplicationStandIn::Answers{
                kUser, kPassword, QString::fromUtf8(certificate.readAll()),
                m_certificates.clientKey()});
        application->channel =
            QFTolvaneIPCConnection::ipcConnectionWithDelegate(application, m_rig->socketPath());
        if (!application->channel->isEstablished()) {
            return nullptr;
        }
        *reply = application->channel
                     ->sendMessage(QStringLiteral("startOpenVPN"),
                                   {{QStringLiteral("configuration"), configuration},
                                    {QStringLiteral("configDir"), QString()},
                                    {QStringLiteral("fileData"), QVariantMap()},
                                    {QStringLiteral("version"), QStringLiteral("2.5")},
                                    {QStringLiteral("guiVersion"), QStringLiteral("1.0")}})
                     .value_or(QVariantMap());
        return application;
    }

    /// A stand-in whose program is connected: `startOpenVPN` answered OK and the program's
    /// tunnel up within 45 s, or the test fails.
    void startConnected(bool systemIdentity,
                        std::shared_ptr<OpenVPNApplicationStandIn>* application) {
        QVariantMap reply;
        *application = start(systemIdentity, &reply);
        ASSERT_TRUE(*application);
        ASSERT_EQ(reply.value(QStringLiteral("status")), QStringLiteral("OK"))
            << reply.value(QStringLiteral("output"))
                   .toStringList()
                   .join(QLatin1Char(' '))
                   .toStdString();
        ASSERT_TRUE(eventually([&] { return (*application)->connected(); }, 45s))
            << (*application)->output().join(QString()).toStdString()
            << m_server->log().toStdString();
    }

    QString inClient(const QStringList& arguments) const {
        return outputOf(QStringLiteral("/usr/sbin/ip"),
                        QStringList{QStringLiteral("-n"), m_namespaces.clientNamespace()} +
                            arguments);
    }
    /// The client namespace's tunnel devices.
    QString tunnels() const {
        return inClient({QStringLiteral("-o"), QStringLiteral("link"), QStringLiteral("show"),
                         QStringLiteral("type"), QStringLiteral("tun")});
    }
    QString routes() const { return inClient({QStringLiteral("route"), QStringLiteral("show")}); }
    bool ping(const QString& address) const {
        return runTool(QStringLiteral("/usr/sbin/ip"),
                       {QStringLiteral("netns"), QStringLiteral("exec"),
                        m_namespaces.clientNamespace(), QStringLiteral("ping"),
                        QStringLiteral("-c"), QStringLiteral("2"), QStringLiteral("-W"),
                        QStringLiteral("2"), address}) == 0;
    }
    QStringList connectionFolders() const {
        return QDir(m_rig->temporaryFolder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    }
    QByteArray readResolver() const {
        QFile file(m_rig->resolverFile());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    /// The processes running one of the rig's OpenVPN programs.
    QList<int> openVPNProcessIds() const {
        QList<int> found;
        const QString folder = m_rig->programFolder() + QLatin1Char('/');
        for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            const QString program =
                QFileInfo(QStringLiteral("/proc/%1/exe").arg(entry)).symLinkTarget();
            if (program.startsWith(folder)) {
                found.append(entry.toInt());
            }
        }
        return found;
    }
    int openVPNProcesses() const { return static_cast<int>(openVPNProcessIds().size()); }
    /// The value of one field of /proc/<pid>/status, white space made single spaces.
    static QString statusField(int pid, const QString& field) {
        QFile file(QStringLiteral("/proc/%1/status").arg(pid));
        if (!file.open(QIODevice::ReadOnly)) {
            return {};
        }
        for (const QString& line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'))) {
            if (line.startsWith(field + QLatin1Char(':'))) {
                return line.mid(field.size() + 1).simplified();
            }
        }
        return {};
    }
    /// The DNS registration the application would send for the connection on `device`.
    QVariantMap dnsRegistration(const QString& device) const {
        return {{QStringLiteral("dnsServers"), QVariantList{OpenVPNServerProcess::pushedDNS()}},
                {QStringLiteral("winsServers"), QVariantList()},
                {QStringLiteral("domain"), QStringLiteral("vpn.test")},
                {QStringLiteral("searchDomains"), QVariantList{QStringLiteral("vpn.test")}},
                {QStringLiteral("ipv4Gateway"), OpenVPNServerProcess::tunnelAddress()},
                {QStringLiteral("ipv6Gateway"), QString()},
                {QStringLiteral("fullDNS"), m_fullDNS},
                {QStringLiteral("vpnServer"), TestNamespacePair::serverAddress()},
                {QStringLiteral("proxies"), QVariantMap()},
                {QStringLiteral("allTraffic"), QString()},
                {QStringLiteral("interface"), device}};
    }
    /// The name of the client namespace's one tunnel device.
    QString tunnelDevice() const { return tunnels().section(QLatin1Char(':'), 1, 1).trimmed(); }
    bool relayed(const OpenVPNApplicationStandIn& application, const QString& text) const {
        return application.output().join(QString()).contains(text);
    }
    void expectNothingLeft() const {
        EXPECT_TRUE(eventually([&] { return tunnels().isEmpty(); }, 15s))
            << tunnels().toStdString();
        // The tunnel's routes go with its device; their blackhole twins once the end was told.
        EXPECT_TRUE(eventually([&] { return !routes().contains(QStringLiteral("10.77.")); }, 15s))
            << routes().toStdString();
        EXPECT_TRUE(eventually([&] { return connectionFolders().isEmpty(); }, 15s))
            << connectionFolders().join(QLatin1Char(' ')).toStdString();
        EXPECT_TRUE(eventually([&] { return openVPNProcesses() == 0; }, 15s));
        EXPECT_EQ(readResolver(), m_resolverBefore);
        EXPECT_TRUE(m_rig->helperRunning());
    }

    /// A default route through the outside interface: what leaves the tunnel takes it, in clear.
    void routeTheOutsideByDefault() const {
        ASSERT_EQ(
            runTool(QStringLiteral("/usr/sbin/ip"),
                    {QStringLiteral("-n"), m_namespaces.clientNamespace(), QStringLiteral("route"),
                     QStringLiteral("add"), QStringLiteral("default"), QStringLiteral("via"),
                     TestNamespacePair::serverAddress()}),
            0);
    }
    /// The client registers the tunnel's DNS for `device`; from then on, every 50 ms, a DNS
    /// query goes to the resolver's present name server and a datagram to an address the tunnel
    /// routes. `inClear` counts what leaves by the outside interface for the tunnel's networks,
    /// and `m_inClearAtTheEnd` what had left when the client heard the task end.
    void useTheTunnel(OpenVPNApplicationStandIn& application, const QString& device) {
        ASSERT_TRUE(application.channel->sendMessage(QStringLiteral("setInterfaceDNS"),
                                                     dnsRegistration(device)));
        ASSERT_TRUE(eventually([&] { return readResolver() != m_resolverBefore; }, 10s));
        ASSERT_TRUE(runInNamespace(m_namespaces.clientNamespace(), [&] {
            m_outside = std::make_unique<OutgoingPacketCounter>(m_namespaces.clientDevice());
            m_traffic = std::make_unique<LeakTrafficGenerator>(
                m_rig->resolverFile(), OpenVPNServerProcess::pushedDNS(),
                OpenVPNServerProcess::routedAddress());
        }));
        ASSERT_TRUE(m_outside->isReady() && m_traffic->isReady());
        ASSERT_TRUE(eventually([&] { return m_traffic->datagramsSent() >= 10; }, 5s));
        ASSERT_EQ(inClear(), 0) << "through the tunnel while it stands";
        application.onTaskTerminated = [this] { m_inClearAtTheEnd = inClear(); };
    }
    /// The packets for the tunnel's networks that left by the outside interface so far.
    int inClear() const { return m_outside->packetsToNetwork(QStringLiteral("10.77.0.0"), 16); }

    TestNamespacePair m_namespaces;
    TestCertificates m_certificates{TestNamespacePair::serverAddress()};
    std::unique_ptr<OpenVPNServerProcess> m_server;
    std::unique_ptr<OpenVPNHelperRig> m_rig;
    QByteArray m_resolverBefore;
    std::unique_ptr<OutgoingPacketCounter> m_outside;
    std::unique_ptr<LeakTrafficGenerator> m_traffic;
    std::atomic<int> m_inClearAtTheEnd{-1};
    /// What the DNS registration asks for.
    bool m_fullDNS = true;
};

} // namespace openvpn_end_to_end
