/** @brief Tests of the synthesised interface and global keys built from kernel records. */
#include "framework/platform/store/QFInterfaceKeys.h"
#include "tests/support/TestText.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

namespace {

QFKernelRoute halfRoute(int index, const char* destinationHex) {
    QFKernelRoute route;
    route.family = AF_INET;
    route.destination = QByteArray::fromHex(destinationHex);
    route.prefixLength = 1;
    route.interfaceIndex = index;
    return route;
}

// Four zero bytes as the destination mark the default route. The prefix length is not set here, so
// the helper relies on the record's own default for it. The gateway is given as hex in network
// order: "0a1e0001" is 10.30.0.1.
QFKernelRoute defaultRoute(int index, const char* gatewayHex, quint32 metric, bool scoped) {
    QFKernelRoute route;
    route.family = AF_INET;
    route.destination = QByteArray(4, '\0');
    route.gateway = QByteArray::fromHex(gatewayHex);
    route.interfaceIndex = index;
    route.metric = metric;
    route.interfaceScoped = scoped;
    return route;
}

} // namespace

TEST(QFInterfaceKeysTest, BuildsTheKeysTheSystemWouldFill) {
    QFLinkRecord utun;
    utun.index = 7;
    utun.name = s("utun10");
    utun.up = utun.running = true;
    // up and running stay untouched on this link, and the Active value expected further down
    // depends on those defaults.
    QFLinkRecord down;
    down.index = 8;
    down.name = s("vtap0");
    // Index 7 is fixed here, so each address belongs to utun10 and vtap0 is left without one. An
    // empty peer string decodes to an empty array, which stands for an address without a peer.
    const auto address = [](int family, const char* local, const char* peer, int prefix) {
        QFAddressRecord record;
        record.index = 7;
        record.family = family;
        record.local = QByteArray::fromHex(local);
        record.peer = QByteArray::fromHex(peer);
        record.prefixLength = prefix;
        return record;
    };
    const QFAddressRecord peer = address(AF_INET, "0a080002", "0a080001", 24);
    const QFAddressRecord second = address(AF_INET, "0a140002", "", 16);
    const QFAddressRecord ipv6 = address(AF_INET6, "fd000000000000000000000000000002", "", 64);
    const QVariantMap keys = QFInterfaceKeys::build({utun, down}, {peer, second, ipv6},
                                                    {defaultRoute(8, "0a1e0001", 5, true),
                                                     defaultRoute(7, "0a080001", 100, false),
                                                     defaultRoute(8, "0a1e0001", 50, false)});

    const QVariantMap ipv4 = keys.value(s("State:/Network/Interface/utun10/IPv4")).toMap();
    EXPECT_EQ(ipv4.value(s("Addresses")).toStringList(),
              (QStringList{s("10.8.0.2"), s("10.20.0.2")}));
    EXPECT_EQ(ipv4.value(s("SubnetMasks")).toStringList(),
              (QStringList{s("255.255.255.0"), s("255.255.0.0")}));
    // The second address has no peer and adds no placeholder, so this list can be shorter than
    // Addresses.
    EXPECT_EQ(ipv4.value(s("DestAddresses")).toStringList(), QStringList{s("10.8.0.1")});
    const QVariantMap v6 = keys.value(s("State:/Network/Interface/utun10/IPv6")).toMap();
    EXPECT_EQ(v6.value(s("Addresses")).toStringList(), QStringList{s("fd00::2")});
    EXPECT_EQ(v6.value(s("PrefixLength")).toList(), QVariantList{qlonglong(64)});
    // An interface without addresses gets no IPv4 key at all rather than an empty one, while its
    // Link key is still built.
    EXPECT_FALSE(keys.contains(s("State:/Network/Interface/vtap0/IPv4")));
    EXPECT_EQ(keys.value(s("State:/Network/Interface/vtap0/Link")).toMap().value(s("Active")),
              QVariant(false));
    EXPECT_EQ(
        keys.value(s("State:/Network/Interface")).toMap().value(s("Interfaces")).toStringList(),
        (QStringList{s("utun10"), s("vtap0")}));
    // The best unscoped default route names the primary interface.
    EXPECT_EQ(keys.value(s("State:/Network/Global/IPv4")).toMap(),
              (QVariantMap{{s("PrimaryInterface"), s("vtap0")}, {s("Router"), s("10.30.0.1")}}));

    EXPECT_TRUE(QFInterfaceKeys::isSynthesised(s("State:/Network/Interface/utun10/IPv6")));
    EXPECT_TRUE(QFInterfaceKeys::isSynthesised(s("State:/Network/Global/IPv4")));
    // Matching needs more than the prefix: a DNS entry is not built from kernel records, an empty
    // interface name is refused, and so is the Setup domain.
    EXPECT_FALSE(QFInterfaceKeys::isSynthesised(s("State:/Network/Interface/utun10/DNS")));
    EXPECT_FALSE(QFInterfaceKeys::isSynthesised(s("State:/Network/Interface//IPv4")));
    EXPECT_FALSE(QFInterfaceKeys::isSynthesised(s("Setup:/Network/Interface/utun10/IPv4")));
}

// A tunnel that takes all traffic with the two halves of the address space carries the default
// traffic by longest match, so it is the primary interface; one half alone does not make it so.
TEST(QFInterfaceKeysTest, BothHalvesOfTheAddressSpaceMakeTheTunnelPrimary) {
    QFLinkRecord uplink;
    uplink.index = 2;
    uplink.name = QStringLiteral("eth0");
    uplink.up = uplink.running = true;
    QFLinkRecord tunnel;
    tunnel.index = 9;
    tunnel.name = QStringLiteral("utun10");
    tunnel.up = tunnel.running = true;
    const QString global = QStringLiteral("State:/Network/Global/IPv4");
    const QString primary = QStringLiteral("PrimaryInterface");
    struct Case {
        const char* name;
        QList<QFKernelRoute> routes;
        QString expected;
    };
    // The uplink holds an ordinary default route in each case, with the best possible metric of 0,
    // so the tunnel can win by prefix length alone. In the last case both halves exist, but on
    // indexes 9 and 2, so neither interface covers the whole space and eth0 stays primary.
    const Case cases[] = {
        {"both halves",
         {defaultRoute(2, "c0a80001", 0, false), halfRoute(9, "00000000"),
          halfRoute(9, "80000000")},
         QStringLiteral("utun10")},
        {"one half",
         {defaultRoute(2, "c0a80001", 0, false), halfRoute(9, "00000000")},
         QStringLiteral("eth0")},
        {"halves on two interfaces",
         {defaultRoute(2, "c0a80001", 0, false), halfRoute(9, "00000000"),
          halfRoute(2, "80000000")},
         QStringLiteral("eth0")},
    };
    for (const Case& testCase : cases) {
        const QVariantMap keys = QFInterfaceKeys::build({uplink, tunnel}, {}, testCase.routes);
        EXPECT_EQ(keys.value(global).toMap().value(primary).toString(), testCase.expected)
            << testCase.name;
    }
}
