/** @brief Tests of interface-scoped routes: only traffic bound to the interface may use them. */
#include "framework/platform/netlink/QFScopedRouteRules.h"

#include "framework/core/QFFileDescriptor.h"
#include "framework/host/QFRoutingTable.h"
#include "framework/platform/netlink/QFKernelRoutes.h"
#include "framework/platform/netlink/QFLinkTable.h"
#include "framework/platform/netlink/QFNetworkTools.h"
#include "framework/platform/netlink/QFTunDevice.h"
#include "tests/support/TestText.h"
#include "tests/support/net/NetworkNamespace.h"
#include "tests/support/net/ScratchNamespaces.h"
#include "tests/support/net/TwoTunnels.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

int route(const char* arguments) {
    return QFNetworkTools::instance()->route(words(arguments));
}

enum class Binding { None, Device, SourceAddress };

struct Probe {
    int family;
    const char* destination;
    const char* boundSource; ///< utun11's own address
};

// Sends one UDP datagram (or starts a TCP connection) to port 9 of the probe's destination; the
// errno of a refused send or connect, or 0.
int sendProbe(const Probe& probe, Binding binding, int type = SOCK_DGRAM) {
    QFFileDescriptor fd(::socket(probe.family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_storage storage{};
    socklen_t length = 0;
    auto fill = [&](const char* address, quint16 port) {
        storage = {};
        if (probe.family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(&storage);
            in->sin_family = AF_INET;
            in->sin_port = htons(port);
            inet_pton(AF_INET, address, &in->sin_addr);
            length = sizeof(sockaddr_in);
        } else {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(port);
            inet_pton(AF_INET6, address, &in6->sin6_addr);
            length = sizeof(sockaddr_in6);
        }
    };
    if (binding == Binding::Device) {
        const char name[] = "utun11";
        if (::setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, name, sizeof(name)) != 0) {
            return errno;
        }
    } else if (binding == Binding::SourceAddress) {
        fill(probe.boundSource, 0);
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0) {
            return errno;
        }
    }
    fill(probe.destination, 9);
    if (type == SOCK_STREAM) {
        const int result = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&storage), length);
        return result == 0 || errno == EINPROGRESS ? 0 : errno;
    }
    const char payload[] = "probe";
    if (::sendto(fd.get(), payload, sizeof(payload), 0, reinterpret_cast<sockaddr*>(&storage),
                 length) < 0) {
        return errno;
    }
    return 0;
}

// True when a UDP packet to the probe's destination comes out of `tun` before the deadline; other
// traffic (router solicitations and the like) is passed over.
bool packetLeaves(int tun, const Probe& probe) {
    unsigned char destination[16];
    inet_pton(probe.family, probe.destination, destination);
    const int offset = probe.family == AF_INET ? 16 : 24; // destination field of the IP header
    const size_t size = probe.family == AF_INET ? 4 : 16;
    for (int round = 0; round < 50; ++round) {
        pollfd waiting{tun, POLLIN, 0};
        if (::poll(&waiting, 1, 100) != 1) {
            continue;
        }
        unsigned char packet[2048];
        const ssize_t count = QFTunDevice::readPacket(tun, packet, sizeof(packet));
        const size_t header = QFTunDevice::kHeaderSize;
        if (count >= static_cast<ssize_t>(header + offset + size) &&
            std::memcmp(packet + header + offset, destination, size) == 0) {
            return true;
        }
    }
    return false;
}

// Discards whatever the kernel already sent out of `tun`.
void drain(int tun) {
    unsigned char packet[2048];
    pollfd waiting{tun, POLLIN, 0};
    while (::poll(&waiting, 1, 0) == 1) {
        if (QFTunDevice::readPacket(tun, packet, sizeof(packet)) < 0) {
            return;
        }
    }
}

QList<QFRouteRule> ourRules(int family) {
    QList<QFRouteRule> result;
    auto rules = QFScopedRouteRules::dump(family);
    EXPECT_TRUE(rules.ok());
    for (const QFRouteRule& rule : rules.ok() ? rules.value() : QList<QFRouteRule>()) {
        if (rule.protocol == QFScopedRouteRules::kProtocol) {
            result.append(rule);
        }
    }
    return result;
}

class QFScopedRouteRulesTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!canUseNetworkNamespaces()) {
            GTEST_SKIP() << "needs root and /dev/net/tun";
        }
    }
};

} // namespace

