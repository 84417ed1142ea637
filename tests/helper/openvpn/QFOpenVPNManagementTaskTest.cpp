#include "helper/openvpn/QFOpenVPNManagementTask.h"

#include "tests/helper/tasks/TaskRecorder.h"
#include "tests/support/Eventually.h"
#include "tests/support/system/files/TemporaryRoot.h"

#include "framework/core/QFPaths.h"
#include "framework/core/addresses/QFIPAddress.h"
#include "framework/host/QFRoutingTable.h"
#include "framework/platform/netlink/QFKernelRoutes.h"
#include "framework/platform/netlink/QFLinkTable.h"
#include "framework/platform/netlink/QFNetworkTools.h"
#include "framework/platform/netlink/QFTunDevice.h"
#include "framework/platform/process/QFToolArguments.h"
#include "helper/system/changes/QFBlackholeTwins.h"
#include "helper/system/changes/QFHelperChangeRecord.h"
#include "tests/support/TestText.h"
#include "tests/support/net/NetworkNamespace.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

using namespace std::chrono_literals;

namespace {

const QString kEnd = TaskRecorder::end();

/// The change record's lists, one per line, sorted.
std::string recorded() {
    QStringList lines;
    for (const QStringList& arguments : QFHelperChangeRecord::routes()) {
        lines.append(arguments.join(QLatin1Char(' ')));
    }
    lines.sort();
    return lines.join(QLatin1Char('\n')).toStdString();
}

/// The calling thread's routes of `family` in the main table as "network [via gateway] dev name"
/// or "network blackhole", sorted, joined by "|".
std::string routesIn(int family) {
    QStringList lines;
    const auto routes = QFKernelRoutes::dump(family);
    EXPECT_TRUE(routes.ok());
    for (const QFKernelRoute& route : routes.ok() ? routes.value() : QList<QFKernelRoute>()) {
        QString line = QStringLiteral("%1/%2")
                           .arg(QFIPAddress::addressTextWithBytes(route.destination))
                           .arg(route.prefixLength);
        if (route.blackhole) {
            line += QStringLiteral(" blackhole");
        } else {
            if (!route.gateway.isEmpty()) {
                line += QStringLiteral(" via ") + QFIPAddress::addressTextWithBytes(route.gateway);
            }
            line += QStringLiteral(" dev ") + QFLinkTable::nameOfIndex(route.interfaceIndex);
        }
        if (!route.cloned && !route.interfaceScoped) {
            lines.append(line);
        }
    }
    lines.sort();
    return lines.join(QLatin1Char('|')).toStdString();
}

/// The host's own way out, utun20 with a gateway at 198.18.5.1, open while the result lives;
/// none when it cannot be made.
std::optional<QFTunDevice::Device> openOutsideLink() {
    QFResult<QFTunDevice::Device> outside = QFTunDevice::open(QFTunDevice::Kind::Utun, 20);
    if (!outside.ok() ||
        QFNetworkTools::instance()->ifconfig(
            {s("utun20"), s("198.18.5.2"), s("netmask"), s("255.255.255.0"), s("up")}) != 0) {
        return std::nullopt;
    }
    return std::move(outside).value();
}

/// The test peer as the OpenVPN program, following a script, in a folder of its own.
class ManagementFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_folder.isValid());
        m_socketPath = m_folder.filePath(QStringLiteral("manage.socket"));
        m_reportPath = m_folder.filePath(QStringLiteral("report.txt"));
    }

    void TearDown() override {
        if (m_task) {
            m_task->terminateTaskWithTimeout(1);
            EXPECT_TRUE(eventually([&] { return m_recorder->ends() >= 1; }, 10s));
            EXPECT_EQ(m_recorder->ends(), 1) << "the end is reported exactly once";
        }
    }

    std::shared_ptr<QFOpenVPNManagementTask> start(const QStringList& script,
                                                   const QString& program = QString()) {
        QFile file(m_folder.filePath(QStringLiteral("script.txt")));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(script.join(QLatin1Char('\n')).toUtf8() + '\n');
        file.close();
        const QStringList arguments = program.isEmpty()
                                          ? QStringList{QStringLiteral("--management"),
                                                        m_socketPath,
                                                        QStringLiteral("unix"),
                                                        QStringLiteral("--script"),
                                                        file.fileName(),
                                                        QStringLiteral("--report"),
                                                        m_reportPath}
                                          : QStringList{QStringLiteral("30")};
        m_task = QFOpenVPNManagementTask::create(
            program.isEmpty() ? QStringLiteral(PATHMOOR_MANAGEMENT_PEER) : program, arguments,
            std::nullopt, m_folder.path(), m_socketPath);
        m_task->setDelegate(m_recorder);
        m_task->setTerminationTiming({1s, 100ms});
        return m_task;
    }

    QStringList report() const {
        QFile file(m_reportPath);
        if (!file.open(QIODevice::ReadOnly)) {
            return {};
        }
        QStringList lines;
        for (const QString& line :
             QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            if (!line.startsWith(QStringLiteral("argv ")) &&
                !line.startsWith(QStringLiteral("cwd "))) {
                lines.append(line); // what the peer says about its start is not the conversation
            }
        }
        return lines;
    }

    bool reported(const QString& line) const {
        return eventually([&] { return report().contains(line); }, 10s);
    }

    TemporaryRoot m_root; ///< no secure settings but the test's own
    QTemporaryDir m_folder;
    QString m_socketPath;
    QString m_reportPath;
    std::shared_ptr<TaskRecorder> m_recorder = std::make_shared<TaskRecorder>();
    std::shared_ptr<QFOpenVPNManagementTask> m_task;
};

