/** @brief Tests of QFRoutingTable: route tool arguments, decoding, unreadable tables, kernel
 * routes. */
#include "framework/host/QFRoutingTable.h"

#include "framework/platform/netlink/QFKernelRoutes.h"
#include "framework/platform/netlink/QFNetworkTools.h"
#include "framework/platform/netlink/QFTunDevice.h"
#include "tests/support/TestText.h"
#include "tests/support/fakes/RecordingNetworkTools.h"
#include "tests/support/net/NetworkNamespace.h"
#include "tests/support/net/TwoTunnels.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <errno.h>

namespace {

// Fixture for the routing table tests. They replace two process-wide hooks, the network tools and
// the source of kernel route dumps, so that argument building, retries and decoding can be checked
// without touching a real table. The tests that do change routes run inside a network namespace.
class QFRoutingTableTest : public ::testing::Test {
protected:
    // Both hooks go back to empty after each test. The dump sources capture a counter local to the
    // test body, so one left in place would refer to a variable that no longer exists.
    void TearDown() override {
        QFNetworkTools::setInstance({});
        QFKernelRoutes::setDumpSource({});
    }
};

// Looks up one address and folds a failed read into nullopt after recording a test failure, so a
// caller that expects nullopt cannot pass on an error unnoticed. Callers that dereference the
// result expect a route to be there.
std::optional<QFRoute> routeFor(const char* address) {
    auto found = QFRoutingTable::getRouteForAddress(QFIPAddress(s(address)));
    EXPECT_TRUE(found.ok()) << address;
    return found.ok() ? found.value() : std::nullopt;
}

} // namespace

// Checks the argument lists alone; nothing is run. The second parameter of routeArguments() picks
// add or delete, and a false third one appends "-nostatic" when adding.
TEST_F(QFRoutingTableTest, RouteToolArgumentsByVersionAndKind) {
    QFRoute scoped = QFRoute::withNetworkGatewayInterface(QFIPNetwork(s("10.9.0.0/16")),
                                                          QFIPAddress(s("10.0.0.1")), s("utun3"));
    scoped.setInterfaceScoped(true);
    EXPECT_EQ(QFRoutingTable::routeArguments(scoped, true, false),
              words("add 10.9.0.0 10.0.0.1 -netmask 255.255.0.0 -ifscope utun3 -nostatic"));
    // The third argument is false here too, yet "-nostatic" is absent, since it belongs to
    // additions.
    EXPECT_EQ(QFRoutingTable::routeArguments(scoped, false, false),
              words("delete 10.9.0.0 10.0.0.1 -netmask 255.255.0.0 -ifscope utun3"));

    const QFRoute plain =
        QFRoute::withAddressMaskGateway(s("10.0.0.0"), s("255.0.0.0"), s("192.168.100.1"));
    // An unscoped route with a gateway names no interface.
    EXPECT_EQ(QFRoutingTable::routeArguments(plain, true, true),
              words("add 10.0.0.0 192.168.100.1 -netmask 255.0.0.0"));

    const QFRoute linkLocal = QFRoute::withNetworkLinkLocalGateway(QFIPNetwork(s("10.8.0.0/24")),
                                                                   s("link#5"), s("utun3"));
    // With no gateway address, the interface takes its place through "-interface", and the text
    // "link#5" is not passed on.
    EXPECT_EQ(QFRoutingTable::routeArguments(linkLocal, true, true),
              words("add 10.8.0.0 -netmask 255.255.255.0 -interface utun3"));

    const QFRoute zoned = QFRoute::withNetworkGatewayInterface(
        QFIPNetwork(s("fd00:1::/48")), QFIPAddress(s("fe80::1")), s("utun3"));
    // An fe80:: gateway is ambiguous without its link, so the interface is appended as a zone,
    // giving fe80::1%utun3. IPv6 also uses "-prefixlen" in place of "-netmask".
    EXPECT_EQ(QFRoutingTable::routeArguments(zoned, true, true),
              words("add -inet6 fd00:1:: fe80::1%utun3 -prefixlen 48"));

    const QFRoute ipv6Link =
        QFRoute::withNetworkLinkLocalGateway(QFIPNetwork(s("fd00::/64")), s("link#5"), s("utun3"));
    EXPECT_EQ(QFRoutingTable::routeArguments(ipv6Link, false, true),
              words("delete -inet6 fd00:: -prefixlen 64 -interface utun3"));
}

