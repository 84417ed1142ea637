// Network look-ups against real tunnel interfaces and routes in a network namespace of the test's
// own.
#include "app/core/desktop/QFNetworkUtilities.h"
#include "framework/host/QFRoute.h"
#include "framework/host/QFRoutingTable.h"
#include "tests/support/net/NetworkNamespace.h"
#include "tests/support/net/ScratchNamespaces.h"
#include "tests/support/net/TwoTunnels.h"

#include <gtest/gtest.h>

namespace {

using Route = QFNetworkUtilities::RouteAndInterface;
using Texts = QFNetworkUtilities::RouteTexts;

// Checks the rights each test needs before its body runs, so a run without them is reported as
// skipped and not as failed. The fixture keeps no tunnels itself: bodies that need them build
// TwoTunnels inside runInNetworkNamespace, which keeps their routes out of the host's table.
class QFNetworkUtilitiesTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!canUseNetworkNamespaces()) {
            GTEST_SKIP() << "needs root for network namespaces and TUN devices";
        }
    }
};

bool addRoute(const char* network, const char* gateway) {
    return QFRoutingTable::addRoute(QFRoute::withNetworkGateway(
        QFIPNetwork(QString::fromLatin1(network)), QFIPAddress(QString::fromLatin1(gateway))));
}

// Uses the ip tool because this route has no gateway, which addRoute always asks for. An exit
// status of 0 counts as success.
bool addInterfaceRoute(const char* network, const char* interface) {
    return runShell(QStringLiteral("ip route add %1 dev %2")
                        .arg(QString::fromLatin1(network), QString::fromLatin1(interface))) == 0;
}

TEST_F(QFNetworkUtilitiesTest, RoutesAndGatewaysFromTheKernelTable) {
    // An ASSERT that fails in here leaves only the lambda, which still spares the checks below it
    // a half-built set-up.
    runInNetworkNamespace([] {
        TwoTunnels tunnels;
        ASSERT_TRUE(tunnels.build());
        // These two checks have to come before any addRoute call, as they describe the table with
        // nothing but the tunnels' own routes.
        EXPECT_FALSE(QFNetworkUtilities::getDefaultRoute()) << "no default route yet";
        EXPECT_FALSE(
            QFNetworkUtilities::getIPv4RouteAndInterfaceForAddress(QStringLiteral("10.9.0.5")))
            << "an interface route and no default gateway to fall back on";

        ASSERT_TRUE(addRoute("0.0.0.0/0", "10.8.0.1"));
        ASSERT_TRUE(addRoute("172.16.0.0/16", "10.9.0.1"));
        ASSERT_TRUE(addRoute("fd42::/48", "fd01::1"));
        EXPECT_EQ(QFNetworkUtilities::getDefaultRoute(),
                  std::optional(QFIPAddress(QStringLiteral("10.8.0.1"))));

        struct Case {
            const char* destination;
            std::optional<Route> expected;
        } const cases[] = {
            {"172.16.4.4",
             Route{QFIPAddress(QStringLiteral("10.9.0.1")), QStringLiteral("utun11")}},
            // Through utun11 without a gateway of its own: the default route's gateway.
            {"10.9.0.5", Route{QFIPAddress(QStringLiteral("10.8.0.1")), QStringLiteral("utun11")}},
            {"192.0.2.1", Route{QFIPAddress(QStringLiteral("10.8.0.1")), QStringLiteral("utun10")}},
            {"0/0", Route{QFIPAddress(QStringLiteral("10.8.0.1")), QStringLiteral("utun10")}},
            {"not an address.invalid", std::nullopt},
        };
        for (const Case& c : cases) {
            EXPECT_EQ(QFNetworkUtilities::getIPv4RouteAndInterfaceForAddress(
                          QString::fromLatin1(c.destination)),
                      c.expected)
                << c.destination;
        }
        // fd42::9 falls in fd42::/48, so the gateway given to that route comes back together with
        // its interface.
        EXPECT_EQ(
            QFNetworkUtilities::getIPv6RouteAndInterfaceForAddress(QStringLiteral("fd42::9")),
            std::optional(Route{QFIPAddress(QStringLiteral("fd01::1")), QStringLiteral("utun11")}));
        // The IPv4 default route must not leak into the IPv6 answer: fd42::/48 is the only IPv6
        // route added here, and it is no default.
        EXPECT_FALSE(QFNetworkUtilities::getDefaultIPv6Route());

        // The same look-up as text, with the gateway first and the interface second.
        EXPECT_EQ(QFNetworkUtilities::getRouteForAddress(QStringLiteral("172.16.0.9")),
                  (Texts{QStringLiteral("10.9.0.1"), QStringLiteral("utun11")}));
        // A failed look-up has no optional to be empty, so it shows as a pair of null strings.
        // isNull is stricter than isEmpty: an empty string that is not null would fail here.
        const Texts unresolved =
            QFNetworkUtilities::getRouteForAddress(QStringLiteral("nowhere.invalid"));
        EXPECT_TRUE(unresolved.first.isNull() && unresolved.second.isNull());
        EXPECT_EQ(QFNetworkUtilities::getRouteForIPv6Address(QStringLiteral("fd42::1")),
                  (Texts{QStringLiteral("fd01::1"), QStringLiteral("utun11")}));
    });
}

