#include "helper/ostrelle/QFOstrelleRoutes.h"

#include "framework/platform/netlink/QFKernelRoutes.h"
#include "framework/platform/netlink/QFLinkTable.h"
#include "framework/platform/netlink/QFNetworkTools.h"
#include "framework/platform/netlink/QFTunDevice.h"
#include "framework/platform/process/QFToolArguments.h"
#include "helper/system/changes/QFHelperChangeRecord.h"
#include "tests/support/TestText.h"
#include "tests/support/net/HostRoutingState.h"
#include "tests/support/net/NetworkNamespace.h"
#include "tests/support/net/ScratchNamespaces.h"
#include "tests/support/system/files/TemporaryRoot.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <functional>
#include <mutex>

namespace {

/// Route tool double: records every argument list, answers look-ups with canned output and
/// fails the lists a test picks. Performs nothing.
class ScriptedRouteTools : public QFNetworkTools {
public:
    int ifconfig(const QStringList&) override { return 0; }
    int route(const QStringList& arguments, QStringList* output) override {
        std::scoped_lock lock(m_lock);
        m_calls.append(arguments.join(QLatin1Char(' ')));
        if (arguments.value(1) == QStringLiteral("get")) {
            if (output != nullptr) {
                *output = lookUpOutput.value(arguments.value(2));
            }
            return 0;
        }
        return failWhen && failWhen(arguments) ? 1 : 0;
    }
    std::optional<InterfaceData> interfaceData(const QString& name) override {
        std::scoped_lock lock(m_lock);
        return interfaces.contains(name) ? std::optional(interfaces.value(name)) : std::nullopt;
    }

    QStringList calls() {
        std::scoped_lock lock(m_lock);
        return m_calls;
    }
    void clearCalls() {
        std::scoped_lock lock(m_lock);
        m_calls.clear();
    }

    QHash<QString, QStringList> lookUpOutput;
    QHash<QString, InterfaceData> interfaces;
    std::function<bool(const QStringList&)> failWhen;

private:
    std::mutex m_lock;
    QStringList m_calls;
};

/// A link `name` with one address (`local` and `peer` in hexadecimal, `peer` empty for none).
QFNetworkTools::InterfaceData linkWithAddress(const QString& name, const char* local,
                                              const char* peer, int prefixLength) {
    QFNetworkTools::InterfaceData data;
    data.link.name = name;
    QFAddressRecord address;
    address.local = QByteArray::fromHex(local);
    address.peer = QByteArray::fromHex(peer);
    address.family = address.local.size() == 4 ? AF_INET : AF_INET6;
    address.prefixLength = prefixLength;
    data.addresses.append(address);
    return data;
}

class QFOstrelleRoutesTest : public ::testing::Test {
protected:
    void SetUp() override {
        tools = std::make_shared<ScriptedRouteTools>();
        QFNetworkTools::setInstance(tools);
    }
    void TearDown() override { QFNetworkTools::setInstance({}); }

    static QFIPNetwork net(const char* address, const char* mask) {
        return QFIPNetwork(QString::fromLatin1(address), QString::fromLatin1(mask));
    }
    static QFIPAddress ip(const char* address) { return QFIPAddress(QString::fromLatin1(address)); }

