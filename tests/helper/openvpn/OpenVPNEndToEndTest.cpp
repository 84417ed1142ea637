// The OpenVPN path end to end: the helper as a separate process in a client namespace starts
// Debian's openvpn through "startOpenVPN" against Debian's openvpn as the server in a second
// namespace, and a stand-in for the application drives the management channel over the real
// command channel.
#include "tests/helper/openvpn/OpenVPNEndToEndFixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using namespace openvpn_end_to_end;

TEST_F(OpenVPNEndToEndTest, WholeRoadFromHoldReleaseToDisconnectLeavesNothingBehind) {
    ASSERT_NO_FATAL_FAILURE(routeTheOutsideByDefault());
    std::shared_ptr<OpenVPNApplicationStandIn> application;
    ASSERT_NO_FATAL_FAILURE(startConnected(true, &application));
    EXPECT_EQ(connectionFolders().size(), 1);
    // Every query of the program reached the client and its answer reached the program.
    EXPECT_TRUE(relayed(*application, QStringLiteral("Connected to management interface.")));
    for (const QString& success : {QStringLiteral("m:SUCCESS: hold release succeeded"),
                                   QStringLiteral("m:SUCCESS: remote command succeeded"),
                                   QStringLiteral("m:SUCCESS: 'Auth' password entered"),
                                   QStringLiteral("m:SUCCESS: certificate command succeeded"),
                                   QStringLiteral("m:SUCCESS: pk-sign command succeeded")}) {
        EXPECT_TRUE(relayed(*application, success)) << success.toStdString();
    }

    // The program runs as the unprivileged account, in no other group, with no capability but
    // the one its tunnel needs (CAP_NET_ADMIN, bit 12).
    const QList<int> programs = openVPNProcessIds();
    ASSERT_EQ(programs.size(), 1);
    const QString uid = QString::number(m_rig->accountUserId());
    const QString gid = QString::number(m_rig->accountGroupId());
    EXPECT_EQ(statusField(programs.first(), QStringLiteral("Uid")),
              QStringList({uid, uid, uid, uid}).join(QLatin1Char(' ')));
    EXPECT_EQ(statusField(programs.first(), QStringLiteral("Gid")),
              QStringList({gid, gid, gid, gid}).join(QLatin1Char(' ')));
    EXPECT_EQ(statusField(programs.first(), QStringLiteral("Groups")), QString());
    for (const QString& set :
         {QStringLiteral("CapEff"), QStringLiteral("CapPrm"), QStringLiteral("CapBnd")}) {
        EXPECT_EQ(statusField(programs.first(), set), QStringLiteral("0000000000001000"))
            << set.toStdString();
    }

    // The tunnel is up with the address and the route the server pushed.
    const QString tunnel = tunnels();
    ASSERT_FALSE(tunnel.isEmpty());
    const QString device = tunnelDevice();
    EXPECT_TRUE(inClient({QStringLiteral("-o"), QStringLiteral("addr"), QStringLiteral("show"),
                          QStringLiteral("dev"), device})
                    .contains(QStringLiteral("inet 10.77.0.")));
    EXPECT_TRUE(routes().contains(OpenVPNServerProcess::pushedRoute() +
                                  QStringLiteral(" via 10.77.0.1 dev ") + device))
        << routes().toStdString();
    EXPECT_TRUE(ping(OpenVPNServerProcess::routedAddress()));
    EXPECT_TRUE(ping(OpenVPNServerProcess::tunnelAddress()));

    // DNS registered for the tunnel, and not taken back by the client, goes with the tunnel.
    ASSERT_NO_FATAL_FAILURE(useTheTunnel(*application, device));

    // The client ends the program through the management interface; nothing the tunnel carried
    // leaves in clear while it goes down (the program takes its routes away first).
    application->sendManagementString(QStringLiteral("signal SIGTERM\n"));
    ASSERT_TRUE(eventually([&] { return application->taskTerminated(); }, 30s));
    EXPECT_EQ(m_inClearAtTheEnd.load(), 0) << "packets meant for the tunnel left in clear";
    m_traffic.reset();
    EXPECT_TRUE(relayed(*application, QStringLiteral("m:SUCCESS: signal SIGTERM thrown")));
    EXPECT_TRUE(eventually([&] { return application->channelEnded(); }, 10s))
        << "the helper closes the channel of an ended task";
    expectNothingLeft();
}

