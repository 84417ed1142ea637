// The route guard against the kernel: a program that changes the host's routes over netlink (here
// iproute2, which like OpenVPN binds its socket to its own process id) has its changes undone,
// every attribute back, by the task's end or, after a helper that died, by the next start; what
// anyone else changed stays, and nothing recorded before the kernel last booted is put back.
#include "helper/openvpn/routes/QFOpenVPNRouteGuard.h"

#include "framework/core/QFLog.h"
#include "framework/core/QFPaths.h"
#include "framework/core/propertylists/QFPropertyList.h"
#include "framework/platform/netlink/QFTunDevice.h"
#include "helper/openvpn/routes/QFOpenVPNLogLine.h"
#include "helper/openvpn/routes/QFOpenVPNStandInRoutes.h"
#include "helper/system/changes/QFHelperChangeRecord.h"
#include "helper/system/cleanup/QFLeftoverCleanup.h"
#include "tests/support/Eventually.h"
#include "tests/support/TestText.h"
#include "tests/support/fakes/RecordingResolverBackend.h"
#include "tests/support/net/HostRoutingState.h"
#include "tests/support/net/ScratchNamespaces.h"
#include "tests/support/system/files/TemporaryRoot.h"
#include "tests/support/system/processes/RequireRoot.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>

namespace {

using namespace std::chrono_literals;

/// Runs a shell command line in the calling thread's namespaces; its exit status.
int shell(const QString& line) {
    QProcess process;
    process.start(s("/bin/sh"), {s("-c"), line});
    return process.waitForFinished(10000) ? process.exitCode() : -1;
}

/// Every route of both families in every table, as iproute2 shows it in full.
QString table() {
    QProcess process;
    process.start(s("/bin/sh"), {s("-c"), s("ip -d route show table all; "
                                            "ip -6 -d route show table all")});
    process.waitForFinished(10000);
    return QString::fromUtf8(process.readAllStandardOutput());
}

/// Runs `ip -batch <batch>` as the guard's program: its process id is known to the guard before
/// it changes anything (the shell waits for a line, then becomes ip with the same id).
void runAsProgram(QProcess& changes, const QString& batch, std::atomic<pid_t>& program) {
    changes.start(s("/bin/sh"), {s("-c"), s("read go && exec ip -batch \"$0\""), batch});
    ASSERT_TRUE(changes.waitForStarted());
    program = static_cast<pid_t>(changes.processId());
    changes.write("go\n");
    ASSERT_TRUE(changes.waitForFinished(10000));
}

enum class End { TaskEnds, HelperDied, KernelBootedSince };

class QFOpenVPNRouteGuardTest : public ::testing::TestWithParam<End> {};

TEST_P(QFOpenVPNRouteGuardTest, TheProgramsChangesAreUndoneAndNoOneElses) {
    REQUIRE_ROOT() << "needs root for a network namespace";
    TemporaryRoot root;
    ASSERT_TRUE(runInScratchNamespaces(false, [&] {
        // A desktop's host: the way out from DHCP with its metric and MTU, a second link with a
        // default of its own.
        ASSERT_EQ(
            shell(s("ip link set lo up && ip link add pmg0 type veth peer name pmg1 && "
                    "ip link add pmg2 type veth peer name pmg3 && "
                    "for l in pmg0 pmg1 pmg2 pmg3; do ip link set $l up; done && "
                    "ip addr add 198.18.7.2/24 dev pmg0 && ip addr add 192.0.2.10/24 dev pmg2 "
                    "&& ip route add default via 198.18.7.1 dev pmg0 proto dhcp metric 100 "
                    "mtu 1450 && ip route add default via 192.0.2.1 dev pmg2 metric 600")),
            0);
        ASSERT_TRUE(waitForLinkLocalAddresses({s("pmg0"), s("pmg1"), s("pmg2"), s("pmg3")}));
        const QString before = table();
        std::atomic<pid_t> program{0};
        QFOpenVPNRouteGuard::Callbacks callbacks;
        callbacks.program = [&] { return program.load(); };
        auto guard = QFOpenVPNRouteGuard::start(std::move(callbacks));
        ASSERT_TRUE(guard);

        // What the program does with a full tunnel and an excluded network.
        QTemporaryDir folder;
        QFile batch(folder.filePath(s("changes")));
        ASSERT_TRUE(batch.open(QIODevice::WriteOnly));
        batch.write("route add 198.18.7.1/32 via 198.18.7.1 dev pmg0\n"
                    "route del default via 198.18.7.1 dev pmg0\n"
                    "route add default via 192.0.2.1 dev pmg2\n"
                    "route add 203.0.113.0/24 via 198.18.7.1 dev pmg0\n"
                    "route add 203.0.114.0/24 via 198.18.7.1 dev pmg0\n"
                    "route del 203.0.114.0/24 via 198.18.7.1 dev pmg0\n");
        batch.close();
        QProcess changes;
        ASSERT_NO_FATAL_FAILURE(runAsProgram(changes, batch.fileName(), program));
        ASSERT_EQ(changes.exitCode(), 0);
        // Someone else's, meanwhile: a network manager's route.
        ASSERT_EQ(shell(s("ip route add 198.51.100.0/24 via 192.0.2.1 dev pmg2 proto dhcp")), 0);
        // Each of the program's changes still in effect is on record as it happens.
        EXPECT_TRUE(eventually([] { return QFHelperChangeRecord::requests().size() == 4; }, 5s))
            << QFHelperChangeRecord::requests().size();

        QStringList log;
        QFLog::setSink(
            [&](QFLog::Level, const QString&, const QString& text) { log.append(text); });
        QFLeftoverCleanup::Options options;
        options.resolver = std::make_shared<RecordingResolverBackend>();
        options.flushDNS = [] {};
        switch (GetParam()) {
        case End::TaskEnds:
            guard->undo();
            break;
        case End::HelperDied:
            guard.reset();
            QFLeftoverCleanup(options).cleanupRoutes();
            break;
        case End::KernelBootedSince: {
            guard.reset();
            QFile file(QFHelperChangeRecord::path());
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            QVariantMap record = QFPropertyList::parse(file.readAll()).value().toMap();
            file.close();
            record.insert(s("RequestsBoot"), s("an earlier boot"));
            QFile rewritten(QFHelperChangeRecord::path());
            ASSERT_TRUE(rewritten.open(QIODevice::WriteOnly));
            rewritten.write(
                QFPropertyList::serialize(record, QFPropertyList::Format::Binary).value());
            rewritten.close();
            const QString changed = table();
            QFLeftoverCleanup(options).cleanupRoutes();
            EXPECT_EQ(table().toStdString(), changed.toStdString());
            EXPECT_EQ(log.filter(s("from before the last boot")).size(), 1)
                << log.join(QLatin1Char('\n')).toStdString();
            break;
        }
        }
        QFLog::setSink({});
        EXPECT_TRUE(QFHelperChangeRecord::requests().isEmpty());
        if (GetParam() != End::KernelBootedSince) {
            ASSERT_EQ(shell(s("ip route del 198.51.100.0/24 via 192.0.2.1 dev pmg2")), 0)
                << "someone else's route stays";
            EXPECT_EQ(table().toStdString(), before.toStdString());
        }
    }));
}

// Another connection to the same server shares the server's network on its device. The program
// deletes that connection's route, which it found in place and took for its own: it is back at
// once. And the kernel
// binds the program's addition through the shared gateway to the other's device, which it found
// first: the addition moves to the program's own device. Neither is the program's change to undo.
TEST(QFOpenVPNRouteGuardTwoConnectionsTest, AnotherConnectionsRoutesStayItsOwn) {
    REQUIRE_ROOT() << "needs root for a network namespace";
    TemporaryRoot root;
    ASSERT_TRUE(runInScratchNamespaces(false, [&] {
        // The other connection's device first, then the program's, both on the server's network.
        QFResult<QFTunDevice::Device> devices[2] = {QFTunDevice::open(QFTunDevice::Kind::Utun, 10),
                                                    QFTunDevice::open(QFTunDevice::Kind::Utun, 11)};
        ASSERT_TRUE(devices[0].ok() && devices[1].ok());
        ASSERT_EQ(
            shell(s("ip link set lo up && ip link set utun10 up && ip link set utun11 up && "
                    "ip addr add 10.8.0.2/24 dev utun10 && ip addr add 10.8.0.3/24 dev utun11 "
                    "&& ip route add 0.0.0.0/1 via 10.8.0.1 dev utun10")),
            0);
        // The program's log said it found the other's route in place.
        QFOpenVPNStandInRoutes found;
        found.foundInPlace(*QFOpenVPNLogLine::routeAddition(
            s("net_route_v4_add: 0.0.0.0/1 via 10.8.0.1 dev [NULL] table 0 metric -1")));
        std::atomic<pid_t> program{0};
        QFOpenVPNRouteGuard::Callbacks callbacks;
        callbacks.program = [&] { return program.load(); };
        callbacks.anothersTaken = [&](const QFKernelRoute& deleted) {
            return found.tookForItsOwn(deleted);
        };
        callbacks.device = [] { return s("utun11"); };
        auto guard = QFOpenVPNRouteGuard::start(std::move(callbacks));
        ASSERT_TRUE(guard);

        QTemporaryDir folder;
        QFile batch(folder.filePath(s("changes")));
        ASSERT_TRUE(batch.open(QIODevice::WriteOnly));
        batch.write("route del 0.0.0.0/1 via 10.8.0.1\n"
                    "route add 128.0.0.0/1 via 10.8.0.1\n");
        batch.close();
        QProcess changes;
        ASSERT_NO_FATAL_FAILURE(runAsProgram(changes, batch.fileName(), program));
        ASSERT_EQ(changes.exitCode(), 0);
        const auto settled = [] {
            const QString routes = table();
            return routes.contains(s("0.0.0.0/1 via 10.8.0.1 dev utun10")) &&
                   routes.contains(s("128.0.0.0/1 via 10.8.0.1 dev utun11")) &&
                   !routes.contains(s("128.0.0.0/1 via 10.8.0.1 dev utun10"));
        };
        EXPECT_TRUE(eventually(settled, 5s)) << table().toStdString();
        guard->undo();
        EXPECT_TRUE(QFHelperChangeRecord::requests().isEmpty());
        EXPECT_TRUE(settled()) << "nothing of it is undone: " << table().toStdString();
    }));
}

INSTANTIATE_TEST_SUITE_P(Ends, QFOpenVPNRouteGuardTest,
                         ::testing::Values(End::TaskEnds, End::HelperDied, End::KernelBootedSince));

} // namespace
