// Which routes get a blackhole twin, and a twin's record: on it while the twin is in place, and
// deleting that twin alone when the next start undoes it.
#include "helper/system/changes/QFBlackholeTwins.h"

#include "framework/host/QFRoutingTable.h"
#include "framework/platform/netlink/QFLinkTable.h"
#include "helper/system/changes/QFHelperChangeRecord.h"
#include "tests/support/TestText.h"
#include "tests/support/net/ScratchNamespaces.h"
#include "tests/support/system/files/TemporaryRoot.h"
#include "tests/support/system/processes/RequireRoot.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace {

QFKernelRoute routeToTwin(int family, const char* destinationHex, int prefixLength,
                          quint32 metric = 0) {
    QFKernelRoute route;
    route.family = family;
    route.destination = QByteArray::fromHex(destinationHex);
    route.prefixLength = prefixLength;
    route.interfaceIndex = 7;
    route.metric = metric;
    return route;
}

/// The metrics of the blackholes of 10.66.0.0/16 in the calling thread's namespace.
std::string twinMetricsShown() {
    QStringList metrics;
    const auto routes = QFKernelRoutes::dump(AF_INET);
    // A failed dump counts as no routes. The result is then empty and matches none of the expected
    // texts, so the failure still shows.
    for (const QFKernelRoute& route : routes ? routes.value() : QList<QFKernelRoute>()) {
        // 0a420000 is 10.66.0.0. The ordinary route to the same network is left out because it is
        // not a blackhole.
        if (route.blackhole && route.prefixLength == 16 &&
            route.destination == QByteArray::fromHex("0a420000")) {
            metrics.append(QString::number(route.metric));
        }
    }
    return metrics.join(QLatin1Char(' ')).toStdString();
}

} // namespace

// A twin covers the same destination at a higher metric. The kernel prefers the lower metric, so
// the twin takes effect only once the tunnel's route is gone, and then drops the traffic.
TEST(QFBlackholeTwinsTest, EveryRouteIntoATunnelHasATwinButThoseOfOneLinkAlone) {
    // Takes the route by value, so each row changes its own copy and ipv4 stays as it was.
    const auto with = [](QFKernelRoute route, const std::function<void(QFKernelRoute&)>& change) {
        change(route);
        return route;
    };
    const QFKernelRoute ipv4 = routeToTwin(AF_INET, "0a1e0000", 16);
    // The twin's metric must be strictly above the route's: 5 against 5 is refused, and UINT32_MAX
    // + 1U wraps to 0 and is refused as well. The last row's address has three bytes, which fits
    // neither IPv4's four nor IPv6's sixteen.
    const struct {
        const char* name;
        QFKernelRoute route;
        quint32 metric;
        bool twinned;
    } cases[] = {
        {"IPv4 network", ipv4, 2000000007, true},
        {"IPv6 network", routeToTwin(AF_INET6, "20010db8000000000000000000000000", 64), 1, true},
        {"IPv6 link-local", routeToTwin(AF_INET6, "fe800000000000000000000000000000", 64), 1,
         false},
        {"IPv6 multicast", routeToTwin(AF_INET6, "ff000000000000000000000000000000", 8), 1, false},
        {"a blackhole itself", with(ipv4, [](QFKernelRoute& r) { r.blackhole = true; }), 1, false},
        {"unreachable", with(ipv4, [](QFKernelRoute& r) { r.reject = true; }), 1, false},
        {"interface-scoped", with(ipv4, [](QFKernelRoute& r) { r.interfaceScoped = true; }), 1,
         false},
        {"a cached clone", with(ipv4, [](QFKernelRoute& r) { r.cloned = true; }), 1, false},
        {"metric not above the route's", routeToTwin(AF_INET, "0a1e0000", 16, 5), 5, false},
        {"one above the highest metric", routeToTwin(AF_INET, "0a1e0000", 16, UINT32_MAX),
         UINT32_MAX + 1U, false},
        {"address of no family", routeToTwin(AF_INET, "0a1e00", 24), 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<QFKernelRoute> twin = QFBlackholeTwins::twinOf(c.route, c.metric);
        ASSERT_EQ(twin.has_value(), c.twinned);
        if (twin) {
            EXPECT_TRUE(twin->blackhole);
            EXPECT_EQ(twin->interfaceIndex, 0) << "bound to no device";
            EXPECT_TRUE(twin->gateway.isEmpty());
            EXPECT_EQ(twin->destination, c.route.destination);
            EXPECT_EQ(twin->prefixLength, c.route.prefixLength);
            EXPECT_EQ(twin->metric, c.metric);
        }
    }
}

TEST(QFBlackholeTwinsTest, ATwinIsOnRecordWhileInPlaceAndItsRecordDeletesItAlone) {
    REQUIRE_ROOT() << "needs root for a network namespace";
    TemporaryRoot root;
    ASSERT_TRUE(runInScratchNamespaces(false, [&] {
        // The host's own blackhole of the network, of another metric, is not the twin's.
        ASSERT_EQ(
            runShell(s("ip link add pmbt0 type veth peer name pmbt1 && ip link set pmbt0 up && "
                       "ip route add 10.66.0.0/16 dev pmbt0 && "
                       "ip route add blackhole 10.66.0.0/16 metric 7")),
            0);
        QFKernelRoute route = routeToTwin(AF_INET, "0a420000", 16);
        // The index is looked up inside the namespace, after the link has been made there.
        route.interfaceIndex = QFLinkTable::indexOfName(s("pmbt0"));
        QFBlackholeTwins twins;
        twins.twin(route, 2000000003);
        // Asking again for the same twin must add neither a second route nor a second record.
        twins.twin(route, 2000000003);
        EXPECT_EQ(twinMetricsShown(), "7 2000000003");
        const QList<QStringList> record = QFHelperChangeRecord::routes();
        // Stops here on a mismatch, since record.first() below needs an entry.
        ASSERT_EQ(record.size(), 1);
        EXPECT_EQ(twins.inPlace(), QList<QStringList>{QFBlackholeTwins::arguments(
                                       true, *QFBlackholeTwins::twinOf(route, 2000000003))});

        // What the next start of a helper that died here runs.
        EXPECT_EQ(QFRoutingTable::runTask(s("/sbin/route"), record.first()), 0);
        // The recorded arguments single out the twin's metric, so the blackhole of metric 7
        // survives. The deletion went round the twins object, which has not been told that its
        // route is gone.
        EXPECT_EQ(twinMetricsShown(), "7");

        // Gone already: off the record all the same, and put back when asked.
        twins.removeAll();
        EXPECT_TRUE(QFHelperChangeRecord::routes().isEmpty());
        EXPECT_TRUE(twins.inPlace().isEmpty());
        // removeAll() forgets neither the route nor its metric, so the same twin comes back with
        // an identical record.
        twins.restoreAll();
        EXPECT_EQ(twinMetricsShown(), "7 2000000003");
        EXPECT_EQ(QFHelperChangeRecord::routes(), record);
        // This time the twin really is in the kernel, so the removal has to delete it and still
        // leave metric 7 alone.
        twins.removeAll();
        EXPECT_EQ(twinMetricsShown(), "7");
        EXPECT_TRUE(QFHelperChangeRecord::routes().isEmpty());
    }));
}
