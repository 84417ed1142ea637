/** @brief Tests of the interface-DNS route steps on real tunnels in a namespace of the test's own.
 */
#include "helper/dns/QFInterfaceRoutes.h"

#include "framework/core/QFFileDescriptor.h"
#include "framework/core/QFLog.h"
#include "framework/host/QFRoutingTable.h"
#include "framework/platform/netlink/QFLinkTable.h"
#include "framework/platform/netlink/QFNetworkTools.h"
#include "framework/platform/netlink/QFTunDevice.h"
#include "framework/platform/store/QFDynamicStore.h"
#include "helper/dns/QFInterfaceDNS.h"
#include "helper/system/changes/QFSetAsideRoutes.h"
#include "helper/system/cleanup/QFLeftoverCleanup.h"
#include "tests/support/Eventually.h"
#include "tests/support/LoggedWarnings.h"
#include "tests/support/TestText.h"
#include "tests/support/fakes/RecordingNetworkTools.h"
#include "tests/support/fakes/RecordingResolverBackend.h"
#include "tests/support/net/HostRoutingState.h"
#include "tests/support/net/NetworkNamespace.h"
#include "tests/support/net/ScratchNamespaces.h"
#include "tests/support/system/files/TemporaryRoot.h"

#include <gtest/gtest.h>

#include <QFile>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

// utun20 stands for the host's uplink (192.0.2.2, gateway 192.0.2.1, fd20::2/64, the default
// route), utun21 for the tunnel (10.8.0.2 -> 10.8.0.1). They go away with their descriptors.
struct Rig {
    QFFileDescriptor uplink;
    QFFileDescriptor tunnel;

    bool build() {
        auto first = QFTunDevice::open(QFTunDevice::Kind::Utun, 20);
        auto second = QFTunDevice::open(QFTunDevice::Kind::Utun, 21);
        if (!first || !second) {
            return false;
        }
        uplink = std::move(first).value().descriptor;
        tunnel = std::move(second).value().descriptor;
        auto tools = QFNetworkTools::instance();
        return tools->ifconfig(words("utun20 192.0.2.2 192.0.2.1 netmask 255.255.255.0 add")) ==
                   0 &&
               tools->ifconfig(words("utun20 inet6 fd20::2/64")) == 0 &&
               tools->ifconfig(words("utun20 up")) == 0 &&
               tools->ifconfig(words("utun21 10.8.0.2 10.8.0.1 netmask 255.255.255.0 add")) == 0 &&
               tools->ifconfig(words("utun21 up")) == 0 &&
               tools->route(words("add default 192.0.2.1")) == 0;
    }
    /// The same, with the default route through the tunnel alone.
    bool buildWithTheDefaultThroughTheTunnel() {
        auto tools = QFNetworkTools::instance();
        return build() && tools->route(words("delete default 192.0.2.1")) == 0 &&
               tools->route(words("add default 10.8.0.1")) == 0 && settled();
    }
    /// Once the uplink's IPv6 address has passed duplicate address detection: its local route
    /// comes only then.
    static bool settled() {
        return eventually([] { return runShell(s("ip addr | grep -q tentative")) != 0; });
    }
};

// A host as a desktop's network manager sets it up: up0 its wired link, with the default route
// learnt by DHCP (a metric, the link's MTU) and an IPv6 default learnt from a router's
// advertisement (preferred high, expiring); wl0 a second link with a default route of its own
// behind the first. utun21 is the tunnel (10.8.0.2 -> 10.8.0.1); with `allIPv4` it carries both
// halves of the IPv4 space, as the vendor engine routes all traffic.
struct DesktopRig {
    QFFileDescriptor tunnel;