// Someone deletes the tunnel's device while the program runs: the task ends at once, the host
// stops resolving through the tunnel's DNS server, and nothing the tunnel carried leaves by the
// host's other routes in clear meanwhile, though a default route would take it.
TEST_F(OpenVPNEndToEndTest, ADeletedDeviceEndsTheTaskAndNothingMeantForTheTunnelLeavesInClear) {
    ASSERT_NO_FATAL_FAILURE(routeTheOutsideByDefault());
    std::shared_ptr<OpenVPNApplicationStandIn> application;
    ASSERT_NO_FATAL_FAILURE(startConnected(false, &application));
    const QString device = tunnelDevice();
    ASSERT_NO_FATAL_FAILURE(useTheTunnel(*application, device));

    ASSERT_TRUE(inClient({QStringLiteral("link"), QStringLiteral("del"), device}).isEmpty());
    EXPECT_TRUE(eventually([&] { return readResolver() == m_resolverBefore; }, 2s))
        << "the resolver still names the tunnel's DNS server";
    EXPECT_TRUE(eventually([&] { return application->taskTerminated(); }, 10s));
    // Taken down and removed: the client hears of the first it noticed.
    EXPECT_TRUE(relayed(*application, QStringLiteral("The tunnel interface %1 was ").arg(device)))
        << application->output().join(QString()).toStdString();
    EXPECT_EQ(m_inClearAtTheEnd.load(), 0) << "packets meant for the tunnel left in clear";
    m_traffic.reset();
    expectNothingLeft();
}

// The program letting go of its device itself (a restart without persist-tun) is no loss: the
// task goes on with the program's next device. That one taken down by someone else ends it.
TEST_F(OpenVPNEndToEndTest, ARestartKeepsTheTaskAndADeviceTakenDownEndsIt) {
    std::shared_ptr<OpenVPNApplicationStandIn> application;
    ASSERT_NO_FATAL_FAILURE(startConnected(false, &application));
    // Counted on the management channel alone: the program's log repeats each state notice on
    // its standard output, which reaches the client by another way, at another time, and would
    // count a connection twice, the second time before the restart began.
    const QRegularExpression connected(QStringLiteral("^m:>STATE:[^\\n]*,CONNECTED,SUCCESS,"),
                                       QRegularExpression::MultilineOption);
    const auto connections = [&] {
        // A status text ends without a line feed: each piece of output starts a line.
        return application->output().join(QLatin1Char('\n')).count(connected);
    };
    const qsizetype before = connections();

    application->sendManagementString(QStringLiteral("signal SIGUSR1\n"));
    ASSERT_TRUE(eventually([&] { return connections() > before; }, 45s))
        << application->output().join(QString()).toStdString();
    EXPECT_FALSE(application->taskTerminated());
    EXPECT_TRUE(ping(OpenVPNServerProcess::routedAddress()));

    const QString device = tunnelDevice();
    ASSERT_TRUE(
        inClient({QStringLiteral("link"), QStringLiteral("set"), device, QStringLiteral("down")})
            .isEmpty());
    EXPECT_TRUE(eventually([&] { return application->taskTerminated(); }, 10s));
    EXPECT_TRUE(relayed(*application,
                        QStringLiteral("The tunnel interface %1 was taken down").arg(device)));
    expectNothingLeft();
}

TEST_F(OpenVPNEndToEndTest, ClientChannelThatGoesAwayTakesTheTaskWithIt) {
    std::shared_ptr<OpenVPNApplicationStandIn> application;
    ASSERT_NO_FATAL_FAILURE(startConnected(false, &application));
    EXPECT_TRUE(ping(OpenVPNServerProcess::routedAddress()));

    application->channel->disconnect(); // as when the application is killed
    expectNothingLeft();
}

