// Putting back a route another program removed, against the kernel: where the very route is back
// already nothing needs doing, but where the administrator has put a route of their own in its
// place (the same network, table and metric through another gateway) theirs stays, and the route
// that could not come back is said, never counted as put back.
#include "framework/platform/netlink/QFRouteUndoRequests.h"

#include "framework/core/QFLog.h"
#include "framework/platform/netlink/linkstate/QFLinkRoutingSnapshot.h"
#include "tests/support/TestText.h"
#include "tests/support/net/ScratchNamespaces.h"
#include "tests/support/system/processes/RequireRoot.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <mutex>

namespace {

QString undoShellOutput(const QString& line) {
    QProcess process;
    process.start(s("/bin/sh"), {s("-c"), line});
    process.waitForFinished(10000);
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

/// The request that adds `network` back as the kernel holds it now; empty when it holds none.
QByteArray putBackOf(const QString& network) {
    const auto routes = QFLinkRoutingSnapshot::tableRoutes(AF_INET);
    if (!routes) {
        return {};
    }
    for (const QFLinkRoutingSnapshot::TableRoute& route : routes.value()) {
        if (QFLinkRoutingSnapshot::describe(route.request).startsWith(s("route ") + network)) {
            return route.request;
        }
    }
    return {};
}

TEST(QFRouteUndoRequestsTest, APutBackThatFindsAnotherRouteInItsPlaceLeavesItAndSaysSo) {
    REQUIRE_ROOT() << "needs root for a network namespace";
    struct Case {
        const char* name;
        /// Run after the program's route went; how 10.60.0.0/16 stands when it is put back.
        const char* meanwhile;
        const char* expected;
        bool said;
    };
    const Case cases[] = {
        {"replaced by the administrator",
         "ip route replace 10.60.0.0/16 via 198.18.7.254 dev pmu0 metric 100",
         "10.60.0.0/16 via 198.18.7.254 dev pmu0 metric 100", true},
        {"back as it was",
         "ip route add 10.60.0.0/16 via 198.18.7.1 dev pmu0 proto static metric 100",
         "10.60.0.0/16 via 198.18.7.1 dev pmu0 proto static metric 100", false},
        {"still gone", "true", "10.60.0.0/16 via 198.18.7.1 dev pmu0 proto static metric 100",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(runInScratchNamespaces(false, [&] {
            ASSERT_EQ(runShell(s("ip link add pmu0 type veth peer name pmu1 && ip link set pmu0 up "
                                 "&& ip link set pmu1 up && ip addr add 198.18.7.2/24 dev pmu0 "
                                 "&& ip route add 10.60.0.0/16 via 198.18.7.1 dev pmu0 "
                                 "proto static metric 100")),
                      0);
            const QByteArray putBack = putBackOf(s("10.60.0.0/16"));
            ASSERT_FALSE(putBack.isEmpty());
            ASSERT_EQ(runShell(s("ip route del 10.60.0.0/16 metric 100")), 0);
            ASSERT_EQ(runShell(s(c.meanwhile)), 0);

            std::mutex linesLock;
            QStringList warnings;
            QFLog::setSink([&](QFLog::Level level, const QString&, const QString& text) {
                std::scoped_lock lock(linesLock);
                if (level >= QFLog::Level::Warning) {
                    warnings.append(text);
                }
            });
            QList<QByteArray> keptOthers;
            const QList<QByteArray> failed = QFRouteUndoRequests::perform({putBack}, &keptOthers);
            QFLog::setSink({});
            EXPECT_TRUE(failed.isEmpty());
            EXPECT_EQ(keptOthers, c.said ? QList<QByteArray>{putBack} : QList<QByteArray>{});
            EXPECT_EQ(undoShellOutput(s("ip route show 10.60.0.0/16")).toStdString(),
                      std::string(c.expected));
            const QString named = s("route 10.60.0.0/16 table main dev pmu0");
            EXPECT_EQ(warnings.filter(named).size(), c.said ? 1 : 0)
                << warnings.join(QLatin1Char('\n')).toStdString();
        }));
    }
}

} // namespace