    bool build(bool allIPv4) {
        const int wired = runShell(QStringLiteral(
            "ip link add up0 type veth peer name up1 && ip link set up1 up && ip link set up0 up "
            "&& "
            "ip addr add 192.0.2.2/24 dev up0 && ip -6 addr add fd20::2/64 dev up0 nodad && "
            "ip route add default via 192.0.2.1 dev up0 proto dhcp metric 100 mtu 1450 && "
            "ip -6 route add default via fe80::1 dev up0 proto ra metric 100 pref high "
            "expires 1800 && "
            "ip link add wl0 type veth peer name wl1 && ip link set wl1 up && ip link set wl0 up "
            "&& "
            "ip addr add 192.168.77.2/24 dev wl0 && "
            "ip route add default via 192.168.77.1 dev wl0 proto dhcp metric 600"));
        auto device = QFTunDevice::open(QFTunDevice::Kind::Utun, 21);
        if (wired != 0 || !device) {
            return false;
        }
        tunnel = std::move(device).value().descriptor;
        auto tools = QFNetworkTools::instance();
        if (tools->ifconfig(words("utun21 10.8.0.2 10.8.0.1 netmask 255.255.255.0 add")) != 0 ||
            tools->ifconfig(words("utun21 up")) != 0) {
            return false;
        }
        if (allIPv4 && (tools->route(words("add -net 0.0.0.0/1 10.8.0.1")) != 0 ||
                        tools->route(words("add -net 128.0.0.0/1 10.8.0.1")) != 0)) {
            return false;
        }
        // The links' IPv6 link-local addresses get their local routes once duplicate address
        // detection is over: the host is as it will stay only then.
        return eventually([] { return runShell(s("ip addr | grep -q tentative")) != 0; });
    }
};

class QFInterfaceRoutesTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!canUseNetworkNamespaces()) {
            GTEST_SKIP() << "needs root for a network namespace";
        }
        QFInterfaceDNS::Options options;
        options.resolver = std::make_shared<RecordingResolverBackend>();
        options.flushDNS = [] {};
        options.primaryWaitRounds = 1;
        options.primaryWaitInterval = std::chrono::milliseconds(1);
        m_dns = std::make_unique<QFInterfaceDNS>(std::move(options));
    }
    void TearDown() override { QFNetworkTools::setInstance({}); }

    static QFInterfaceDNS::Request fullDNS(const QString& vpnServer, const QString& allTraffic) {
        QFInterfaceDNS::Request request;
        request.interface = QStringLiteral("utun21");
        request.fullDNS = true;
        request.dnsServers = {QStringLiteral("10.8.0.1")};
        request.vpnServer = vpnServer;
        request.allTraffic = allTraffic;
        return request;
    }
    static QStringList defaultRouteCalls(const QStringList& calls) {
        QStringList found;
        for (const QString& call : calls) {
            if (call.startsWith(QStringLiteral("route add 0.0.0.0")) ||
                call.startsWith(QStringLiteral("route delete 0.0.0.0")) ||
                call.contains(QStringLiteral(":: "))) {
                found.append(call);
            }
        }
        return found;
    }

    TemporaryRoot m_root;
    QFDynamicStore m_store{QStringLiteral("test")};
    std::unique_ptr<QFInterfaceDNS> m_dns;
};

} // namespace

TEST_F(QFInterfaceRoutesTest, RouterOfAnInterfaceFromTheRouteTool) {
    runInNetworkNamespace([&] {
        Rig rig;
        ASSERT_TRUE(rig.build());
        const auto route =
            QFInterfaceRoutes::getIPv4RouteAndInterfaceForAddress(QStringLiteral("203.0.113.5"));
        ASSERT_TRUE(route);
        EXPECT_EQ(route->first.address(), QStringLiteral("192.0.2.1"));
        EXPECT_EQ(route->second, QStringLiteral("utun20"));
        const auto uplinkRouter =
            QFInterfaceRoutes::getIPv4RouterForInterface(QStringLiteral("utun20"));
        ASSERT_TRUE(uplinkRouter);
        EXPECT_EQ(uplinkRouter->address(), QStringLiteral("192.0.2.1"));
        EXPECT_FALSE(QFInterfaceRoutes::getIPv4RouterForInterface(QStringLiteral("utun21")));

        // A default route scoped to the tunnel names its router.
        ASSERT_EQ(QFNetworkTools::instance()->route(words("add default 10.8.0.1 -ifscope utun21")),
                  0);
        const auto router = QFInterfaceRoutes::getIPv4RouterForInterface(QStringLiteral("utun21"));
        ASSERT_TRUE(router);
        EXPECT_EQ(router->address(), QStringLiteral("10.8.0.1"));
    });
}

