/** @brief Tests of what a "setInterfaceDNS" request plans to write, from a store given as a map. */
#include "helper/dns/QFInterfaceDNS.h"

#include "framework/core/addresses/QFIPAddress.h"

#include <QMap>

#include <gtest/gtest.h>

namespace {

// The IPv4 state of an interface with one host address. It has no Router entry, which the test
// adds where it needs one.
QVariantMap hostIPv4State(const QString& address) {
    return {{QStringLiteral("Addresses"), QVariantList{address}},
            {QStringLiteral("SubnetMasks"), QVariantList{QStringLiteral("255.255.255.255")}}};
}

} // namespace

// planSet() reads the store through a function and returns the writes as a list. Nothing applies
// them here, so each step changes the map by hand and plans again on top of what the earlier steps
// inserted.
TEST(QFInterfaceDNSPlan, TapInterfacesGetARouterAndKeepTheirServiceState) {
    QMap<QString, QVariant> store;
    store.insert(QStringLiteral("State:/Network/Interface/tap0/IPv4"),
                 hostIPv4State(QStringLiteral("10.60.0.2")));
    store.insert(
        QStringLiteral("State:/Network/Interface/tap0/IPv6"),
        QVariantMap{{QStringLiteral("Addresses"), QVariantList{QStringLiteral("fd60::2")}}});
    const QString service = QStringLiteral("State:/Network/Service/svc/");
    // Captures the map by reference, so later inserts are seen. A key that is not there gives an
    // invalid QVariant.
    const auto read = [&store](const QString& key) { return store.value(key); };
    QFInterfaceDNS::Request request;
    request.interface = QStringLiteral("tap0");
    request.dnsServers = {QStringLiteral("fd60::1"), QStringLiteral("10.60.0.1")};
    // Finds no router for any argument, which leaves the request and the store as the places a
    // router can come from.
    const auto noRouter = [](const QString&) { return std::optional<QFIPAddress>(); };
    // Returns an invalid QVariant when the plan does not write the key. The isValid() checks below
    // rest on this to tell "not written" from "written as an empty map".
    const auto valueOf = [](const QFInterfaceDNS::ServiceWrites& plan, const QString& key) {
        for (const auto& [written, value] : plan.writes) {
            if (written == key) {
                return value;
            }
        }
        return QVariant();
    };

    // No router anywhere: the service cannot become primary.
    auto plan = QFInterfaceDNS::planSet(request, QStringLiteral("svc"), read, noRouter);
    ASSERT_TRUE(plan);
    EXPECT_FALSE(plan->routerReady);
    // The servers keep the order of the request, with the IPv6 one first.
    EXPECT_EQ(plan->dns.value(QStringLiteral("ServerAddresses")).toStringList(),
              (QStringList{QStringLiteral("fd60::1"), QStringLiteral("10.60.0.1")}));
    EXPECT_FALSE(valueOf(*plan, service + QStringLiteral("IPv4"))
                     .toMap()
                     .contains(QStringLiteral("Router")));
    EXPECT_TRUE(valueOf(*plan, service + QStringLiteral("IPv6")).isValid());

    // The gateway given; then the service's own router wins over it, and its ARP state stays.
    request.ipv4Gateway = QStringLiteral("10.60.0.1");
    plan = QFInterfaceDNS::planSet(request, QStringLiteral("svc"), read, noRouter);
    EXPECT_TRUE(plan->routerReady);
    EXPECT_EQ(valueOf(*plan, service + QStringLiteral("IPv4"))
                  .toMap()
                  .value(QStringLiteral("NetworkSignature")),
              QStringLiteral("IPv4.Router=10.60.0.1"));
    store.insert(
        service + QStringLiteral("IPv4"),
        QVariantMap{{QStringLiteral("Router"), QStringLiteral("10.60.0.254")},
                    {QStringLiteral("ARPResolvedIPAddress"), QStringLiteral("10.60.0.254")},
                    {QStringLiteral("Other"), QStringLiteral("dropped")}});
    // Even an empty map counts as an IPv6 state that exists, so the next plan has no write for
    // this key.
    store.insert(service + QStringLiteral("IPv6"), QVariantMap{});
    plan = QFInterfaceDNS::planSet(request, QStringLiteral("svc"), read, noRouter);
    const QVariantMap ipv4 = valueOf(*plan, service + QStringLiteral("IPv4")).toMap();
    EXPECT_EQ(ipv4.value(QStringLiteral("Router")), QStringLiteral("10.60.0.254"));
    EXPECT_EQ(ipv4.value(QStringLiteral("ARPResolvedIPAddress")), QStringLiteral("10.60.0.254"));
    EXPECT_FALSE(ipv4.contains(QStringLiteral("Other")));
    EXPECT_EQ(ipv4.value(QStringLiteral("InterfaceName")), QStringLiteral("tap0"));
    // A tap service's IPv6 state is written only once.
    EXPECT_FALSE(valueOf(*plan, service + QStringLiteral("IPv6")).isValid());

    // The interface's state names a router already: kept, and nothing to wait for.
    QVariantMap withRouter = hostIPv4State(QStringLiteral("10.60.0.2"));
    withRouter.insert(QStringLiteral("Router"), QStringLiteral("10.60.0.9"));
    store.insert(QStringLiteral("State:/Network/Interface/tap0/IPv4"), withRouter);
    // Full DNS adds the service's DNS under "Setup:" as well, checked at the end.
    request.fullDNS = true;
    plan = QFInterfaceDNS::planSet(request, QStringLiteral("svc"), read, noRouter);
    EXPECT_FALSE(plan->routerReady);
    EXPECT_EQ(
        valueOf(*plan, service + QStringLiteral("IPv4")).toMap().value(QStringLiteral("Router")),
        QStringLiteral("10.60.0.9"));
    EXPECT_TRUE(valueOf(*plan, QStringLiteral("Setup:/Network/Service/svc/DNS")).isValid());
}