TEST_F(OpenVPNEndToEndTest, AProgramLeftByAKilledHelperIsEndedAtTheNextStart) {
    std::shared_ptr<OpenVPNApplicationStandIn> application;
    ASSERT_NO_FATAL_FAILURE(startConnected(false, &application));

    m_rig->killHelper(); // as a crash would end it: nothing of its own clean-up runs
    ASSERT_EQ(openVPNProcesses(), 1) << "the program outlives the helper";
    ASSERT_FALSE(tunnels().isEmpty());

    ASSERT_TRUE(m_rig->restartHelper()) << m_rig->problem().toStdString();
    expectNothingLeft();
}

// Every connection's program runs as the one unprivileged account: a profile that moves the
// program into another connection's folder would reach that connection's files and socket.
TEST_F(OpenVPNEndToEndTest, AProfileThatMovesIntoAnotherConnectionsFolderCannotTouchIt) {
    std::shared_ptr<OpenVPNApplicationStandIn> first;
    ASSERT_NO_FATAL_FAILURE(startConnected(false, &first));
    ASSERT_EQ(connectionFolders().size(), 1);
    const QString folder = QDir(m_rig->temporaryFolder()).filePath(connectionFolders().first());
    const QString socket = folder + QStringLiteral("/manage.socket");
    const auto inode = [&socket] {
        struct stat status = {};
        return ::stat(QFile::encodeName(socket).constData(), &status) == 0 ? status.st_ino
                                                                           : ino_t{0};
    };
    const ino_t socketBefore = inode();
    ASSERT_NE(socketBefore, ino_t{0});
    // The second profile names no server that answers: it never reaches a tunnel of its own.
    const QString intruder =
        OpenVPNHelperRig::clientConfiguration(TestNamespacePair::serverAddress(), m_certificates,
                                              m_server->tlsCryptKey(), false)
            .replace(QStringLiteral(" 1194 udp"), QStringLiteral(" 1195 udp")) +
        QStringLiteral("cd %1\n").arg(folder);
    const auto toolsFile =
        QDir(m_rig->programFolder()).filePath(QStringLiteral("TolvaneTools.plist"));

    const struct {
        const char* name;
        bool allowUnsafeCommands;
    } rows[] = {{"refused by the scan", false},
                {"allowed by the administrator, kept to its own folder", true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        QFile tools(toolsFile);
        ASSERT_TRUE(tools.open(QIODevice::WriteOnly | QIODevice::Truncate));
        tools.write(
            QByteArrayLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                              "<plist version=\"1.0\"><dict><key>AllowUnsafeCommands</key>") +
            (row.allowUnsafeCommands ? "<true/>" : "<false/>") +
            QByteArrayLiteral("</dict></plist>\n"));
        tools.close();

        QVariantMap second;
        const auto application = start(intruder, &second);
        ASSERT_TRUE(application);
        if (second.value(QStringLiteral("status")) == QStringLiteral("OK")) {
            // Started: give the program the time to set up its management socket, wherever.
            eventually(
                [&] {
                    return inode() != socketBefore ||
                           relayed(*application,
                                   QStringLiteral("Connected to management interface.")) ||
                           application->taskTerminated();
                },
                20s);
        }
        if (row.allowUnsafeCommands) {
            EXPECT_EQ(second.value(QStringLiteral("status")), QStringLiteral("OK"));
            EXPECT_TRUE(relayed(*application, QStringLiteral("Connected to management interface.")))
                << "its socket is in its own folder, where the helper looks for it";
        } else {
            EXPECT_EQ(second.value(QStringLiteral("output")).toStringList(),
                      QStringList{QStringLiteral(
                          "The configuration file contains an unsafe command (cd).")});
        }
        EXPECT_EQ(inode(), socketBefore) << "the running connection's socket was replaced";
        if (second.value(QStringLiteral("status")) == QStringLiteral("OK")) {
            application->channel->disconnect();
            EXPECT_TRUE(eventually([&] { return connectionFolders().size() == 1; }, 30s));
        }
    }
    EXPECT_TRUE(ping(OpenVPNServerProcess::routedAddress())) << "the first connection still works";
    first->sendManagementString(QStringLiteral("signal SIGTERM\n"));
    ASSERT_TRUE(eventually([&] { return first->taskTerminated(); }, 30s));
    expectNothingLeft();
}

