// Which metric a route into a tunnel takes among the routes that hold its network, and when a
// route of the host's own takes the network from it.
#include "helper/system/changes/QFTunnelRouteMetric.h"

#include "helper/system/changes/QFBlackholeTwins.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using Holder = QFTunnelRouteMetric::Holder;

Holder tunnel(quint32 metric) {
    return {metric, true, false, QStringLiteral("utun10")};
}
Holder host(quint32 metric) {
    return {metric, false, false, QStringLiteral("eth0")};
}
// A discarding route leads through no interface, so its name stays empty.
Holder discarding(quint32 metric) {
    return {metric, false, true, QString()};
}

// Metrics count up from 0 past those that tunnels hold and end at one the host holds: with
// tunnel(0) and host(1), the next candidate 1 is the host's, so there is none. With tunnel(0) and
// tunnel(2) the answer is 1, and a holder above it does not matter.
TEST(QFTunnelRouteMetricTest, ARouteIntoATunnelTakesTheLowestMetricOnlyTunnelsHoldBelow) {
    struct Case {
        const char* name;
        QList<Holder> holders;
        std::optional<quint32> metric;
    };
    const Case cases[] = {
        {"nobody holds the network", {}, 0},
        {"a second tunnel", {tunnel(0)}, 1},
        {"a third, in the gap another's end left", {tunnel(0), tunnel(2)}, 1},
        {"the host's own route above", {host(100)}, 0},
        {"a twin far above", {discarding(QFBlackholeTwins::metricForInterface(12))}, 0},
        {"the host's own route at 0", {host(0)}, std::nullopt},
        {"the host's own route between two tunnels", {tunnel(0), host(1)}, std::nullopt},
        {"the host discards it at 0", {discarding(0)}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Holder inTheWay;
        EXPECT_EQ(QFTunnelRouteMetric::freeMetric(c.holders, &inTheWay), c.metric);
        // The holder is looked at only when no metric was found, and it must be the host's, since
        // a tunnel's is stepped over.
        if (!c.metric) {
            EXPECT_FALSE(inTheWay.intoTunnel);
        }
    }
}

// The second argument is the tunnel route's own metric. The kernel prefers the lowest metric for a
// network, so host(0) wins over a tunnel at 1, while host(5) stays behind it.
TEST(QFTunnelRouteMetricTest, ARouteOfTheHostsOwnBelowTakesTheNetworkFromTheTunnel) {
    EXPECT_TRUE(QFTunnelRouteMetric::carries({tunnel(1)}, 1));
    EXPECT_TRUE(QFTunnelRouteMetric::carries({tunnel(0), tunnel(1)}, 1)) << "another tunnel's";
    EXPECT_TRUE(QFTunnelRouteMetric::carries({tunnel(1), host(5)}, 1));
    EXPECT_FALSE(QFTunnelRouteMetric::carries({host(0), tunnel(1)}, 1));
    EXPECT_FALSE(QFTunnelRouteMetric::carries({discarding(0), tunnel(1)}, 1));
}

TEST(QFTunnelRouteMetricTest, WhatStandsInTheWayIsNamed) {
    EXPECT_EQ(QFTunnelRouteMetric::describe(host(0)),
              QStringLiteral("the host routes it itself through eth0"));
    EXPECT_EQ(QFTunnelRouteMetric::describe(discarding(0)),
              QStringLiteral("the host discards its traffic with a route of its own"));
}

} // namespace