TEST_F(QFRoutingTableTest, InvalidRoutesRunNothing) {
    auto tools = RecordingNetworkTools::install(false);
    // An invalid route must be refused before any tool is started, which the empty call list below
    // confirms.
    EXPECT_FALSE(QFRoutingTable::addRoute(QFRoute()));
    EXPECT_FALSE(QFRoutingTable::removeRoute(QFRoute::withNetworkLinkLocalGateway(
        QFIPNetwork(s("10.0.0.0/8")), s("link#1"), QString())));
    EXPECT_TRUE(tools->calls().isEmpty());
    // A valid route shows that the recorder does see calls, so the empty list above means
    // something. Passing false as the second argument brings in "-nostatic".
    EXPECT_TRUE(QFRoutingTable::addRoute(
        QFRoute::withAddressMaskGateway(s("10.0.0.0"), s("255.0.0.0"), s("10.8.0.1")), false));
    EXPECT_EQ(tools->calls(),
              QStringList{s("route add 10.0.0.0 10.8.0.1 -netmask 255.0.0.0 -nostatic")});
}

TEST_F(QFRoutingTableTest, RunTaskCollectsOutputAndStatus) {
    QStringList output;
    EXPECT_EQ(QFRoutingTable::runTask(s("/bin/sh"), {s("-c"), s("echo one; echo two >&2; exit 3")},
                                      &output),
              3);
    // Standard error is collected along with standard output. The empty last entry comes from
    // splitting at the final newline: "one\ntwo\n" gives three pieces.
    EXPECT_EQ(output, (QStringList{s("one"), s("two"), QString()}));
    QStringList untouched{s("kept")};
    // A program that cannot be started gives -1, and the caller's list keeps its old content
    // instead of being cleared.
    EXPECT_EQ(QFRoutingTable::runTask(s("/nonexistent/program"), {}, &untouched), -1);
    EXPECT_EQ(untouched, QStringList{s("kept")});
}

// Callers must be able to tell "no route" from "could not read", so a failed dump has to come back
// as an error from each lookup tried here.
TEST_F(QFRoutingTableTest, AnUnreadableTableIsAnErrorNotAnEmptyTable) {
    int reads = 0;
    QFKernelRoutes::setDumpSource([&reads](int) -> QFResult<QList<QFKernelRoute>> {
        ++reads;
        return QFError{s("netlink"), 1, s("dump interrupted")};
    });
    const auto route = QFRoutingTable::getRouteForAddress(QFIPAddress(s("192.0.2.1")));
    EXPECT_FALSE(route.ok());
    // Counted right after the first lookup, because the later lookups read the table again and
    // would raise the number. An interrupted dump is tried kDumpAttempts times before the error is
    // returned.
    EXPECT_EQ(reads, QFKernelRoutes::kDumpAttempts);
    EXPECT_FALSE(QFRoutingTable::getDefaultRouteForIPVersion(4).ok());
    EXPECT_FALSE(QFRoutingTable::addressIsLinkLocal(QFIPAddress(s("192.0.2.1"))).ok());

    // An interrupted read followed by a whole one is just retried.
    reads = 0;
    // The first read fails with ENOBUFS, which counts as worth retrying, and the second returns
    // one route.
    QFKernelRoutes::setDumpSource([&reads](int family) -> QFResult<QList<QFKernelRoute>> {
        if (++reads == 1) {
            return QFError{s("posix"), ENOBUFS, s("out of buffer")};
        }
        QFKernelRoute route;
        route.family = family;
        route.destination = QByteArray(4, '\0');
        route.gateway = QByteArray::fromHex("c0000201");
        return QList<QFKernelRoute>{route};
    });
    const auto retried = QFRoutingTable::getRouteForAddress(QFIPAddress(s("198.51.100.1")));
    ASSERT_TRUE(retried.ok());
    ASSERT_TRUE(retried.value().has_value());
    EXPECT_EQ(retried.value()->getGateway()->address(), s("192.0.2.1"));
    // One failed read and one good one; the loop stops at the first success instead of using up
    // its attempts.
    EXPECT_EQ(reads, 2);

    // A failure that another read would not mend is not retried.
    reads = 0;
    QFKernelRoutes::setDumpSource([&reads](int) -> QFResult<QList<QFKernelRoute>> {
        ++reads;
        // EPERM would come back on each attempt, so the error is returned after a single read.
        return QFError{s("posix"), EPERM, s("no permission")};
    });
    EXPECT_FALSE(QFRoutingTable::ipv4Table().ok());
    EXPECT_EQ(reads, 1);
}