TEST_F(QFScopedRouteRulesTest, AScopedDefaultRouteCarriesOnlyTrafficBoundToItsInterface) {
    runInNetworkNamespace([] {
        TwoTunnels rig;
        ASSERT_TRUE(rig.build());
        ASSERT_EQ(route("add default 10.8.0.1"), 0);
        ASSERT_EQ(route("add -inet6 default fd00::1"), 0);
        ASSERT_EQ(route("add default 10.9.0.1 -ifscope utun11"), 0);
        ASSERT_EQ(route("add -inet6 default fd01::1 -ifscope utun11"), 0);

        const Probe probes[] = {{AF_INET, "192.0.2.1", "10.9.0.2"},
                                {AF_INET6, "2001:db8::1", "fd01::2"}};
        // With the ordinary default route, unbound traffic takes it.
        for (const Probe& probe : probes) {
            drain(rig.utun10.get());
            ASSERT_EQ(sendProbe(probe, Binding::None), 0) << probe.destination;
            EXPECT_TRUE(packetLeaves(rig.utun10.get(), probe)) << probe.destination;
        }

        ASSERT_EQ(route("delete default 10.8.0.1"), 0);
        ASSERT_EQ(route("delete -inet6 default fd00::1"), 0);

        // The kernel's own answer: no route for unbound traffic, the scoped one when bound.
        EXPECT_NE(runShell(s("ip route get 192.0.2.1 >/dev/null 2>&1")), 0);
        EXPECT_NE(runShell(s("ip -6 route get 2001:db8::1 >/dev/null 2>&1")), 0);
        EXPECT_EQ(
            runShell(s("ip route get 192.0.2.1 oif utun11 | grep -q 'via 10.9.0.1 dev utun11'")),
            0);
        EXPECT_EQ(runShell(s(
                      "ip -6 route get 2001:db8::1 oif utun11 | grep -q 'via fd01::1 dev utun11'")),
                  0);
        EXPECT_EQ(runShell(s("ip route get 192.0.2.1 from 10.9.0.2 | grep -q 'dev utun11'")), 0);
        EXPECT_FALSE(QFKernelRoutes::lookup(QByteArray::fromHex("c0000201")).ok());

        // And the traffic itself, datagrams and connections.
        for (const Probe& probe : probes) {
            for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
                EXPECT_EQ(sendProbe(probe, Binding::None, type), ENETUNREACH)
                    << probe.destination << " " << type;
                for (Binding binding : {Binding::Device, Binding::SourceAddress}) {
                    drain(rig.utun11.get());
                    ASSERT_EQ(sendProbe(probe, binding, type), 0) << probe.destination;
                    EXPECT_TRUE(packetLeaves(rig.utun11.get(), probe)) << probe.destination;
                }
            }
        }

        // Reading back: the scoped routes are in the table view, flagged, and never stand in
        // for the unscoped default.
        EXPECT_FALSE(QFRoutingTable::getDefaultRouteForIPVersion(4).value().has_value());
        const auto scoped = QFRoutingTable::getDefaultRouteForIPVersion(4, s("utun11"));
        ASSERT_TRUE(scoped.ok() && scoped.value().has_value());
        EXPECT_TRUE(scoped.value()->interfaceScoped());
        EXPECT_EQ(scoped.value()->getGateway()->address(), s("10.9.0.1"));
        const auto mostSpecific = QFRoutingTable::getRouteForAddress(QFIPAddress(s("192.0.2.1")));
        ASSERT_TRUE(mostSpecific.ok() && mostSpecific.value().has_value());
        EXPECT_TRUE(mostSpecific.value()->interfaceScoped());

        const quint32 table =
            QFScopedRouteRules::tableForInterface(QFLinkTable::indexOfName(s("utun11")));
        const QList<QFRouteRule> rules = ourRules(AF_INET);
        ASSERT_EQ(rules.size(), 2);
        for (const QFRouteRule& rule : rules) {
            EXPECT_EQ(rule.table, table);
            EXPECT_EQ(rule.priority, QFScopedRouteRules::kPriority);
        }
        EXPECT_EQ(ourRules(AF_INET6).size(), 2); // fd01::2; no rule for a link-local address

        // Removal through the table's own view; the rules go with the last route.
        QFRoute ipv4 = *scoped.value();
        ASSERT_TRUE(QFRoutingTable::removeRoute(ipv4));
        EXPECT_TRUE(ourRules(AF_INET).isEmpty());
        EXPECT_EQ(ourRules(AF_INET6).size(), 2);
        const auto scoped6 = QFRoutingTable::getDefaultRouteForIPVersion(6, s("utun11"));
        ASSERT_TRUE(scoped6.ok() && scoped6.value().has_value());
        ASSERT_TRUE(QFRoutingTable::removeRoute(*scoped6.value()));
        EXPECT_TRUE(ourRules(AF_INET6).isEmpty());
    });
}