TEST_F(QFInterfaceRoutesTest, FullDNSPinsTheServerForTheCallAndLeavesTheUplinkDefault) {
    runInNetworkNamespace([&] {
        Rig rig;
        ASSERT_TRUE(rig.build());
        auto tools = RecordingNetworkTools::install(true);
        auto warnings = std::make_shared<QStringList>();
        auto warningsLock = std::make_shared<std::mutex>();
        QFLog::setSink(
            [warnings, warningsLock](QFLog::Level level, const QString&, const QString& text) {
                if (level >= QFLog::Level::Warning) {
                    std::scoped_lock lock(*warningsLock);
                    warnings->append(text);
                }
            });
        EXPECT_TRUE(m_dns->setInterfaceDNS(fullDNS(QStringLiteral("203.0.113.5"), QString())).ok());
        QFLog::setSink({});
        // The uplink's default route was never taken away, so putting it back finds it there:
        // nothing failed, and nothing may say so.
        EXPECT_EQ(*warnings, QStringList());

        const QStringList calls = tools->calls();
        const QString add =
            QStringLiteral("route add 203.0.113.5 192.0.2.1 -netmask 255.255.255.255");
        const QString remove =
            QStringLiteral("route delete 203.0.113.5 192.0.2.1 -netmask 255.255.255.255");
        ASSERT_TRUE(calls.contains(add)) << calls.join(QLatin1Char('\n')).toStdString();
        EXPECT_GT(calls.indexOf(remove), calls.indexOf(add));
        const auto server =
            QFRoutingTable::getRouteForAddress(QFIPAddress(QStringLiteral("203.0.113.5")));
        ASSERT_TRUE(server.ok() && server.value());
        EXPECT_TRUE(server.value()->isDefault());

        // The uplink's default route is still the host's, unscoped.
        const auto uplink = QFRoutingTable::getDefaultRouteForIPVersion(4);
        ASSERT_TRUE(uplink.ok() && uplink.value());
        EXPECT_EQ(uplink.value()->interface(), QStringLiteral("utun20"));
        // The key store saw the real tunnel: its service state is the kernel's addresses.
        const QVariantMap state =
            m_store.value(QStringLiteral("State:/Network/Service/com.quillfen.Tolvane.utun21/IPv4"))
                .toMap();
        EXPECT_EQ(state.value(QStringLiteral("InterfaceName")), QStringLiteral("utun21"));
        EXPECT_EQ(state.value(QStringLiteral("Addresses")).toStringList(),
                  QStringList{QStringLiteral("10.8.0.2")});
    });
}

TEST_F(QFInterfaceRoutesTest, ATunnelCarryingAllTrafficKeepsItsDefaultRoute) {
    for (const char* allTraffic : {"46", "6", ""}) {
        SCOPED_TRACE(allTraffic);
        runInNetworkNamespace([&] {
            Rig rig;
            ASSERT_TRUE(rig.buildWithTheDefaultThroughTheTunnel());
            const QString before = hostRoutingState();
            auto tools = RecordingNetworkTools::install(true);
            EXPECT_TRUE(
                m_dns->setInterfaceDNS(fullDNS(QString(), QString::fromLatin1(allTraffic))).ok());

            const auto route =
                QFRoutingTable::getDefaultRouteForIPVersion(4, QStringLiteral("utun21"));
            ASSERT_TRUE(route.ok());
            if (QString::fromLatin1(allTraffic).contains(QLatin1Char('4'))) {
                EXPECT_TRUE(route.value().has_value());
                EXPECT_TRUE(defaultRouteCalls(tools->calls()).isEmpty())
                    << tools->calls().join(QLatin1Char('\n')).toStdString();
            } else {
                // Not all of the IPv4 traffic: the default route goes back to the host.
                EXPECT_FALSE(route.value().has_value());
            }
            QFNetworkTools::setInstance({});
            // Once the tunnel's DNS goes, the route it lost is back as it was.
            EXPECT_TRUE(m_dns->removeInterfaceDNS(QStringLiteral("utun21")).ok());
            EXPECT_EQ(hostRoutingState().toStdString(), before.toStdString());
            EXPECT_FALSE(QFile::exists(QFSetAsideRoutes::path()));
        });
    }
}