// Feeds hand-made kernel entries to routeEntry(), which needs no privileges and covers kinds of
// route that would be awkward to set up for real.
TEST_F(QFRoutingTableTest, DecodesClonedRejectedAndLinkRoutes) {
    QFKernelRoute cloned;
    cloned.family = AF_INET;
    cloned.destination = QByteArray::fromHex("c0000207");
    cloned.prefixLength = 32;
    cloned.gateway = QByteArray::fromHex("0a080001");
    cloned.cloned = true;
    // The last argument asks for cloned routes to be left out, so the same entry gives nothing
    // with true and a route with false. A family that differs from the one requested gives nothing
    // either way.
    EXPECT_FALSE(QFRoutingTable::routeEntry(cloned, AF_INET, true).has_value());
    ASSERT_TRUE(QFRoutingTable::routeEntry(cloned, AF_INET, false).has_value());
    EXPECT_FALSE(QFRoutingTable::routeEntry(cloned, AF_INET6, false).has_value());
    EXPECT_EQ(QFRoutingTable::routeEntry(cloned, AF_INET, false)->getNetwork()->prefix(), 32);

    QFKernelRoute reject;
    reject.family = AF_INET6;
    reject.destination = QByteArray::fromHex("20010db8000000000000000000000000");
    reject.prefixLength = 32;
    reject.reject = true;
    // Family 0 accepts an entry of either version, so this IPv6 route gets through without
    // AF_INET6 being asked for.
    const auto rejected = QFRoutingTable::routeEntry(reject, 0, true);
    ASSERT_TRUE(rejected.has_value());
    EXPECT_TRUE(rejected->rejected());
    // A reject route has no gateway, but that must not make it look link-local. It decodes with
    // its rejected flag set and still does not count as valid.
    EXPECT_FALSE(rejected->linkLocal());
    EXPECT_FALSE(rejected->isValid());

    QFKernelRoute link;
    link.family = AF_INET;
    link.destination = QByteArray::fromHex("0a080000");
    link.prefixLength = 24;
    link.interfaceIndex = 0x7fff; // names no interface
    const auto onLink = QFRoutingTable::routeEntry(link, AF_INET, true);
    ASSERT_TRUE(onLink.has_value());
    EXPECT_TRUE(onLink->linkLocal());
    // The link text is built from the interface index in decimal, 0x7fff being 32767. An index
    // without a name leaves the interface empty but does not stop the entry from decoding.
    EXPECT_EQ(onLink->linkLocalGateway(), s("link#32767"));
    EXPECT_TRUE(onLink->interface().isEmpty());
}