    /// The change record lives in this root, not in the host's state folder.
    TemporaryRoot root;
    std::shared_ptr<ScriptedRouteTools> tools;
    QFOstrelleRoutes routes;
};

TEST_F(QFOstrelleRoutesTest, AddAndDeleteUseTheRouteToolArguments) {
    routes.addIPv4Route(net("10.0.0.0", "255.0.0.0"), ip("192.168.100.1"));
    routes.addIPv4Route(net("10.1.0.0", "255.255.0.0"), ip("192.168.100.1"),
                        QStringLiteral("utun3"));
    routes.markUp();
    routes.takeDown();
    EXPECT_EQ(tools->calls(),
              (QStringList{
                  QStringLiteral("-n add -net 10.0.0.0 192.168.100.1 -netmask 255.0.0.0"),
                  QStringLiteral("-n add -net 10.1.0.0 192.168.100.1 -netmask 255.255.0.0 "
                                 "-ifscope utun3"),
                  QStringLiteral("-n delete -net 10.0.0.0 192.168.100.1 -netmask 255.0.0.0"),
                  QStringLiteral("-n delete -net 10.1.0.0 192.168.100.1 -netmask 255.255.0.0 "
                                 "-ifscope utun3"),
              }));
}

TEST_F(QFOstrelleRoutesTest, ARouteThatCouldNotBeAddedIsNeverDeleted) {
    // Deleting a route the engine did not add could take away one the host had already.
    tools->failWhen = [](const QStringList& arguments) {
        return arguments.value(3) == QStringLiteral("10.0.0.0");
    };
    EXPECT_FALSE(routes.addIPv4Route(net("10.0.0.0", "255.0.0.0"), ip("10.213.0.1")));
    EXPECT_TRUE(routes.addIPv4Route(net("10.30.0.0", "255.255.0.0"), ip("10.213.0.1")));
    routes.markUp();
    tools->clearCalls();
    routes.takeDown();
    EXPECT_EQ(
        tools->calls(),
        (QStringList{QStringLiteral("-n delete -net 10.30.0.0 10.213.0.1 -netmask 255.255.0.0")}));
    ASSERT_EQ(routes.entries().size(), 2); // the record is kept
}

TEST_F(QFOstrelleRoutesTest, HostRouteGoesThroughTheGatewayOfTheServersOwnLookUp) {
    tools->lookUpOutput.insert(
        QStringLiteral("198.18.7.1"),
        {QStringLiteral("   route to: 198.18.7.1"), QStringLiteral("destination: 198.18.7.0"),
         QStringLiteral("    gateway: 192.0.2.254"), QStringLiteral("  interface: eth1")});
    // The default route's gateway is another one: it must not be used.
    tools->lookUpOutput.insert(QStringLiteral("default"), {QStringLiteral("gateway: 192.0.2.1")});
    EXPECT_TRUE(routes.addServerHostRoute(ip("198.18.7.1")).ok());
    EXPECT_EQ(tools->calls(),
              (QStringList{QStringLiteral("-n get 198.18.7.1"),
                           QStringLiteral("-n add -net 198.18.7.1 192.0.2.254 -netmask "
                                          "255.255.255.255 -interface eth1")}));
}

TEST_F(QFOstrelleRoutesTest, DirectlyReachableServerGetsNoHostRoute) {
    tools->lookUpOutput.insert(
        QStringLiteral("198.18.7.1"),
        {QStringLiteral("destination: 198.18.7.0"), QStringLiteral("  interface: veth0")});
    tools->interfaces.insert(s("veth0"), linkWithAddress(s("veth0"), "c6120702", "", 30));
    EXPECT_TRUE(routes.addServerHostRoute(ip("198.18.7.1")).ok());
    EXPECT_EQ(tools->calls(), (QStringList{QStringLiteral("-n get 198.18.7.1")}));
    EXPECT_TRUE(routes.entries().isEmpty());
}

// The server's host route copies the way the look-up says the host reaches the server: the
// gateway on its interface, on-link when the host's route is, or the interface alone where the
// host reaches the server directly on a link that is not one of the link's own networks (a
// default route bound to a point-to-point link). IPv6 servers alike.
TEST_F(QFOstrelleRoutesTest, TheServersHostRouteCopiesTheWayTheHostReachesIt) {
    struct Case {
        const char* name;
        const char* server;
        QStringList lookUp;
        const char* added; ///< what is added after the look-up; none: nothing
    };
    const Case cases[] = {
        {"an on-link gateway",
         "198.18.7.1",
         {s("gateway: 192.0.2.1"), s("interface: eth0"), s("flags: <UP,GATEWAY,ONLINK>")},
         "-n add -net 198.18.7.1 192.0.2.1 -netmask 255.255.255.255 -interface eth0 -onlink"},
        {"a point-to-point link",
         "198.18.7.1",
         {s("interface: ppp0"), s("flags: <UP>")},
         "-n add -net 198.18.7.1 -netmask 255.255.255.255 -interface ppp0"},
        {"the peer of the point-to-point link",
         "10.64.64.65",
         {s("interface: ppp0"), s("flags: <UP>")},
         nullptr},
        {"an IPv6 link-local gateway",
         "2001:db8:7::1",
         {s("gateway: fe80::1"), s("interface: eth0"), s("flags: <UP,GATEWAY>")},
         "-n add -inet6 -net 2001:db8:7::1 fe80::1 -prefixlen 128 -interface eth0"},
        {"an IPv6 point-to-point link",
         "2001:db8:7::1",
         {s("interface: ppp0"), s("flags: <UP>")},
         "-n add -inet6 -net 2001:db8:7::1 -prefixlen 128 -interface ppp0"},
    };
    tools->interfaces.insert(s("ppp0"), linkWithAddress(s("ppp0"), "0a404040", "0a404041", 32));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tools->lookUpOutput.insert(s(c.server), c.lookUp);
        tools->clearCalls();
        QFOstrelleRoutes kept;
        const QFStatus status = kept.addServerHostRoute(ip(c.server));
        EXPECT_TRUE(status.ok()) << (status.ok() ? "" : status.error().message.toStdString());
        QStringList expected{s("-n get ") + s(c.server)};
        if (c.added != nullptr) {
            expected.append(s(c.added));
        }
        EXPECT_EQ(tools->calls(), expected);
    }
}

