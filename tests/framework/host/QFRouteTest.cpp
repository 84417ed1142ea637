/** @brief Tests of QFRoute: initialisers, setters, validity, equality and hashing. */
#include "framework/host/QFRoute.h"
#include "tests/support/TestText.h"

#include <gtest/gtest.h>

#include <QSet>

// Network and gateway must share an IP version. When they differ, the initialiser drops both
// instead of keeping the half that parsed, so a mixed route cannot pass for a partial one.
TEST(QFRouteTest, InitialisersKeepOnlyMatchingVersions) {
    const QFRoute v4 =
        QFRoute::withAddressMaskGateway(s("10.0.0.0"), s("255.0.0.0"), s("10.8.0.1"));
    EXPECT_TRUE(v4.isValid());
    // The description reads network, gateway, interface, with "(null)" standing for a part that is
    // not set.
    EXPECT_EQ(v4.description(), s("10.0.0.0/255.0.0.0, 10.8.0.1, (null)"));

    const QFRoute mixed =
        QFRoute::withAddressMaskGateway(s("10.0.0.0"), s("255.0.0.0"), s("fd00::1"));
    EXPECT_FALSE(mixed.isValid());
    EXPECT_FALSE(mixed.getNetwork().has_value());
    EXPECT_FALSE(mixed.getGateway().has_value());

    const QFRoute v6 = QFRoute::withAddressPrefixGateway(s("fd00:1::"), 48, s("fd00::1"));
    EXPECT_TRUE(v6.isValid());
    EXPECT_EQ(v6.description(), s("fd00:1::/48, fd00::1, (null)"));
    EXPECT_FALSE(QFRoute::withAddressPrefixGateway(s("10.0.0.0"), 8, s("10.0.0.1")).isValid());

    // The interface forms split the same way, mask for IPv4 and prefix for IPv6. The checks look
    // at getNetwork() and not isValid(), because a route with just an interface is not valid
    // anyway.
    EXPECT_TRUE(QFRoute::withAddressMaskInterface(s("10.0.0.0"), s("255.0.0.0"), s("utun3"))
                    .getNetwork()
                    .has_value());
    EXPECT_FALSE(QFRoute::withAddressMaskInterface(s("fd00::"), s("255.0.0.0"), s("utun3"))
                     .getNetwork()
                     .has_value());
    EXPECT_TRUE(QFRoute::withAddressPrefixInterface(s("fd00::"), 64, s("utun3")).getNetwork());
    EXPECT_FALSE(QFRoute::withAddressPrefixInterface(s("10.0.0.0"), 8, s("utun3")).getNetwork());
}

TEST(QFRouteTest, SettersFollowTheirVersionAndClearingRules) {
    QFRoute route = QFRoute::withNetworkGatewayInterface(QFIPNetwork(s("10.0.0.0/8")),
                                                         QFIPAddress(s("10.8.0.1")), s("utun3"));
    EXPECT_EQ(route.interface(), s("utun3"));
    // Versions that differ change nothing, the interface included.
    route.setNetwork(QFIPNetwork(s("fd00::/64")), QFIPAddress(s("10.8.0.9")));
    EXPECT_EQ(route.description(), s("10.0.0.0/255.0.0.0, 10.8.0.1, utun3"));
    route.setNetworkGatewayInterface(QFIPNetwork(s("fd00::/64")), QFIPAddress(s("10.8.0.9")),
                                     s("utun4"));
    EXPECT_EQ(route.description(), s("10.0.0.0/255.0.0.0, 10.8.0.1, utun3"));
    // A gateway clears the interface; an interface clears the gateway.
    route.setNetwork(QFIPNetwork(s("10.1.0.0/16")), QFIPAddress(s("10.8.0.2")));
    EXPECT_TRUE(route.interface().isNull());
    route.setNetworkInterface(QFIPNetwork(s("10.1.0.0/16")), s("utun5"));
    EXPECT_FALSE(route.getGateway().has_value());
    EXPECT_FALSE(route.isValid()); // neither a gateway nor link-local
}

TEST(QFRouteTest, ValidityOfLinkLocalAndIncompleteRoutes) {
    const QFIPNetwork network(s("192.168.7.0/24"));
    EXPECT_TRUE(QFRoute::withNetworkLinkLocalGateway(network, s("link#4"), s("veth0")).isValid());
    // A link-local route has no gateway address to send to, so it needs an interface name to be
    // valid.
    EXPECT_FALSE(QFRoute::withNetworkLinkLocalGateway(network, s("link#4"), QString()).isValid());
    // The link text "link#4" does not show up in the description; the gateway part stays "(null)".
    EXPECT_EQ(QFRoute::withNetworkLinkLocalGateway(network, s("link#4"), s("veth0")).description(),
              s("192.168.7.0/255.255.255.0, (null), veth0"));
    QFRoute gatewayOnly;
    EXPECT_FALSE(gatewayOnly.isValid());
    // A route without a network is not a default route. That takes an explicit zero network with a
    // zero mask or prefix, as in the two cases below.
    EXPECT_FALSE(gatewayOnly.isDefault());
    EXPECT_TRUE(
        QFRoute::withAddressMaskGateway(s("0.0.0.0"), s("0.0.0.0"), s("10.0.0.1")).isDefault());
    EXPECT_TRUE(QFRoute::withAddressPrefixGateway(s("::"), 0, s("fd00::1")).isDefault());
}

TEST(QFRouteTest, EqualityIgnoresFlagsAndLinkText) {
    QFRoute a = QFRoute::withNetworkGatewayInterface(QFIPNetwork(s("10.0.0.0/8")),
                                                     QFIPAddress(s("10.8.0.1")), s("utun3"));
    QFRoute b = a;
    b.setInterfaceScoped(true);
    b.setRejected(true);
    b.setLinkLocalGateway(s("link#9"));
    EXPECT_TRUE(a == b);
    // Equal routes must hash alike, or the set below would hold both copies.
    EXPECT_EQ(qHash(a), qHash(b));
    EXPECT_EQ(QSet<QFRoute>({a, b}).size(), 1);
    // The interface does count in equality, unlike the fields changed above.
    b.setInterface(s("utun4"));
    EXPECT_FALSE(a == b);
}
