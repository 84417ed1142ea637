/** @brief Tests of the interface-DNS route steps on real tunnels in a namespace of the test's own.
 */
#include "helper/dns/QFInterfaceRoutes.h"

#include "framework/core/QFFileDescriptor.h"
#include "framework/core/QFLog.h"
#include "framework/host/QFRoutingTable.h"
#include "framework/platform/netlink/QFNetworkTools.h"
#include "framework/platform/netlink/QFTunDevice.h"
#include "framework/platform/store/QFDynamicStore.h"
#include "helper/dns/QFInterfaceDNS.h"
#include "tests/support/TestText.h"
#include "tests/support/fakes/RecordingNetworkTools.h"
#include "tests/support/fakes/RecordingResolverBackend.h"
#include "tests/support/net/NetworkNamespace.h"
#include "tests/support/system/TemporaryRoot.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

namespace {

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
        m_dns->setInterfaceDNS(fullDNS(QStringLiteral("203.0.113.5"), QString()));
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
            ASSERT_TRUE(rig.build());
            auto raw = QFNetworkTools::instance();
            // The tunnel alone carries the default route.
            ASSERT_EQ(raw->route(words("delete default 192.0.2.1")), 0);
            ASSERT_EQ(raw->route(words("add default 10.8.0.1")), 0);
            auto tools = RecordingNetworkTools::install(true);
            m_dns->setInterfaceDNS(fullDNS(QString(), QString::fromLatin1(allTraffic)));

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
        });
    }
}

TEST_F(QFInterfaceRoutesTest, RemovalGivesTheNextServiceItsIPv6DefaultRoute) {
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
        ASSERT_FALSE(QFRoutingTable::getDefaultRouteForIPVersion(6).value().has_value());
        m_dns->removeInterfaceDNS(QStringLiteral("utun21"));
        const auto route = QFRoutingTable::getDefaultRouteForIPVersion(6);
        ASSERT_TRUE(route.ok() && route.value());
        EXPECT_EQ(route.value()->interface(), QStringLiteral("utun20"));
        EXPECT_EQ(route.value()->getGateway()->address(), QStringLiteral("fd20::1"));
        EXPECT_FALSE(route.value()->interfaceScoped());
    });
    EXPECT_EQ(m_store.value(QStringLiteral("Setup:/Network/Global/IPv4"))
                  .toMap()
                  .value(QStringLiteral("ServiceOrder"))
                  .toStringList(),
              QStringList{QStringLiteral("uplink")});
}