TEST_F(QFRoutingTableTest, AddsFindsAndRemovesRoutesInTheKernelTable) {
    if (!canUseNetworkNamespaces()) {
        GTEST_SKIP() << "needs root and /dev/net/tun";
    }
    runInNetworkNamespace([] {
        TwoTunnels rig;
        ASSERT_TRUE(rig.build());
        const QFRoute host =
            QFRoute::withAddressMaskGateway(s("203.0.113.7"), s("255.255.255.255"), s("10.8.0.1"));
        const QFRoute network =
            QFRoute::withAddressMaskGateway(s("198.51.100.0"), s("255.255.255.0"), s("10.8.0.1"));
        const QFRoute wide =
            QFRoute::withAddressMaskGateway(s("198.51.0.0"), s("255.255.0.0"), s("10.9.0.1"));
        const QFRoute fallback =
            QFRoute::withAddressMaskGateway(s("0.0.0.0"), s("0.0.0.0"), s("10.8.0.1"));
        // A second default route, bound to utun11. Being scoped lets it sit beside the unscoped
        // default through 10.8.0.1.
        QFRoute scopedRoute = QFRoute::withNetworkGatewayInterface(
            QFIPNetwork(s("0.0.0.0/0")), QFIPAddress(s("10.9.0.1")), s("utun11"));
        scopedRoute.setInterfaceScoped(true);
        const QFRoute& scopedDefault = scopedRoute;
        const QFRoute ipv6 = QFRoute::withAddressPrefixGateway(s("fd00:1::"), 48, s("fd00::1"));

        for (const QFRoute* route : {&host, &network, &wide, &fallback, &scopedDefault, &ipv6}) {
            ASSERT_TRUE(QFRoutingTable::addRoute(*route)) << route->description().toStdString();
        }
        // Adding the same route twice reports failure instead of passing silently.
        EXPECT_FALSE(QFRoutingTable::addRoute(host)); // already there

        auto table = QFRoutingTable::ipv4Table();
        ASSERT_TRUE(table.ok());
        // The route was added without an interface, but the one read back carries utun10, the
        // device that reaches 10.8.0.1. Equality compares interfaces, so the expected route has to
        // name it.
        EXPECT_TRUE(table.value().contains(QFRoute::withNetworkGatewayInterface(
            QFIPNetwork(s("203.0.113.7/32")), QFIPAddress(s("10.8.0.1")), s("utun10"))));
        // The kernel's own route to the point-to-point network is reached on the link.
        bool sawLink = false;
        for (const QFRoute& route : table.value()) {
            if (route.linkLocal() && route.interface() == s("utun10")) {
                sawLink = true;
                EXPECT_EQ(route.getNetwork()->addressAndMask(), s("10.8.0.0/255.255.255.0"));
                EXPECT_TRUE(route.isValid());
            }
        }
        EXPECT_TRUE(sawLink);

        EXPECT_EQ(routeFor("203.0.113.7")->getNetwork()->prefix(), 32);
        EXPECT_EQ(routeFor("198.51.100.9")->getNetwork()->prefix(), 24);
        EXPECT_EQ(routeFor("198.51.7.1")->getGateway()->address(), s("10.9.0.1"));
        EXPECT_TRUE(routeFor("192.0.2.1")->isDefault());
        EXPECT_EQ(routeFor("fd00:1::5")->getNetwork()->prefix(), 48);
        EXPECT_TRUE(QFRoutingTable::addressIsLinkLocal(QFIPAddress(s("10.8.0.77"))).value());
        EXPECT_FALSE(QFRoutingTable::addressIsLinkLocal(QFIPAddress(s("203.0.113.7"))).value());
        auto all = QFRoutingTable::getAllRoutesForAddress(QFIPAddress(s("198.51.100.9")));
        ASSERT_TRUE(all.ok());
        EXPECT_EQ(all.value().size(), 4); // /24, /16, the default and the scoped default

        // Without an interface name the search wants the unscoped default; naming utun11 finds the
        // scoped one.
        const auto unscoped = QFRoutingTable::getDefaultRouteForIPVersion(4);
        ASSERT_TRUE(unscoped.ok() && unscoped.value().has_value());
        EXPECT_EQ(unscoped.value()->interface(), s("utun10"));
        EXPECT_FALSE(unscoped.value()->interfaceScoped());
        const auto onUtun11 = QFRoutingTable::getDefaultRouteForIPVersion(4, s("utun11"));
        ASSERT_TRUE(onUtun11.ok() && onUtun11.value().has_value());
        EXPECT_TRUE(onUtun11.value()->interfaceScoped());
        EXPECT_EQ(onUtun11.value()->getGateway()->address(), s("10.9.0.1"));
        // An unknown version is not an error: the result is ok but holds no route. Version 6 gives
        // the same answer here because the only IPv6 route added was a /48.
        EXPECT_FALSE(QFRoutingTable::getDefaultRouteForIPVersion(5).value().has_value());
        EXPECT_FALSE(QFRoutingTable::getDefaultRouteForIPVersion(6).value().has_value());

        // Deleting the unscoped default leaves the scoped one, which never stands in for it.
        ASSERT_TRUE(QFRoutingTable::removeRoute(fallback));
        EXPECT_FALSE(QFRoutingTable::getDefaultRouteForIPVersion(4).value().has_value());
        // Address lookup is looser than the default route query: with the unscoped default gone,
        // it still falls back to the scoped one.
        EXPECT_TRUE(routeFor("192.0.2.1")->interfaceScoped());
        for (const QFRoute* route : {&host, &network, &wide, &scopedDefault, &ipv6}) {
            ASSERT_TRUE(QFRoutingTable::removeRoute(*route)) << route->description().toStdString();
        }
        // Removing a route that is already gone reports failure, the counterpart of the double add
        // above.
        EXPECT_FALSE(QFRoutingTable::removeRoute(host));
        // With both defaults removed nothing matches 192.0.2.1. The read itself succeeds, so this
        // is a real "no route" and not an error.
        EXPECT_FALSE(routeFor("192.0.2.1").has_value());
        EXPECT_EQ(routeFor("198.51.100.9"), std::nullopt);
        EXPECT_FALSE(QFRoutingTable::ipv4Table().value().contains(host));
    });
}