// A server the engine cannot keep outside its tunnel is an error that says why, never a
// connection whose packets to its own server go into the tunnel.
TEST_F(QFOstrelleRoutesTest, AServerThatCannotBeKeptOutsideTheTunnelIsAnError) {
    tools->lookUpOutput.insert(s("198.18.7.1"), {s("gateway: 192.0.2.254"), s("interface: eth1")});
    tools->failWhen = [](const QStringList& arguments) { return arguments.value(1) == s("add"); };
    const QFStatus refused = routes.addServerHostRoute(ip("198.18.7.1"));
    ASSERT_TRUE(refused.failed());
    EXPECT_EQ(refused.error().message.toStdString(),
              "the kernel refused the route \"add -net 198.18.7.1 192.0.2.254 -netmask "
              "255.255.255.255 -interface eth1\"");
    const QFStatus unrouted = routes.addServerHostRoute(ip("198.18.9.1"));
    ASSERT_TRUE(unrouted.failed());
    EXPECT_EQ(unrouted.error().message.toStdString(), "the host has no route to it");
}

TEST_F(QFOstrelleRoutesTest, LookUpTakesTheLastWellFormedLines) {
    const auto lookUp = QFOstrelleRoutes::parseLookUp(
        {QStringLiteral("gateway: 192.0.2.1"), QStringLiteral("gateway: 192.0.2.2"),
         QStringLiteral("gateway: 192.0.2.3 extra"), QStringLiteral("interface: eth0"),
         QStringLiteral("  interface:  eth1")});
    ASSERT_TRUE(lookUp.gateway);
    EXPECT_EQ(lookUp.gateway->address(), QStringLiteral("192.0.2.2"));
    EXPECT_EQ(lookUp.interfaceName, QStringLiteral("eth0"));
}

TEST_F(QFOstrelleRoutesTest, SuspendAndResumeTakeRoutesAwayAndPutThemBack) {
    EXPECT_FALSE(routes.suspend()); // routes not up yet
    EXPECT_FALSE(routes.resume());  // not suspended
    routes.addIPv4Route(net("10.30.0.0", "255.255.0.0"), ip("10.213.0.1"));
    routes.markUp();
    tools->clearCalls();
    EXPECT_TRUE(routes.suspend());
    EXPECT_FALSE(routes.suspend());
    EXPECT_TRUE(routes.isSuspended());
    EXPECT_TRUE(routes.resume());
    EXPECT_FALSE(routes.resume());
    EXPECT_EQ(
        tools->calls(),
        (QStringList{QStringLiteral("-n delete -net 10.30.0.0 10.213.0.1 -netmask 255.255.0.0"),
                     QStringLiteral("-n add -net 10.30.0.0 10.213.0.1 -netmask 255.255.0.0")}));
    EXPECT_EQ(routes.entries().size(), 1); // resuming does not record a second time
}

TEST_F(QFOstrelleRoutesTest, TunnelEndingWhileSuspendedDeletesNothingAndResumeAddsNothing) {
    routes.addIPv4Route(net("10.30.0.0", "255.255.0.0"), ip("10.213.0.1"));
    routes.markUp();
    ASSERT_TRUE(routes.suspend());
    tools->clearCalls();
    routes.takeDown();
    EXPECT_FALSE(routes.resume());
    EXPECT_TRUE(tools->calls().isEmpty());
}