/// The same in a network namespace of the test's own, where `body` runs; with `outsideLink`, the
/// host's way out (`openOutsideLink`) is there first.
class ManagementNamespaceFixture : public ManagementFixture {
protected:
    void SetUp() override {
        if (!canUseNetworkNamespaces()) {
            GTEST_SKIP() << "needs root and /dev/net/tun";
        }
        ManagementFixture::SetUp();
    }

    static void inNamespace(bool outsideLink, const std::function<void()>& body) {
        runInNetworkNamespace([&] {
            std::optional<QFTunDevice::Device> outside;
            if (outsideLink) {
                outside = openOutsideLink();
                ASSERT_TRUE(outside.has_value());
            }
            body();
        });
    }
};

TEST_F(ManagementFixture, RelaysLinesAndOutputInOrderAndWritesWhatTheClientSends) {
    start({QStringLiteral("say hello from standard output"),
           QStringLiteral("send >INFO:OpenVPN Management Interface Version 5"),
           QStringLiteral("send >HOLD:Waiting for hold release:0"), QStringLiteral("hold"),
           // ">LOG:bad " then two bytes that are not UTF-8, a zero byte, and more text
           QStringLiteral("sendraw 3e4c4f473a62616420fffe00787a0a"),
           QStringLiteral("send >STATE:1,CONNECTED"), QStringLiteral("exit 0")})
        ->startTask();
    ASSERT_TRUE(eventually(
        [&] { return m_recorder->heard(QStringLiteral("m:>HOLD:Waiting for hold release:0\n")); },
        10s));
    EXPECT_TRUE(m_task->writeManagementString(QStringLiteral("hold release\n")));
    EXPECT_TRUE(reported(QStringLiteral("line hold release")));
    ASSERT_TRUE(eventually([&] { return m_recorder->ends() == 1; }, 10s));

    const QStringList events = m_recorder->events();
    EXPECT_EQ(events.first(), QStringLiteral("Connecting to management interface..."));
    EXPECT_TRUE(events.contains(QStringLiteral("Connected to management interface.")));
    EXPECT_TRUE(events.contains(QStringLiteral("hello from standard output\n")));
    EXPECT_TRUE(
        events.contains(QStringLiteral("m:>INFO:OpenVPN Management Interface Version 5\n")));
    const QString replaced = QStringLiteral("m:>LOG:bad ") + QChar(QChar::ReplacementCharacter) +
                             QChar(QChar::ReplacementCharacter) +
                             QChar(QChar::ReplacementCharacter) + QStringLiteral("xz\n");
    EXPECT_TRUE(events.contains(replaced)) << "a line that is not UTF-8 is relayed, not fatal";
    EXPECT_TRUE(events.contains(QStringLiteral("m:>STATE:1,CONNECTED\n")))
        << "the reader goes on after a bad line";
    EXPECT_EQ(events.last(), kEnd);
    EXPECT_LT(events.indexOf(QStringLiteral("m:>INFO:OpenVPN Management Interface Version 5\n")),
              events.indexOf(QStringLiteral("m:>STATE:1,CONNECTED\n")));
}