TEST_F(QFRoutingTableTest, RouteGetAnswersLikeTheRouteTool) {
    if (!canUseNetworkNamespaces()) {
        GTEST_SKIP() << "needs root and /dev/net/tun";
    }
    runInNetworkNamespace([] {
        TwoTunnels rig;
        ASSERT_TRUE(rig.build());
        // Runs the route program itself inside the namespace instead of a recorder, so its exit
        // status and printed lines are what is being checked.
        ASSERT_EQ(QFRoutingTable::runTask(s("/sbin/route"), words("-n add -net 10.0.0.0 10.8.0.1 "
                                                                  "-netmask 255.0.0.0")),
                  0);
        QStringList output;
        ASSERT_EQ(QFRoutingTable::runTask(s("/sbin/route"), words("-n get 10.1.2.3"), &output), 0);
        // contains() compares whole lines, so the leading spaces are part of the expected output:
        // four before "gateway:" and two before "interface:".
        EXPECT_TRUE(output.contains(s("    gateway: 10.8.0.1")))
            << output.join(QLatin1Char('|')).toStdString();
        EXPECT_TRUE(output.contains(s("  interface: utun10")));
        EXPECT_NE(QFRoutingTable::runTask(s("/sbin/route"), words("-n get 192.0.2.1"), &output), 0);
    });
}

namespace {

// Runs parseRouteLookUp() on fixed lines. A field with no usable line must stay nullopt, which is
// distinct from an empty string.
TEST(QFRoutingTableLookUp, ReadsTheLastWellFormedGatewayAndInterfaceLines) {
    struct Case {
        const char* name;
        QStringList lines;
        std::optional<QString> gateway;
        std::optional<QString> interfaceName;
    };
    const Case cases[] = {
        {"both",
         {s("   route to: 198.18.7.1"), s("    gateway: 192.0.2.1"), s("  interface: eth0")},
         s("192.0.2.1"),
         s("eth0")},
        {"the last line of a kind wins",
         {s("gateway: 192.0.2.1"), s("gateway: 192.0.2.2"), s("interface: eth0")},
         s("192.0.2.2"),
         s("eth0")},
        {"lines that are not two words are passed over",
         {s("gateway: 192.0.2.1"), s("gateway: 192.0.2.9 extra"), s("interface:")},
         s("192.0.2.1"),
         std::nullopt},
        {"nothing printed", {}, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        // Adds the case name to a failure message, since the checks below share the same lines for
        // each case.
        SCOPED_TRACE(c.name);
        const QFRoutingTable::RouteLookUp found = QFRoutingTable::parseRouteLookUp(c.lines);
        EXPECT_EQ(found.gateway, c.gateway);
        EXPECT_EQ(found.interfaceName, c.interfaceName);
    }
}

} // namespace
