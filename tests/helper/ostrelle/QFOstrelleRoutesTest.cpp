#include "helper/ostrelle/QFOstrelleRoutes.h"

#include "framework/platform/netlink/QFKernelRoutes.h"
#include "framework/platform/netlink/QFNetworkTools.h"
#include "framework/platform/netlink/QFTunDevice.h"
#include "helper/system/changes/QFHelperChangeRecord.h"
#include "tests/support/TestText.h"
#include "tests/support/net/NetworkNamespace.h"
#include "tests/support/system/TemporaryRoot.h"

#include <gtest/gtest.h>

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
    std::optional<InterfaceData> interfaceData(const QString&) override { return std::nullopt; }

    QStringList calls() {
        std::scoped_lock lock(m_lock);
        return m_calls;
    }
    void clearCalls() {
        std::scoped_lock lock(m_lock);
        m_calls.clear();
    }

    QHash<QString, QStringList> lookUpOutput;
    std::function<bool(const QStringList&)> failWhen;

private:
    std::mutex m_lock;
    QStringList m_calls;
};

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
    EXPECT_TRUE(routes.addServerHostRoute(ip("198.18.7.1")));
    EXPECT_EQ(tools->calls(),
              (QStringList{QStringLiteral("-n get 198.18.7.1"),
                           QStringLiteral("-n add -net 198.18.7.1 192.0.2.254 -netmask "
                                          "255.255.255.255")}));
}

TEST_F(QFOstrelleRoutesTest, DirectlyReachableServerGetsNoHostRoute) {
    tools->lookUpOutput.insert(
        QStringLiteral("198.18.7.1"),
        {QStringLiteral("destination: 198.18.7.0"), QStringLiteral("  interface: veth0")});
    EXPECT_TRUE(routes.addServerHostRoute(ip("198.18.7.1")));
    EXPECT_EQ(tools->calls(), (QStringList{QStringLiteral("-n get 198.18.7.1")}));
    EXPECT_TRUE(routes.entries().isEmpty());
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
    const QString host = s("-net 198.18.7.1 192.0.2.254 -netmask 255.255.255.255");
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
             routes.addServerHostRoute(ip("198.18.7.1"));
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
        ASSERT_TRUE(first.addServerHostRoute(server));
        // The tunnel's own network would take the server's packets once its host route went.
        ASSERT_EQ(
            tools->route({s("delete"), s("-net"), s("203.0.113.0/24"), s("198.18.5.1")}, nullptr),
            0);
        EXPECT_TRUE(second.addServerHostRoute(server));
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

} // namespace