TEST_F(ManagementFixture, AnswersThePrivateNotificationsItCanAndRefusesTheRest) {
    start({QStringLiteral("send >OPENSF:"), QStringLiteral("expect"),
           QStringLiteral("send >OPENTUN:tun"), QStringLiteral("expect"),
           QStringLiteral("send >CLOSESF:"), QStringLiteral("expect"),
           QStringLiteral("send >CLOSETUN:"), QStringLiteral("expect"),
           QStringLiteral("send >EXECUTE:/bin/sh -c 'echo owned'"), QStringLiteral("expect"),
           QStringLiteral("send >EXECUTE:"), QStringLiteral("expect"), QStringLiteral("exit 0")})
        ->startTask();
    EXPECT_TRUE(reported(QStringLiteral("exit")));
    ASSERT_TRUE(eventually([&] { return m_recorder->ends() == 1; }, 10s));
    EXPECT_EQ(report().join(QLatin1Char('|')).toStdString(),
              (QStringList{QStringLiteral("connected"),
                           QStringLiteral("line control-response \"\" fd=none if="), // no device
                           QStringLiteral("line control-response \"\" fd=none if="), // tun
                           QStringLiteral("line control-response 0 fd=none if="),
                           QStringLiteral("line control-response 0 fd=none if="),
                           QStringLiteral("line control-response -1 fd=none if="),
                           QStringLiteral("line control-response -1 fd=none if="),
                           QStringLiteral("exit")})
                  .join(QLatin1Char('|'))
                  .toStdString());
    const QStringList events = m_recorder->events();
    EXPECT_FALSE(events.contains(QStringLiteral("m:>OPENTUN:tun\n"))) << "consumed";
    EXPECT_TRUE(events.contains(QStringLiteral("m:>OPENSF:\n"))) << "also relayed";
    EXPECT_TRUE(events.contains(QStringLiteral("m:>CLOSESF:\n")));
    EXPECT_TRUE(events.contains(QStringLiteral("m:>CLOSETUN:\n")));
    EXPECT_TRUE(events.contains(QStringLiteral("Unsafe command blocked: /bin/sh")));
    EXPECT_FALSE(events.contains(QStringLiteral("m:>EXECUTE:/bin/sh -c 'echo owned'\n")));
}

TEST_F(ManagementFixture, OpensATunnelDeviceAndPassesItsDescriptorAndASocketFilter) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root for TUN devices";
    }
    start({QStringLiteral("send >OPENTUN:utun"), QStringLiteral("expect"),
           QStringLiteral("send >OPENSF:"), QStringLiteral("expect"),
           QStringLiteral("send >CLOSESF:"), QStringLiteral("expect"), QStringLiteral("wait")})
        ->startTask();
    ASSERT_TRUE(eventually([&] { return report().size() >= 4; }, 10s));
    const QStringList lines = report();
    const QRegularExpressionMatch tun =
        QRegularExpression(QStringLiteral("^line control-response (\\S+) fd=tun if=(\\S+)$"))
            .match(lines.at(1));
    ASSERT_TRUE(tun.hasMatch()) << lines.at(1).toStdString();
    EXPECT_EQ(tun.captured(1), tun.captured(2)) << "the name answered is the device passed";
    const QString name = tun.captured(1);
    EXPECT_NE(if_nametoindex(name.toLocal8Bit().constData()), 0u);
    EXPECT_EQ(lines.at(2), QStringLiteral("line control-response \"1\" fd=socket-dgram if="));
    EXPECT_EQ(lines.at(3), QStringLiteral("line control-response 0 fd=none if="));

    m_task->terminateTaskWithTimeout(1);
    ASSERT_TRUE(eventually([&] { return m_recorder->ends() == 1; }, 10s));
    EXPECT_TRUE(eventually([&] { return if_nametoindex(name.toLocal8Bit().constData()) == 0; }))
        << "the device goes with the program";
}