// A tunnel's default route set aside goes with the tunnel's link: when its DNS goes after the
// link, there is nothing to put back, nothing fails, and nothing stays on record.
TEST_F(QFInterfaceRoutesTest, ARouteSetAsideOnALinkThatWentAwayIsForgotten) {
    runInNetworkNamespace([&] {
        Rig rig;
        ASSERT_TRUE(rig.buildWithTheDefaultThroughTheTunnel());
        EXPECT_TRUE(m_dns->setInterfaceDNS(fullDNS(QString(), QString())).ok());
        ASSERT_TRUE(QFile::exists(QFSetAsideRoutes::path()));
        rig.tunnel.reset(); // the tunnel's device goes with its descriptor
        ASSERT_TRUE(eventually([] { return QFLinkTable::indexOfName(s("utun21")) == 0; }));
        const QStringList warnings = warningsDuring(
            [&] { EXPECT_TRUE(m_dns->removeInterfaceDNS(QStringLiteral("utun21")).ok()); });
        EXPECT_EQ(warnings, QStringList());
        EXPECT_FALSE(QFile::exists(QFSetAsideRoutes::path()));
        EXPECT_FALSE(QFRoutingTable::getDefaultRouteForIPVersion(4).value().has_value());
    });
}

// The removal of a tunnel's DNS gives the services after it in the order no default route they
// did not have: the host's routes never moved (nothing here scopes a former primary service's
// route), so one made now would be a route of the helper's that outlives the connection.
TEST_F(QFInterfaceRoutesTest, RemovalMakesUpNoDefaultRouteForTheNextService) {
    ASSERT_FALSE(
        m_store
            .setValue(QStringLiteral("Setup:/Network/Global/IPv4"),
                      QVariantMap{{QStringLiteral("ServiceOrder"),
                                   QVariantList{QStringLiteral("com.quillfen.Tolvane.utun21"),
                                                QStringLiteral("uplink")}}})
            .failed());
    ASSERT_FALSE(
        m_store
            .setValue(QStringLiteral("State:/Network/Service/uplink/IPv6"),
                      QVariantMap{{QStringLiteral("InterfaceName"), QStringLiteral("utun20")},
                                  {QStringLiteral("Router"), QStringLiteral("fd20::1")}})
            .failed());
    runInNetworkNamespace([&] {
        Rig rig;
        ASSERT_TRUE(rig.build());
        const QString before = hostRoutingState();
        EXPECT_TRUE(m_dns->removeInterfaceDNS(QStringLiteral("utun21")).ok());
        EXPECT_FALSE(QFRoutingTable::getDefaultRouteForIPVersion(6).value().has_value());
        EXPECT_EQ(hostRoutingState().toStdString(), before.toStdString());
    });
    EXPECT_EQ(m_store.value(QStringLiteral("Setup:/Network/Global/IPv4"))
                  .toMap()
                  .value(QStringLiteral("ServiceOrder"))
                  .toStringList(),
              QStringList{QStringLiteral("uplink")});
}

// A full-DNS request waits, bounded, for its tunnel to become the primary service. It stops
// waiting, and leaves the routes alone, as soon as the tunnel's DNS is withdrawn (the tunnel
// ends) or the helper stops: its reply is not held up, nor the tunnel's end, nor the stop.
TEST_F(QFInterfaceRoutesTest, AWaitForThePrimaryServiceEndsWithTheTunnelOrTheHelper) {
    for (const bool stops : {false, true}) {
        SCOPED_TRACE(stops ? "the helper stops" : "the tunnel ends");
        runInNetworkNamespace([&] {
            Rig rig; // utun20 carries the default route: the tunnel never becomes primary
            ASSERT_TRUE(rig.build() && rig.settled());
            const QString before = hostRoutingState();
            QFInterfaceDNS::Options options;
            options.resolver = std::make_shared<RecordingResolverBackend>();
            options.flushDNS = [] {};
            options.primaryWaitRounds = 300; // 30 s
            QFInterfaceDNS dns(std::move(options));
            std::atomic<bool> answered{false};
            std::thread request([&] {
                EXPECT_TRUE(dns.setInterfaceDNS(fullDNS(QString(), QString())).ok());
                answered = true;
            });
            EXPECT_TRUE(eventually([&] {
                return m_store.value(s("State:/Network/Service/com.quillfen.Tolvane.utun21/DNS"))
                    .isValid();
            }));
            EXPECT_FALSE(answered.load());
            if (stops) {
                dns.stopWaiting();
            } else {
                dns.withdrawInterfaceDNS(s("utun21"));
            }
            EXPECT_TRUE(eventually([&] { return answered.load(); }, 10s))
                << "the request still waits";
            request.join();
            EXPECT_EQ(hostRoutingState().toStdString(), before.toStdString());
            EXPECT_TRUE(dns.removeInterfaceDNS(s("utun21")).ok());
        });
    }
}

