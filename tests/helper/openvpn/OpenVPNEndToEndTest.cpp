// The OpenVPN path end to end: the helper as a separate process in a client namespace starts
// Debian's openvpn through "startOpenVPN" against Debian's openvpn as the server in a second
// namespace, and a stand-in for the application drives the management channel over the real
// command channel.
#include "framework/ipc/QFTolvaneIPCConnection.h"
#include "tests/servers/openvpn-server/OpenVPNApplicationStandIn.h"
#include "tests/servers/openvpn-server/OpenVPNHelperRig.h"
#include "tests/servers/openvpn-server/OpenVPNServerProcess.h"
#include "tests/servers/ostrelle/support/TestCertificates.h"
#include "tests/servers/ostrelle/support/TestNamespacePair.h"
#include "tests/support/Eventually.h"
#include "tests/support/system/RequireRoot.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

const QString kUser = QStringLiteral("alice");
const QString kPassword = QStringLiteral("open \"sesame\" 2");

/// The standard output of a program run to its end (10 s at most).
QString outputOf(const QString& program, const QStringList& arguments) {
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
        m_server = std::make_unique<OpenVPNServerProcess>(m_namespaces.serverNamespace(),
                                                          m_certificates, kUser, kPassword);
        ASSERT_TRUE(m_server->waitUntilReady()) << m_server->log().toStdString();
        m_rig = std::make_unique<OpenVPNHelperRig>(
            m_namespaces.clientNamespace(),
            OpenVPNHelperRig::Programs{QStringLiteral(PATHMOOR_HELPER_PROGRAM),
                                       QStringLiteral(PATHMOOR_INSTALL_OPENVPN_SCRIPT),
                                       QStringLiteral(PATHMOOR_BUILD_FOLDER)});
        ASSERT_TRUE(m_rig->isReady()) << m_rig->problem().toStdString();
        m_resolverBefore = readResolver();
    }

    /// A stand-in on a new channel, with `startOpenVPN` answered; null when the channel failed.
    std::shared_ptr<OpenVPNApplicationStandIn> start(bool systemIdentity, QVariantMap* reply) {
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
                                   {{QStringLiteral("configuration"),
                                     OpenVPNHelperRig::clientConfiguration(
                                         TestNamespacePair::serverAddress(), m_certificates,
                                         m_server->tlsCryptKey(), systemIdentity)},
                                    {QStringLiteral("configDir"), QString()},
                                    {QStringLiteral("fileData"), QVariantMap()},
                                    {QStringLiteral("version"), QStringLiteral("2.5")},
                                    {QStringLiteral("guiVersion"), QStringLiteral("1.0")}})
                     .value_or(QVariantMap());
        return application;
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
    /// Processes running one of the rig's OpenVPN programs.
    int openVPNProcesses() const {
        int count = 0;
        const QString folder = m_rig->programFolder() + QLatin1Char('/');
        for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            const QString program =
                QFileInfo(QStringLiteral("/proc/%1/exe").arg(entry)).symLinkTarget();
            count += program.startsWith(folder) ? 1 : 0;
        }
        return count;
    }
    bool relayed(const OpenVPNApplicationStandIn& application, const QString& text) const {
        return application.output().join(QString()).contains(text);
    }
    void expectNothingLeft() const {
        EXPECT_TRUE(eventually([&] { return tunnels().isEmpty(); }, 15s))
            << tunnels().toStdString();
        EXPECT_FALSE(routes().contains(QStringLiteral("10.77."))) << routes().toStdString();
        EXPECT_TRUE(eventually([&] { return connectionFolders().isEmpty(); }, 15s))
            << connectionFolders().join(QLatin1Char(' ')).toStdString();
        EXPECT_TRUE(eventually([&] { return openVPNProcesses() == 0; }, 15s));
        EXPECT_EQ(readResolver(), m_resolverBefore);
        EXPECT_TRUE(m_rig->helperRunning());
    }

    TestNamespacePair m_namespaces;
    TestCertificates m_certificates{TestNamespacePair::serverAddress()};
    std::unique_ptr<OpenVPNServerProcess> m_server;
    std::unique_ptr<OpenVPNHelperRig> m_rig;
    QByteArray m_resolverBefore;
};

TEST_F(OpenVPNEndToEndTest, WholeRoadFromHoldReleaseToDisconnectLeavesNothingBehind) {
    QVariantMap reply;
    const auto application = start(true, &reply);
    ASSERT_TRUE(application);
    ASSERT_EQ(reply.value(QStringLiteral("status")), QStringLiteral("OK"))
        << reply.value(QStringLiteral("output"))
               .toStringList()
               .join(QLatin1Char(' '))
               .toStdString();
    EXPECT_EQ(connectionFolders().size(), 1);

    ASSERT_TRUE(eventually([&] { return application->connected(); }, 45s))
        << application->output().join(QString()).toStdString() << m_server->log().toStdString();
    // Every query of the program reached the client and its answer reached the program.
    EXPECT_TRUE(relayed(*application, QStringLiteral("Connected to management interface.")));
    for (const QString& success : {QStringLiteral("m:SUCCESS: hold release succeeded"),
                                   QStringLiteral("m:SUCCESS: remote command succeeded"),
                                   QStringLiteral("m:SUCCESS: 'Auth' password entered"),
                                   QStringLiteral("m:SUCCESS: certificate command succeeded"),
                                   QStringLiteral("m:SUCCESS: pk-sign command succeeded")}) {
        EXPECT_TRUE(relayed(*application, success)) << success.toStdString();
    }

    // The tunnel is up with the address and the route the server pushed.
    const QString tunnel = tunnels();
    ASSERT_FALSE(tunnel.isEmpty());
    const QString device = tunnel.section(QLatin1Char(':'), 1, 1).trimmed();
    EXPECT_TRUE(inClient({QStringLiteral("-o"), QStringLiteral("addr"), QStringLiteral("show"),
                          QStringLiteral("dev"), device})
                    .contains(QStringLiteral("inet 10.77.0.")));
    EXPECT_TRUE(routes().contains(OpenVPNServerProcess::pushedRoute() +
                                  QStringLiteral(" via 10.77.0.1 dev ") + device))
        << routes().toStdString();
    EXPECT_TRUE(ping(OpenVPNServerProcess::routedAddress()));
    EXPECT_TRUE(ping(OpenVPNServerProcess::tunnelAddress()));

    // The client ends the program through the management interface.
    application->sendManagementString(QStringLiteral("signal SIGTERM\n"));
    ASSERT_TRUE(eventually([&] { return application->taskTerminated(); }, 30s));
    EXPECT_TRUE(relayed(*application, QStringLiteral("m:SUCCESS: signal SIGTERM thrown")));
    EXPECT_TRUE(eventually([&] { return application->channelEnded(); }, 10s))
        << "the helper closes the channel of an ended task";
    expectNothingLeft();
}

TEST_F(OpenVPNEndToEndTest, ClientChannelThatGoesAwayTakesTheTaskWithIt) {
    QVariantMap reply;
    const auto application = start(false, &reply);
    ASSERT_TRUE(application);
    ASSERT_EQ(reply.value(QStringLiteral("status")), QStringLiteral("OK"));
    ASSERT_TRUE(eventually([&] { return application->connected(); }, 45s))
        << application->output().join(QString()).toStdString();
    EXPECT_TRUE(ping(OpenVPNServerProcess::routedAddress()));

    application->channel->disconnect(); // as when the application is killed
    expectNothingLeft();
}

} // namespace