TEST_F(ManagementFixture, RunsOnlyScriptsThatResolveIntoTheScriptsFolderWithACleanEnvironment) {
    const QString settings = QFPaths::path(QFPaths::Key::SecureGlobalSettingsFile);
    QDir().mkpath(QFileInfo(settings).absolutePath());
    QFile plist(settings);
    ASSERT_TRUE(plist.open(QIODevice::WriteOnly));
    plist.write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                "<key>AllowOpenVPNScripts</key><true/></dict></plist>\n");
    plist.close();
    const QString scripts = m_folder.filePath(QStringLiteral("scripts"));
    const QString sibling = m_folder.filePath(QStringLiteral("scriptsX"));
    QDir().mkpath(scripts);
    QDir().mkpath(sibling);
    const QString environmentFile = m_folder.filePath(QStringLiteral("environment.txt"));
    for (const QString& folder : {scripts, sibling, m_folder.path()}) {
        QFile script(folder + QStringLiteral("/record.sh"));
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write(QStringLiteral("#!/bin/sh\n/usr/bin/env > '%1'\nexit 7\n")
                         .arg(environmentFile)
                         .toUtf8());
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    ASSERT_TRUE(QFile::link(m_folder.filePath(QStringLiteral("record.sh")),
                            scripts + QStringLiteral("/link.sh")));

    start({QStringLiteral("send EXECUTE-ENV:A=1"), QStringLiteral("send EXECUTE-ENV:B=2"),
           QStringLiteral("send EXECUTE-ENV:LD_PRELOAD=/tmp/evil.so"),
           QStringLiteral("send EXECUTE-ENV:PATH=/tmp/evil"),
           QStringLiteral("send >EXECUTE:") + scripts + QStringLiteral("/record.sh"),
           QStringLiteral("expect"),
           QStringLiteral("send >EXECUTE:") + scripts + QStringLiteral("/../record.sh"),
           QStringLiteral("expect"),
           QStringLiteral("send >EXECUTE:") + scripts + QStringLiteral("/link.sh"),
           QStringLiteral("expect"),
           QStringLiteral("send >EXECUTE:") + sibling + QStringLiteral("/record.sh"),
           QStringLiteral("expect"), QStringLiteral("exit 0")});
    m_task->setScriptsFolder(scripts);
    m_task->startTask();
    ASSERT_TRUE(reported(QStringLiteral("exit")));
    EXPECT_EQ(report().mid(1, 4),
              (QStringList{QStringLiteral("line control-response 7 fd=none if="),
                           QStringLiteral("line control-response -1 fd=none if="),
                           QStringLiteral("line control-response -1 fd=none if="),
                           QStringLiteral("line control-response -1 fd=none if=")}));
    QFile recorded(environmentFile);
    ASSERT_TRUE(recorded.open(QIODevice::ReadOnly));
    const QStringList environment =
        QString::fromUtf8(recorded.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    EXPECT_TRUE(environment.contains(QStringLiteral("A=1")));
    EXPECT_TRUE(environment.contains(QStringLiteral("B=2")));
    EXPECT_FALSE(environment.filter(QStringLiteral("LD_PRELOAD")).size() > 0);
    EXPECT_FALSE(environment.contains(QStringLiteral("PATH=/tmp/evil")));
    EXPECT_EQ(
        environment.filter(QRegularExpression(QStringLiteral("^PATH=/usr/local/sbin:"))).size(), 1);
    // Task output reaches the delegate on the task's own queue, after the peer has reported.
    EXPECT_TRUE(eventually([&] {
        return m_recorder->heard(QStringLiteral("Unsafe command blocked: ") + sibling +
                                 QStringLiteral("/record.sh"));
    }));
}

TEST_F(ManagementFixture, StatusTextsEndWithoutLineFeedAndDeviceNotesAreRelayedLikeLines) {
    start({QStringLiteral("send >OPENTUN:tap"), QStringLiteral("expect"), QStringLiteral("exit 0")})
        ->startTask();
    ASSERT_TRUE(eventually([&] { return m_recorder->ends() == 1; }, 10s));
    const QStringList events = m_recorder->events();
    EXPECT_TRUE(
        events.contains(QStringLiteral("m:HELPERLOG:Opening Virtual Ethernet Adapter...\n")))
        << events.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(events.first(), QStringLiteral("Connecting to management interface..."));
    EXPECT_TRUE(events.contains(QStringLiteral("Connected to management interface.")));
}

TEST_F(ManagementFixture, AProgramThatClosesItsManagementSocketIsTerminated) {
    start({QStringLiteral("close"), QStringLiteral("wait")})->startTask();
    ASSERT_TRUE(eventually([&] { return m_recorder->ends() == 1; }, 10s));
    EXPECT_EQ(m_task->terminationStatus(), SIGTERM);
    EXPECT_TRUE(report().contains(QStringLiteral("closed")));
}

TEST_F(ManagementFixture, NoManagementConnectionEndsTheProgramBeforeTheEndIsReported) {
    const auto task = start({}, QStringLiteral("/bin/sleep"));
    task->setConnectTiming({5, 20ms});
    task->startTask();
    ASSERT_TRUE(eventually([&] { return m_recorder->ends() == 1; }, 10s));
    EXPECT_TRUE(m_recorder->heard(QStringLiteral("The OpenVPN subsystem could not be started.")));
    EXPECT_TRUE(task->terminated());
    EXPECT_EQ(task->terminationStatus(), SIGTERM) << "the program did not outlive its task";
}

TEST_F(ManagementFixture, AProgramThatEndsBeforeTheConnectionIsReportedOnce) {
    const auto task = start({}, QStringLiteral("/bin/true"));
    task->startTask();
    ASSERT_TRUE(eventually([&] { return m_recorder->ends() == 1; }, 10s));
    EXPECT_TRUE(m_recorder->heard(QStringLiteral("The OpenVPN subsystem could not be started.")));
}

// The route and interface commands the program asks for (">EXECUTE:/sbin/route", "/sbin/ifconfig")
// are the other system's argument lists: the helper performs them over netlink, in its own network
// namespace, and answers each with its status once done. A route that would outlive the helper
// (through another interface, or bound to no device) is on the change record, and a delete takes
// it off; a route through the task's own device goes with the device and is not recorded. What a
// helper that died left behind, the clean-up run takes away.
TEST_F(ManagementNamespaceFixture,
       RouteAndInterfaceCommandsAreMadeHereAndWhatOutlivesTheHelperIsRecorded) {
    inNamespace(true, [&] {
        const auto tools = QFNetworkTools::instance();
        const QString server = s("/sbin/route add -net 198.51.100.7 198.18.5.1 255.255.255.255");
        const QString blackhole = s("/sbin/route add -net 203.0.113.0/24 -blackhole");
        // Added in one spelling and deleted in another.
        const QString outsideNetwork =
            s("/sbin/route add -net 192.0.2.0 -interface utun20 -netmask 255.255.255.0");
        // The host's own route: the program's add fails and must not make it the helper's.
        const QString hostsOwn = s("/sbin/route add -net 198.18.5.0/24 -interface utun20");
        start({s("send >OPENTUN:utun"), s("expect"),
               s("send >EXECUTE:/sbin/ifconfig utun10 10.8.0.6 10.8.0.5 mtu 1400 netmask "
                 "255.255.255.255 up"),
               s("expect"), s("send >EXECUTE:") + server, s("expect"),
               s("send >EXECUTE:/sbin/route add -net 10.9.0.0 10.8.0.5 255.255.255.0"), s("expect"),
               s("send >EXECUTE:") + blackhole, s("expect"), s("send >EXECUTE:") + outsideNetwork,
               s("expect"),
               s("send >EXECUTE:/sbin/route delete -net 192.0.2.0/24 -interface utun20"),
               s("expect"), s("send >EXECUTE:") + hostsOwn, s("expect"), s("wait")})
            ->startTask();
        ASSERT_TRUE(eventually([&] { return report().size() >= 9; }, 10s))
            << report().join(QLatin1Char('|')).toStdString();
        EXPECT_EQ(report().mid(2, 7).join(QLatin1Char('|')).toStdString(),
                  (QStringList(6, s("line control-response 0 fd=none if=")) +
                   QStringList{s("line control-response 1 fd=none if=")})
                      .join(QLatin1Char('|'))
                      .toStdString());
        const auto device = tools->interfaceData(s("utun10"));
        ASSERT_TRUE(device.has_value());
        EXPECT_EQ(device->link.mtu, 1400u);
        EXPECT_TRUE(device->link.up);
        // The device watch twins the routes through the task's device, and records the twins.
        const auto twin = [](const char* network) {
            return s("-n delete -inet -net %1 -blackhole -metric %2")
                .arg(s(network))
                .arg(QFBlackholeTwins::metricForInterface(QFLinkTable::indexOfName(s("utun10"))));
        };
        const std::string running = "10.8.0.5/32 blackhole|10.8.0.5/32 dev utun10|"
                                    "10.9.0.0/24 blackhole|10.9.0.0/24 via 10.8.0.5 dev utun10|"
                                    "198.18.5.0/24 dev utun20|"
                                    "198.51.100.7/32 via 198.18.5.1 dev utun20|"
                                    "203.0.113.0/24 blackhole";
        EXPECT_TRUE(eventually([&] { return routesIn(AF_INET) == running; })) << routesIn(AF_INET);
        // Each route that outlives the helper is on record as the delete that undoes it.
        EXPECT_EQ(recorded(), (QStringList{twin("10.8.0.5/32"), twin("10.9.0.0/24"),
                                           s("delete -net 198.51.100.7 198.18.5.1 255.255.255.255"),
                                           s("delete -net 203.0.113.0/24 -blackhole")})
                                  .join(QLatin1Char('\n'))
                                  .toStdString());

        // The helper is gone: its clean-up takes away what is on record, and the routes through
        // the task's device go with the device when the program ends.
        QProcess cleanUp;
        cleanUp.setProcessChannelMode(QProcess::ForwardedChannels);
        cleanUp.start(s(PATHMOOR_HELPER_PROGRAM), {s("--clean-up")});
        ASSERT_TRUE(cleanUp.waitForFinished(20'000));
        EXPECT_EQ(cleanUp.exitCode(), 0);
        EXPECT_EQ(routesIn(AF_INET), "10.8.0.5/32 dev utun10|10.9.0.0/24 via 10.8.0.5 dev utun10|"
                                     "198.18.5.0/24 dev utun20");
        EXPECT_EQ(recorded(), "");
        m_task->terminateTaskWithTimeout(1);
        ASSERT_TRUE(eventually([&] { return m_recorder->ends() == 1; }, 10s));
        EXPECT_TRUE(
            eventually([&] { return routesIn(AF_INET) == "198.18.5.0/24 dev utun20"; }, 10s))
            << routesIn(AF_INET);
    });
}

// A program that ends without deleting what it added outside its device (killed, or crashed) leaves
// nothing behind either: the task takes away its own routes that are still on record, and leaves
// alone those the program deleted itself and the host's.
TEST_F(ManagementNamespaceFixture, RoutesOutsideItsDeviceGoWithTheTask) {
    inNamespace(true, [&] {
        // Another's route the program's add does not make its own: it must stay.
        ASSERT_EQ(QFRoutingTable::runTask(
                      s("/sbin/route"), {s("add"), s("-net"), s("192.0.2.0/24"), s("-blackhole")}),
                  0);
        start({s("send >OPENTUN:utun"), s("expect"),
               s("send >EXECUTE:/sbin/route add -net 198.51.100.7 198.18.5.1 255.255.255.255"),
               s("expect"), s("send >EXECUTE:/sbin/route add -net 203.0.113.0/24 -blackhole"),
               s("expect"), s("send >EXECUTE:/sbin/route add -net 198.51.100.9/32 198.18.5.1"),
               s("expect"), s("send >EXECUTE:/sbin/route delete -host 198.51.100.9 198.18.5.1"),
               s("expect"), s("send >EXECUTE:/sbin/route add -net 192.0.2.0/24 -blackhole"),
               s("expect"), s("wait")})
            ->startTask();
        ASSERT_TRUE(eventually([&] { return report().size() >= 7; }, 10s))
            << report().join(QLatin1Char('|')).toStdString();
        EXPECT_EQ(routesIn(AF_INET), "192.0.2.0/24 blackhole|198.18.5.0/24 dev utun20|"
                                     "198.51.100.7/32 via 198.18.5.1 dev utun20|"
                                     "203.0.113.0/24 blackhole");

        m_task->terminateTaskWithTimeout(1);
        ASSERT_TRUE(eventually([&] { return m_recorder->ends() == 1; }, 10s));
        EXPECT_TRUE(eventually(
            [&] { return routesIn(AF_INET) == "192.0.2.0/24 blackhole|198.18.5.0/24 dev utun20"; },
            10s))
            << routesIn(AF_INET);
        EXPECT_EQ(recorded(), "");
    });
}

// The program's route and interface commands act on its own device and routes alone: each of
// these on the host's own, or on another connection's device, is refused with a non-zero answer
// and changes nothing, and a host route the program asked to delete and then adds again is still
// the host's when the task ends. They are judged on what is the task's own, not on the routes of
// the moment, which the program bends itself: a route to the host's gateway through its own
// device (allowed) makes neither the host's routes through that gateway its own, nor another
// connection's route through a gateway its device reaches too.
TEST_F(ManagementNamespaceFixture, CommandsOnWhatIsNotTheTasksAreRefused) {
    inNamespace(true, [&] {
        const QString tool = s("/sbin/route");
        ASSERT_EQ(QFRoutingTable::runTask(tool, {s("add"), s("default"), s("198.18.5.1")}), 0);
        ASSERT_EQ(QFRoutingTable::runTask(
                      tool, {s("add"), s("-net"), s("198.51.100.0/24"), s("198.18.5.1")}),
                  0);
        // Another connection's device, and its route through a gateway that the task's device
        // reaches as its peer.
        QFResult<QFTunDevice::Device> another = QFTunDevice::open(QFTunDevice::Kind::Utun, 30);
        ASSERT_TRUE(another.ok());
        ASSERT_EQ(QFNetworkTools::instance()->ifconfig(
                      {s("utun30"), s("10.8.0.9"), s("netmask"), s("255.255.255.0"), s("up")}),
                  0);
        ASSERT_EQ(
            QFRoutingTable::runTask(tool, {s("add"), s("-net"), s("10.9.0.0/24"), s("10.8.0.5")}),
            0);
        const std::string hostRoutes = routesIn(AF_INET);
        const auto link = QFNetworkTools::instance()->interfaceData(s("utun20"));
        ASSERT_TRUE(link.has_value());
        const QStringList allowed = {
            s("/sbin/ifconfig utun10 10.8.0.6 10.8.0.5 mtu 1400 netmask 255.255.255.255 up"),
            s("/sbin/route add -host 198.18.5.1 -interface utun10"),
        };
        const QStringList requests = {
            s("/sbin/route delete default 198.18.5.1"),
            s("/sbin/route delete -net 0.0.0.0 198.18.5.1 0.0.0.0"),
            s("/sbin/route delete -net 198.51.100.0/24 198.18.5.1"),
            s("/sbin/route delete -net 198.51.100.0/24"),
            s("/sbin/route delete -net 198.18.5.0/24 -interface utun20"),
            s("/sbin/ifconfig utun20 mtu 576"),
            s("/sbin/ifconfig utun20 down"),
            s("/sbin/ifconfig utun20 198.18.5.9 netmask 255.255.255.0"),
            s("/sbin/ifconfig utun20 inet 198.18.5.2 delete"),
            // Deleted (refused) and added again: the add finds the host's route in place.
            s("/sbin/route add -net 198.51.100.0/24 198.18.5.1"),
            // Another connection's.
            s("/sbin/route delete -net 10.9.0.0/24 10.8.0.5"),
            s("/sbin/route delete -net 10.9.0.0/24 -interface utun30"),
            s("/sbin/ifconfig utun30 down"),
        };
        QStringList script{s("send >OPENTUN:utun"), s("expect")};
        for (const QString& request : allowed + requests) {
            script << s("send >EXECUTE:") + request << s("expect");
        }
        start(script + QStringList{s("wait")})->startTask();
        const qsizetype answered = 2 + allowed.size() + requests.size();
        ASSERT_TRUE(eventually([&] { return report().size() >= answered; }, 10s))
            << report().join(QLatin1Char('|')).toStdString();
        const QStringList answers = report().mid(2);
        for (qsizetype row = 0; row < answers.size(); ++row) {
            const bool allow = row < allowed.size();
            EXPECT_EQ(answers.value(row) == s("line control-response 0 fd=none if="), allow)
                << (allowed + requests).at(row).toStdString();
        }
        // The host's routes and the other connection's, beside the task's own through its device
        // and their blackhole twins.
        const auto notTheTasks = [] {
            QStringList kept;
            for (const QString& line : QString::fromStdString(routesIn(AF_INET))
                                           .split(QLatin1Char('|'), Qt::SkipEmptyParts)) {
                if (!line.endsWith(s(" dev utun10")) && !line.endsWith(s(" blackhole"))) {
                    kept.append(line);
                }
            }
            return kept.join(QLatin1Char('|')).toStdString();
        };
        EXPECT_EQ(notTheTasks(), hostRoutes);
        const auto after = QFNetworkTools::instance()->interfaceData(s("utun20"));
        ASSERT_TRUE(after.has_value());
        EXPECT_EQ(after->link.mtu, link->link.mtu);
        EXPECT_TRUE(after->link.up);
        const auto theOthers = QFNetworkTools::instance()->interfaceData(s("utun30"));
        ASSERT_TRUE(theOthers.has_value());
        EXPECT_TRUE(theOthers->link.up);

        m_task->terminateTaskWithTimeout(1);
        ASSERT_TRUE(eventually([&] { return m_recorder->ends() == 1; }, 10s));
        EXPECT_TRUE(eventually([&] { return routesIn(AF_INET) == hostRoutes; }, 10s))
            << routesIn(AF_INET);
        EXPECT_EQ(recorded(), "");
    });
}

// Two tasks' programs and one route outside their devices: the route is the task's whose program
// added it last, and stays on the change record (so a helper killed meanwhile still has it taken
// away) until that task ends.
struct TwoProgramsCase {
    const char* label;
    bool outsideLink;
    std::vector<const char*> firstCommands; ///< the first program's `route` arguments, in order
    std::vector<const char*> secondCommands;
    const char* afterFirstEnds; ///< the routes, as `routesIn` gives them
    const char* recordedAfterFirstEnds;
    const char* afterBothEnd;
};

class TwoProgramsOneRouteTest : public ManagementNamespaceFixture,
                                public ::testing::WithParamInterface<TwoProgramsCase> {};

TEST_P(TwoProgramsOneRouteTest, TheRouteGoesWithTheLastTaskThatAddedIt) {
    const TwoProgramsCase& c = GetParam();
    inNamespace(c.outsideLink, [&] {
        const QString tool = s("/sbin/route");
        QFOpenVPNToolCommands first;
        QFOpenVPNToolCommands second;
        for (const char* command : c.firstCommands) {
            ASSERT_EQ(first.perform(tool, words(command), QString()), 0) << command;
        }
        for (const char* command : c.secondCommands) {
            ASSERT_EQ(second.perform(tool, words(command), QString()), 0) << command;
        }
        first.removeOutsideRoutes();
        EXPECT_EQ(routesIn(AF_INET), c.afterFirstEnds);
        EXPECT_EQ(recorded(), c.recordedAfterFirstEnds);
        second.removeOutsideRoutes();
        EXPECT_EQ(routesIn(AF_INET), c.afterBothEnd);
        EXPECT_EQ(recorded(), "");
    });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TwoProgramsOneRouteTest,
    ::testing::Values(
        // The first program deletes its route (spelt otherwise) and the second adds it again.
        TwoProgramsCase{"DeletedByOneAddedByTheOther",
                        false,
                        {"add -net 203.0.113.0/24 -blackhole",
                         "delete -net 203.0.113.0 -netmask 255.255.255.0 -blackhole"},
                        {"add -net 203.0.113.0/24 -blackhole"},
                        "203.0.113.0/24 blackhole",
                        "delete -net 203.0.113.0/24 -blackhole",
                        ""},
        // Both add the server's route through the host's gateway, the second spelling it otherwise.
        TwoProgramsCase{"AddedByBoth",
                        true,
                        {"add -net 198.51.100.7 198.18.5.1 255.255.255.255"},
                        {"add -host 198.51.100.7 198.18.5.1"},
                        "198.18.5.0/24 dev utun20|198.51.100.7/32 via 198.18.5.1 dev utun20",
                        "delete -net 198.51.100.7 198.18.5.1 255.255.255.255",
                        "198.18.5.0/24 dev utun20"}),
    [](const ::testing::TestParamInfo<TwoProgramsCase>& info) { return info.param.label; });

// Two connections to one server: their devices share the server's network, and both programs ask
// for the same route through its gateway. Each gets it through its own device (the kernel holds
// the network once per metric, so the second at the next metric), each delete takes only its
// own, and the one left carries the network once the other's device has gone.
TEST_F(ManagementNamespaceFixture, TwoTasksRoutesThroughOneGatewayGoThroughEachOnesDevice) {
    inNamespace(false, [&] {
        std::optional<QFTunDevice::Device> devices[2];
        const QString names[2] = {s("utun10"), s("utun11")};
        for (int unit = 0; unit < 2; ++unit) {
            auto opened = QFTunDevice::open(QFTunDevice::Kind::Utun, 10 + unit);
            ASSERT_TRUE(opened.ok());
            devices[unit] = std::move(opened).value();
            ASSERT_EQ(
                QFNetworkTools::instance()->ifconfig({names[unit], s("10.8.0.%1").arg(2 + unit),
                                                      s("netmask"), s("255.255.255.0"), s("up")}),
                0);
        }
        const QString tool = s("/sbin/route");
        const QStringList add{s("add"), s("-net"), s("0.0.0.0/1"), s("10.8.0.1")};
        const QStringList remove{s("delete"), s("-net"), s("0.0.0.0/1"), s("10.8.0.1")};
        const auto halves = [] {
            QStringList found;
            for (const QString& line : QString::fromStdString(routesIn(AF_INET))
                                           .split(QLatin1Char('|'), Qt::SkipEmptyParts)) {
                if (line.startsWith(s("0.0.0.0/1 "))) {
                    found.append(line);
                }
            }
            return found.join(QLatin1Char('|')).toStdString();
        };
        QFOpenVPNToolCommands first;
        QFOpenVPNToolCommands second;
        ASSERT_EQ(first.perform(tool, add, names[0]), 0);
        ASSERT_EQ(second.perform(tool, add, names[1]), 0);
        EXPECT_EQ(halves(), "0.0.0.0/1 via 10.8.0.1 dev utun10|0.0.0.0/1 via 10.8.0.1 dev utun11");

        // The second's delete takes its own, and adding it again gives it back.
        ASSERT_EQ(second.perform(tool, remove, names[1]), 0);
        EXPECT_EQ(halves(), "0.0.0.0/1 via 10.8.0.1 dev utun10");
        ASSERT_EQ(second.perform(tool, add, names[1]), 0);
        // The first's device goes: the second's route carries the network.
        devices[0].reset();
        EXPECT_EQ(halves(), "0.0.0.0/1 via 10.8.0.1 dev utun11");
        const auto carrier = QFKernelRoutes::lookup(QFToolArguments::parseAddress(s("1.2.3.4")));
        ASSERT_TRUE(carrier.ok());
        EXPECT_EQ(QFLinkTable::nameOfIndex(carrier.value().interfaceIndex), names[1]);
        EXPECT_EQ(recorded(), "") << "routes through a device go with it";
    });
}

} // namespace