TEST_F(QFScopedRouteRulesTest, RulesFollowTheInterfaceAndAGoneInterfaceLosesItsRules) {
    runInNetworkNamespace([] {
        TwoTunnels rig;
        ASSERT_TRUE(rig.build());
        auto extra = QFTunDevice::open(QFTunDevice::Kind::Utun, 12);
        ASSERT_TRUE(extra.ok());
        QFFileDescriptor utun12 = std::move(extra).value().descriptor;
        auto tools = QFNetworkTools::instance();
        ASSERT_EQ(tools->ifconfig(words("utun12 10.12.0.2 10.12.0.1 netmask 255.255.255.0 add")),
                  0);
        ASSERT_EQ(tools->ifconfig(words("utun12 up")), 0);
        const quint32 gone =
            QFScopedRouteRules::tableForInterface(QFLinkTable::indexOfName(s("utun12")));
        ASSERT_EQ(route("add -net 198.51.100.0 10.12.0.1 -netmask 255.255.255.0 -ifscope utun12"),
                  0);
        EXPECT_EQ(ourRules(AF_INET).size(), 2);

        // A second scoped route on utun11 after utun11 gained an address: its rules cover both
        // addresses; the device utun12 disappearing leaves rules the next change drops.
        ASSERT_EQ(tools->ifconfig(words("utun11 10.19.0.2 10.19.0.1 netmask 255.255.255.0 add")),
                  0);
        utun12.reset();
        ASSERT_EQ(QFLinkTable::indexOfName(s("utun12")), 0);
        EXPECT_EQ(ourRules(AF_INET).size(), 2); // the kernel keeps them
        ASSERT_EQ(route("add -net 198.51.100.0 10.9.0.1 -netmask 255.255.255.0 -ifscope utun11"),
                  0);
        const QList<QFRouteRule> rules = ourRules(AF_INET);
        EXPECT_EQ(rules.size(), 3) << "oif utun11, from 10.9.0.2, from 10.19.0.2";
        for (const QFRouteRule& rule : rules) {
            EXPECT_NE(rule.table, gone);
        }
        // Adding the same route again fails and leaves the rules as they are.
        EXPECT_NE(route("add -net 198.51.100.0 10.9.0.1 -netmask 255.255.255.0 -ifscope utun11"),
                  0);
        EXPECT_EQ(ourRules(AF_INET).size(), 3);
        // A scoped reject route lives in the same table and is read back as scoped.
        ASSERT_EQ(route("add -net 203.0.113.0 -netmask 255.255.255.0 10.9.0.1 -ifscope utun11 "
                        "-reject"),
                  0);
        auto table = QFRoutingTable::ipv4Table();
        ASSERT_TRUE(table.ok());
        bool sawGateway = false;
        bool sawReject = false;
        for (const QFRoute& entry : table.value()) {
            sawGateway =
                sawGateway || (entry.interfaceScoped() && entry.interface() == s("utun11") &&
                               entry.getGateway()->address() == s("10.9.0.1"));
            // A route that only discards has no gateway, so it is read back empty but flagged.
            sawReject = sawReject || (entry.interfaceScoped() && entry.rejected());
        }
        EXPECT_TRUE(sawGateway);
        EXPECT_TRUE(sawReject);
        EXPECT_EQ(route("delete -net 198.51.100.0 10.9.0.1 -netmask 255.255.255.0 -ifscope utun11"),
                  0);
        EXPECT_EQ(ourRules(AF_INET).size(), 3); // the reject route still needs them
        EXPECT_EQ(route("delete -net 203.0.113.0 -netmask 255.255.255.0 10.9.0.1 -ifscope utun11 "
                        "-reject"),
                  0);
        EXPECT_TRUE(ourRules(AF_INET).isEmpty());
    });
}

TEST(QFScopedRouteRulesTables, TableIdsNameTheirInterfaceAndNothingElse) {
    EXPECT_EQ(QFScopedRouteRules::interfaceOfTable(QFScopedRouteRules::tableForInterface(7)), 7);
    for (quint32 table : {0u, 253u, 254u, 255u, QFScopedRouteRules::kTableBase, 0x80000000u}) {
        EXPECT_FALSE(QFScopedRouteRules::interfaceOfTable(table).has_value()) << table;
    }
}