// Whatever a registration asks, on whichever link, and however it ends (its removal, or the next
// start of a helper that died before it), the host's routes in every table and family are
// exactly as before: a route the steps take away comes back as the kernel had it, a default
// route is never copied, and none is made up.
TEST_F(QFInterfaceRoutesTest, EveryRegistrationLeavesADesktopsRoutesAsTheyWere) {
    struct Case {
        const char* name;
        const char* interface;
        bool fullDNS;
        const char* allTraffic;
        bool serviceOrder; ///< the store orders the wired link's service, which names its router
        bool helperDies;   ///< no removal: the next start puts the host back
    };
    const Case cases[] = {
        {"full DNS, all IPv4 traffic through the tunnel", "utun21", true, "4", false, false},
        {"full DNS, the tunnel's own networks only", "utun21", true, "", false, false},
        {"split DNS", "utun21", false, "", false, false},
        {"full DNS, the wired link's service ordered with its router", "utun21", true, "", true,
         false},
        {"full DNS named on the host's own wired link", "up0", true, "", false, false},
        {"full DNS named on the host's own wired link, the helper dying", "up0", true, "", false,
         true},
        {"full DNS, the helper dying", "utun21", true, "4", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* key : {"Setup:/Network/Global/IPv4", "State:/Network/Service/Wired/IPv4",
                                "State:/Network/Service/Wired/IPv6"}) {
            ASSERT_TRUE(m_store.removeValue(s(key)).ok());
        }
        if (c.serviceOrder) {
            ASSERT_TRUE(m_store
                            .setValue(s("Setup:/Network/Global/IPv4"),
                                      QVariantMap{{s("ServiceOrder"), QVariantList{s("Wired")}}})
                            .ok());
            ASSERT_TRUE(m_store
                            .setValue(s("State:/Network/Service/Wired/IPv4"),
                                      QVariantMap{{s("InterfaceName"), s("up0")},
                                                  {s("Router"), s("192.0.2.1")}})
                            .ok());
            ASSERT_TRUE(m_store
                            .setValue(s("State:/Network/Service/Wired/IPv6"),
                                      QVariantMap{{s("InterfaceName"), s("up0")},
                                                  {s("Router"), s("fe80::1")}})
                            .ok());
        }
        ASSERT_TRUE(runInScratchNamespaces(false, [&] {
            SCOPED_TRACE(c.name); // the trace is the thread's own
            ASSERT_EQ(runShell(s("ip link set lo up")), 0);
            DesktopRig rig;
            ASSERT_TRUE(rig.build(QString::fromLatin1(c.allTraffic).contains(QLatin1Char('4'))));
            const QString before = hostRoutingState();
            QFInterfaceDNS::Request request = fullDNS(s("203.0.113.5"), s(c.allTraffic));
            request.interface = s(c.interface);
            request.fullDNS = c.fullDNS;
            EXPECT_TRUE(m_dns->setInterfaceDNS(request).ok());
            if (c.helperDies) {
                QFLeftoverCleanup::Options options;
                options.resolver = std::make_shared<RecordingResolverBackend>();
                options.flushDNS = [] {};
                QFLeftoverCleanup cleanup(options);
                cleanup.cleanupDNS();
                cleanup.cleanupRoutes();
            } else {
                EXPECT_TRUE(m_dns->removeInterfaceDNS(s(c.interface)).ok());
            }
            EXPECT_EQ(hostRoutingState().toStdString(), before.toStdString());
        }));
    }
}