TEST_F(QFNetworkUtilitiesTest, AnInterfaceRouteAsDefaultGivesNoGateway) {
    runInNetworkNamespace([] {
        TwoTunnels tunnels;
        ASSERT_TRUE(tunnels.build());
        // A default route that names a device and no gateway. It matches every IPv4 destination,
        // yet there is no gateway to report, neither from the route itself nor as a fallback, so
        // both look-ups below come back empty.
        ASSERT_TRUE(addInterfaceRoute("0.0.0.0/0", "utun10"));
        EXPECT_FALSE(QFNetworkUtilities::getDefaultRoute());
        EXPECT_FALSE(
            QFNetworkUtilities::getIPv4RouteAndInterfaceForAddress(QStringLiteral("198.51.100.7")));
    });
}

TEST_F(QFNetworkUtilitiesTest, InterfaceFactsAndCounters) {
    runInNetworkNamespace([] {
        TwoTunnels tunnels;
        ASSERT_TRUE(tunnels.build());
        const QFInterfaceConfiguration utun10 =
            QFNetworkUtilities::getIfconfigData(QStringLiteral("utun10"));
        // Stops here on an empty list, since first() below needs an element.
        ASSERT_FALSE(utun10.inet.isEmpty());
        EXPECT_EQ(utun10.inet.first().network.address(), QStringLiteral("10.8.0.2"));
        EXPECT_EQ(utun10.inet.first().peer, std::optional(QFIPAddress(QStringLiteral("10.8.0.1"))))
            << "a point-to-point interface names its peer";
        EXPECT_EQ(QFNetworkUtilities::getIPAddressForInterface(QStringLiteral("utun10"))->address(),
                  QStringLiteral("10.8.0.2"));
        const auto ipv6 = QFNetworkUtilities::getIPv6AddressForInterface(QStringLiteral("utun10"));
        bool hasGlobal = false;
        // Searches the whole list, because an interface may carry further IPv6 addresses, such as
        // a link-local one, and their order is not fixed. The match includes the prefix length, so
        // fd00::2 with another mask would not count.
        for (const QFIPNetwork& network : utun10.inet6) {
            hasGlobal |= network.shortAddressAndMask() == QStringLiteral("fd00::2/64");
        }
        // Only presence is checked, since which of several addresses is picked is not settled
        // here.
        EXPECT_TRUE(ipv6.has_value());
        EXPECT_TRUE(hasGlobal);
        EXPECT_TRUE(utun10.mtu.has_value());
        EXPECT_FALSE(utun10.ether.has_value()) << "a TUN device has no Ethernet address";
        // QString compares null and empty as equal, so this accepts either as "no address".
        EXPECT_EQ(QFNetworkUtilities::getMACAddressForInterface(QStringLiteral("utun10")),
                  QString());

        // An unknown interface gives a configuration with nothing in it, so callers have to look
        // at the fields to tell that it is missing.
        const QFInterfaceConfiguration missing =
            QFNetworkUtilities::getIfconfigData(QStringLiteral("nosuch0"));
        EXPECT_TRUE(missing.inet.isEmpty() && missing.inet6.isEmpty() && !missing.mtu);
        // Here the missing interface is told apart by an empty optional. For utun10 the totals
        // only have to exist, as their values depend on the traffic.
        EXPECT_FALSE(QFNetworkUtilities::getTrafficTotals(QStringLiteral("nosuch0")));
        EXPECT_TRUE(QFNetworkUtilities::getTrafficTotals(QStringLiteral("utun10")));

        // Each check accepts its own family only: a valid IPv6 address is no IPv4 address, and an
        // interface name is neither.
        EXPECT_TRUE(QFNetworkUtilities::isValidIP4Address(QStringLiteral("10.8.0.2")));
        EXPECT_FALSE(QFNetworkUtilities::isValidIP4Address(QStringLiteral("fd00::2")));
        EXPECT_TRUE(QFNetworkUtilities::isValidIP6Address(QStringLiteral("fd00::2")));
        EXPECT_FALSE(QFNetworkUtilities::isValidIP6Address(QStringLiteral("utun10")));
    });
}

TEST_F(QFNetworkUtilitiesTest, NamesResolveToTheirFamilysAddresses) {
    EXPECT_TRUE(QFNetworkUtilities::dnsLookupAddress(QStringLiteral("localhost"))
                    .contains(QStringLiteral("127.0.0.1")));
    EXPECT_EQ(QFNetworkUtilities::dnsLookupAddress(QStringLiteral("192.0.2.44")),
              QStringList{QStringLiteral("192.0.2.44")});
    EXPECT_TRUE(QFNetworkUtilities::dnsLookupAddress(QStringLiteral("192.0.2.44"), 6).isEmpty());
    EXPECT_TRUE(QFNetworkUtilities::dnsLookupAddress(QStringLiteral("nowhere.invalid")).isEmpty());
}

} // namespace