// A route into the tunnel never stands without its twin: the twin comes before it, stays through
// its removal, and goes only once nothing is routed into the tunnel, before the server's host
// route that keeps the server reachable past it. Suspend takes both away; resume puts the twin
// back before its route.
TEST_F(QFOstrelleRoutesTest, TwinsComeBeforeTheirRoutesAndGoOnlyAfterThem) {
    tools->lookUpOutput.insert(s("198.18.7.1"), {s("gateway: 192.0.2.254"), s("interface: eth1")});
    const QString host = s("-net 198.18.7.1 192.0.2.254 -netmask 255.255.255.255 -interface eth1");
    const QString route = s("-net 10.30.0.0 10.213.0.1 -netmask 255.255.0.0");
    const QString twin = s("-inet -net 10.30.0.0/16 -blackhole -metric 2000000007");
    const auto add = [](const QString& what) { return s("-n add ") + what; };
    const auto del = [](const QString& what) { return s("-n delete ") + what; };
    const struct {
        const char* step;
        std::function<void()> act;
        QStringList calls;
    } steps[] = {
        {"up",
         [&] {
             EXPECT_TRUE(routes.addServerHostRoute(ip("198.18.7.1")).ok());
             EXPECT_TRUE(
                 routes
                     .addTunnelRoute(net("10.30.0.0", "255.255.0.0"), ip("10.213.0.1"), 2000000007)
                     .ok());
             routes.markUp();
         },
         {s("-n get 198.18.7.1"), add(host), add(twin), add(route)}},
        {"suspend", [&] { routes.suspend(); }, {del(host), del(route), del(twin)}},
        {"resume", [&] { routes.resume(); }, {add(host), add(twin), add(route)}},
        {"tunnel ending", [&] { routes.takeDown(); }, {del(route)}},
        {"tunnel gone", [&] { routes.removeRemaining(); }, {del(twin), del(host)}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.step);
        tools->clearCalls();
        step.act();
        EXPECT_EQ(tools->calls().join(s(" | ")).toStdString(),
                  step.calls.join(s(" | ")).toStdString());
    }
}

// Two tunnels to one server share its host route through the host's gateway: the first to end
// leaves it to the second, whose packets to its server still leave by that gateway rather than
// into its own tunnel, and it stays on the change record until the last one ends.
TEST(QFOstrelleSharedServerRouteTest, TheFirstTunnelToEndLeavesTheServersRouteToTheOther) {
    if (!canUseNetworkNamespaces()) {
        GTEST_SKIP() << "needs root and /dev/net/tun";
    }
    TemporaryRoot root;
    runInNetworkNamespace([&] {
        // The host's way out: a link with its gateway, the server beyond it, and a tunnel that
        // takes everything else.
        auto outside = QFTunDevice::open(QFTunDevice::Kind::Utun, 20);
        auto tunnel = QFTunDevice::open(QFTunDevice::Kind::Utun, 21);
        ASSERT_TRUE(outside.ok() && tunnel.ok());
        const auto tools = QFNetworkTools::instance();
        ASSERT_EQ(tools->ifconfig(
                      {s("utun20"), s("198.18.5.2"), s("netmask"), s("255.255.255.0"), s("up")}),
                  0);
        ASSERT_EQ(tools->ifconfig({s("utun21"), s("10.213.0.2"), s("10.213.0.1"), s("up")}), 0);
        ASSERT_EQ(tools->route({s("add"), s("-net"), s("0.0.0.0/1"), s("10.213.0.1")}, nullptr), 0);
        ASSERT_EQ(tools->route({s("add"), s("-net"), s("128.0.0.0/1"), s("10.213.0.1")}, nullptr),
                  0);
        const QFIPAddress server(s("203.0.113.9"));
        // The server is reached through the tunnel until a host route says otherwise.
        ASSERT_EQ(
            tools->route({s("add"), s("-net"), s("203.0.113.0/24"), s("198.18.5.1")}, nullptr), 0);
        const auto wayToServer = [] {
            const auto route = QFKernelRoutes::lookup(QByteArray::fromHex("cb007109"));
            return route ? QFIPAddress::addressTextWithBytes(route.value().gateway) : QString();
        };
        QFOstrelleRoutes first;
        QFOstrelleRoutes second;
        ASSERT_TRUE(first.addServerHostRoute(server).ok());
        // The tunnel's own network would take the server's packets once its host route went.
        ASSERT_EQ(
            tools->route({s("delete"), s("-net"), s("203.0.113.0/24"), s("198.18.5.1")}, nullptr),
            0);
        EXPECT_TRUE(second.addServerHostRoute(server).ok());
        EXPECT_EQ(wayToServer().toStdString(), "198.18.5.1");

        first.removeRemaining();
        EXPECT_EQ(wayToServer().toStdString(), "198.18.5.1")
            << "the second tunnel's server is routed into it";
        EXPECT_EQ(QFHelperChangeRecord::routes().size(), 1);
        second.removeRemaining();
        EXPECT_EQ(wayToServer().toStdString(), "10.213.0.1");
        EXPECT_TRUE(QFHelperChangeRecord::routes().isEmpty());
    });
}