// Configurations whose unsafe lines hide from a scan that reads the text otherwise than OpenVPN
// does: each loads a plug-in of the client's choice when OpenVPN runs it.
TEST_F(OpenVPNEndToEndTest, ConfigurationsThatHideAPlugInAreRefusedAndNothingRuns) {
    QTemporaryDir markers;
    ASSERT_TRUE(markers.isValid());
    ::chmod(QFile::encodeName(markers.path()).constData(), 0777);
    QFile caFile(m_certificates.caCertificate());
    ASSERT_TRUE(caFile.open(QIODevice::ReadOnly));
    const QString ca = QString::fromUtf8(caFile.readAll()).trimmed();
    const QString options = QStringLiteral("client\ndev tun\nremote %1 1194 udp\nnobind\n"
                                           "auth-user-pass\npull\nremote-cert-tls server\n")
                                .arg(TestNamespacePair::serverAddress());
    const QString rest =
        OpenVPNHelperRig::clientConfiguration(TestNamespacePair::serverAddress(), m_certificates,
                                              m_server->tlsCryptKey(), true)
            .section(QStringLiteral("</ca>\n"), 1);
    const auto plugin = [&](const QString& marker) {
        return QStringLiteral("plugin %1 %2\n")
            .arg(QStringLiteral(PATHMOOR_OPENVPN_MARKER_PLUGIN), markers.filePath(marker));
    };
    const struct {
        const char* name;
        QString configuration;
    } rows[] = {
        // OpenVPN reads a block line in pieces of 255 bytes: the rest of this one ends the block.
        {"long block line", options + QStringLiteral("<ca>\n") + ca + QLatin1Char('\n') +
                                QString(255, QLatin1Char('y')) + QStringLiteral("</ca>\n") +
                                plugin(QStringLiteral("long-block-line")) +
                                QStringLiteral("<ca>\n") + ca + QStringLiteral("\n</ca>\n") + rest},
        // "<foo>" opens an inline file for OpenVPN that swallows the start of the block after it.
        {"unknown tag", options +
                            QStringLiteral("ignore-unknown-option foo\n<foo>\n<ca>\n"
                                           "</foo>\n") +
                            plugin(QStringLiteral("unknown-tag")) + QStringLiteral("<ca>\n") + ca +
                            QStringLiteral("\n</ca>\n") + rest},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const QString marker = markers.filePath(
            QString::fromLatin1(row.name).replace(QLatin1Char(' '), QLatin1Char('-')));
        QVariantMap reply;
        const auto application = start(row.configuration, &reply);
        ASSERT_TRUE(application);
        if (reply.value(QStringLiteral("status")) == QStringLiteral("OK")) {
            // Started after all: give the program the time to load what it was given.
            eventually([&] { return QFileInfo::exists(marker); }, 20s);
            application->sendManagementString(QStringLiteral("signal SIGTERM\n"));
            eventually([&] { return application->taskTerminated(); }, 30s);
        }
        EXPECT_EQ(reply.value(QStringLiteral("status")), QStringLiteral("ERROR"));
        EXPECT_TRUE(reply.value(QStringLiteral("output"))
                        .toStringList()
                        .join(QString())
                        .startsWith(QStringLiteral("The configuration file contains an unsafe "
                                                   "command (")))
            << reply.value(QStringLiteral("output")).toStringList().join(QString()).toStdString();
        QFile written(marker);
        EXPECT_FALSE(written.exists())
            << "the plug-in ran: "
            << (written.open(QIODevice::ReadOnly) ? written.readAll().toStdString() : "");
        EXPECT_TRUE(connectionFolders().isEmpty());
    }
}

} // namespace
