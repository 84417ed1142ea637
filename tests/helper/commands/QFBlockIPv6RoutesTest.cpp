/** @brief Tests of the IPv6 block routes: read back from the kernel, and what they stop. */
#include "helper/commands/QFBlockIPv6Routes.h"

#include "framework/core/QFFileDescriptor.h"
#include "framework/core/QFLog.h"
#include "framework/core/addresses/QFIPAddress.h"
#include "framework/platform/netlink/QFKernelRoutes.h"
#include "framework/platform/netlink/QFNetworkTools.h"
#include "framework/platform/netlink/QFTunDevice.h"
#include "tests/support/TestText.h"
#include "tests/support/net/NetworkNamespace.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <mutex>

namespace {

// The networks of the rejecting routes in the kernel's IPv6 table. (The table's route values
// cannot show them: a route without a gateway address is read back empty.)
QStringList rejectedNetworks() {
    QStringList result;
    auto routes = QFKernelRoutes::dump(AF_INET6);
    EXPECT_TRUE(routes.ok());
    for (const QFKernelRoute& route : routes.ok() ? routes.value() : QList<QFKernelRoute>()) {
        if (route.reject) {
            result.append(QStringLiteral("%1/%2")
                              .arg(QFIPAddress::addressTextWithBytes(route.destination))
                              .arg(route.prefixLength));
        }
    }
    result.sort();
    return result;
}

// 0 when a UDP datagram to `destination` could be sent, else the send's errno.
int sendTo(const char* destination) {
    QFFileDescriptor fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(9);
    inet_pton(AF_INET6, destination, &address.sin6_addr);
    const char payload[] = "x";
    return ::sendto(fd.get(), payload, sizeof(payload), 0, reinterpret_cast<sockaddr*>(&address),
                    sizeof(address)) < 0
               ? errno
               : 0;
}

} // namespace

TEST(QFBlockIPv6RoutesTest, AddsAndRemovesTheThreeRejectRoutes) {
    if (!canUseNetworkNamespaces()) {
        GTEST_SKIP() << "needs root and /dev/net/tun";
    }
    std::mutex warningsLock; // guards warnings
    QStringList warnings;
    runInNetworkNamespace([&] {
        // A tunnel with an IPv6 default route, so everything is reachable before the block.
        auto device = QFTunDevice::open(QFTunDevice::Kind::Utun, 10);
        ASSERT_TRUE(device.ok());
        auto tools = QFNetworkTools::instance();
        ASSERT_EQ(tools->ifconfig({s("utun10"), s("inet6"), s("fd00::2/64")}), 0);
        ASSERT_EQ(tools->ifconfig({s("utun10"), s("up")}), 0);
        ASSERT_EQ(tools->route({s("add"), s("-inet6"), s("default"), s("fd00::1")}), 0);
        const char* blocked[] = {"2001:db8::1", "3fff::1", "fc00::1", "fdff::1"};
        for (const char* destination : blocked) {
            EXPECT_EQ(sendTo(destination), 0) << destination;
        }

        const QStringList expected{s("2000::/4"), s("3000::/4"), s("fc00::/7")};
        QFBlockIPv6Routes::addBlockIPv6Routes();
        QFBlockIPv6Routes::addBlockIPv6Routes(); // adds nothing more
        EXPECT_EQ(rejectedNetworks(), expected);
        for (const char* destination : blocked) {
            EXPECT_NE(sendTo(destination), 0) << destination;
        }
        // More specific routes still win: the tunnel's own network, and everything else.
        EXPECT_EQ(sendTo("fd00::1"), 0);
        EXPECT_EQ(sendTo("4000::1"), 0);

        QFLog::setSink([&](QFLog::Level level, const QString&, const QString& text) {
            if (level >= QFLog::Level::Warning) {
                std::scoped_lock lock(warningsLock);
                warnings.append(text);
            }
        });
        QFBlockIPv6Routes::removeBlockIPv6Routes();
        EXPECT_TRUE(rejectedNetworks().isEmpty());
        for (const char* destination : blocked) {
            EXPECT_EQ(sendTo(destination), 0) << destination;
        }
        QFBlockIPv6Routes::removeBlockIPv6Routes(); // nothing left to remove, nothing to report
        QFLog::setSink({});
    });
    EXPECT_EQ(warnings, QStringList());
}