// Against the kernel, in both families: the route copied from the look-up keeps the server on
// the host's way out once a tunnel takes every address, and goes at the end, the table exact.
TEST(QFOstrelleServerWayOutTest, TheCopiedRouteKeepsTheServerOnTheHostsWayOut) {
    if (!canUseNetworkNamespaces()) {
        GTEST_SKIP() << "needs root and /dev/net/tun";
    }
    struct Case {
        const char* name;
        const char* wayOut; ///< run by sh: the host's way out
        const char* server;
        const char* device;  ///< where the server's packets must leave
        const char* gateway; ///< through which gateway; empty: none
    };
    const Case cases[] = {
        {"IPv4, on-link gateway", "ip route add default via 192.0.2.1 dev pmw0 onlink",
         "203.0.113.9", "pmw0", "192.0.2.1"},
        {"IPv4, on-link next-hop object",
         "ip nexthop add id 5 via 192.0.2.1 dev pmw0 onlink && ip route add default nhid 5",
         "203.0.113.9", "pmw0", "192.0.2.1"},
        // The kernel then shows the route's next-hop object by its number alone.
        {"IPv4, on-link next-hop object, kept to itself",
         "ip nexthop add id 5 via 192.0.2.1 dev pmw0 onlink && ip route add default nhid 5 && "
         "sysctl -qw net.ipv4.nexthop_compat_mode=0",
         "203.0.113.9", "pmw0", "192.0.2.1"},
        {"IPv4, point-to-point link", "ip route add default dev utun20 scope link", "203.0.113.9",
         "utun20", ""},
        {"IPv6, on-link gateway", "ip -6 route add default via 2001:db8:ff::1 dev pmw0 onlink",
         "2001:db8:7::9", "pmw0", "2001:db8:ff::1"},
        {"IPv6, link-local gateway", "ip -6 route add default via fe80::1 dev pmw0",
         "2001:db8:7::9", "pmw0", "fe80::1"},
        {"IPv6, point-to-point link", "ip -6 route add default dev utun20", "2001:db8:7::9",
         "utun20", ""},
    };
    TemporaryRoot root;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runInNetworkNamespace([&] {
            auto outside = QFTunDevice::open(QFTunDevice::Kind::Utun, 20);
            auto tunnel = QFTunDevice::open(QFTunDevice::Kind::Utun, 21);
            ASSERT_TRUE(outside.ok() && tunnel.ok());
            // No IPv6 link-local addresses on the veth: they would come after their duplicate
            // address detection, while the table is being compared.
            ASSERT_EQ(runShell(s("ip link add pmw0 type veth peer name pmw1 && "
                                 "ip link set pmw0 addrgenmode none && "
                                 "ip link set pmw1 addrgenmode none && "
                                 "ip link set pmw0 up && ip link set pmw1 up && "
                                 "ip addr add 10.99.0.2/24 dev pmw0 && "
                                 "ip -6 addr add 2001:db8:99::2/64 dev pmw0 nodad && "
                                 "ip addr add 100.64.0.2 peer 100.64.0.1 dev utun20 && "
                                 "ip link set utun20 up && "
                                 "ip addr add 10.213.0.2 peer 10.213.0.1 dev utun21 && "
                                 "ip link set utun21 up && ") +
                               s(c.wayOut)),
                      0);
            const QString before = hostRoutingState();
            const QFIPAddress server(s(c.server));
            QFOstrelleRoutes kept;
            const QFStatus status = kept.addServerHostRoute(server);
            ASSERT_TRUE(status.ok()) << status.error().message.toStdString();
            // The tunnel takes every address of both families.
            ASSERT_EQ(runShell(s("ip route add 0.0.0.0/1 via 10.213.0.1 && "
                                 "ip route add 128.0.0.0/1 via 10.213.0.1 && "
                                 "ip -6 route add ::/1 dev utun21 && "
                                 "ip -6 route add 8000::/1 dev utun21")),
                      0);
            const auto way = QFKernelRoutes::lookup(QFToolArguments::parseAddress(s(c.server)));
            ASSERT_TRUE(way.ok());
            EXPECT_EQ(QFLinkTable::nameOfIndex(way.value().interfaceIndex).toStdString(),
                      std::string(c.device));
            EXPECT_EQ(way.value().gateway.isEmpty()
                          ? std::string()
                          : QFIPAddress::addressTextWithBytes(way.value().gateway).toStdString(),
                      std::string(c.gateway));
            ASSERT_EQ(runShell(s("ip route del 0.0.0.0/1 && ip route del 128.0.0.0/1 && "
                                 "ip -6 route del ::/1 && ip -6 route del 8000::/1")),
                      0);
            kept.removeRemaining();
            EXPECT_EQ(hostRoutingState().toStdString(), before.toStdString());
            EXPECT_TRUE(QFHelperChangeRecord::routes().isEmpty());
        });
    }
}

} // namespace
