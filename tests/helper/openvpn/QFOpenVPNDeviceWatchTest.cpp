// The watch follows the program from one tunnel device to the next: what the program does to
// its own device when it restarts is no loss; someone else taking its device down is, told once.
// This process plays the program: the devices it holds are the program's.
#include "helper/openvpn/QFOpenVPNDeviceWatch.h"

#include "framework/platform/netlink/QFKernelRoutes.h"
#include "framework/platform/netlink/QFTunDevice.h"
#include "helper/system/changes/QFBlackholeTwins.h"
#include "tests/support/Eventually.h"
#include "tests/support/TestText.h"
#include "tests/support/net/NetworkNamespace.h"
#include "tests/support/net/ScratchNamespaces.h"
#include "tests/support/system/files/TemporaryRoot.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace {

/// True when a blackhole of `destinationHex`/`prefixLength` is in the calling thread's table.
bool deviceWatchTwinShown(const char* destinationHex, int prefixLength) {
    const auto routes = QFKernelRoutes::dump(AF_INET);
    for (const QFKernelRoute& route : routes ? routes.value() : QList<QFKernelRoute>()) {
        if (route.blackhole && route.prefixLength == prefixLength &&
            route.destination == QByteArray::fromHex(destinationHex)) {
            return true;
        }
    }
    return false;
}

} // namespace

TEST(QFOpenVPNDeviceWatchTest, TheProgramsOwnRestartIsNoLossButItsNextDeviceTakenDownIs) {
    if (!canUseNetworkNamespaces()) {
        GTEST_SKIP() << "needs root and /dev/net/tun";
    }
    TemporaryRoot root;
    runInNetworkNamespace([] {
        std::atomic<int> programAsked{0};
        std::mutex lossesLock;
        QStringList losses;
        QFOpenVPNDeviceWatch::Callbacks callbacks;
        callbacks.program = [&programAsked] {
            ++programAsked;
            return ::getpid();
        };
        callbacks.lost = [&](const QString&, const QString& description) {
            std::scoped_lock lock(lossesLock);
            losses.append(description);
        };
        const auto twins = std::make_shared<QFBlackholeTwins>();
        auto watch = QFOpenVPNDeviceWatch::start(callbacks, twins);
        ASSERT_TRUE(watch);

        auto opened = QFTunDevice::open(QFTunDevice::Kind::Tun, 71);
        ASSERT_TRUE(opened.ok());
        QFFileDescriptor first = std::move(opened).value().descriptor;
        ASSERT_EQ(runShell(s("ip link set tun71 up && ip addr add 10.78.0.2/24 dev tun71 && "
                             "ip route add 10.78.1.0/24 via 10.78.0.1 dev tun71")),
                  0);
        ASSERT_TRUE(eventually([] { return deviceWatchTwinShown("0a4e0100", 24); }));

        // The restart: the program takes its route and address away while it still holds its
        // device (a route it adds behind them shows the watch has read that far), then lets the
        // device go, and opens its next one once the watch has looked for one (it asks for the
        // program when the device goes, and again as it looks).
        ASSERT_EQ(runShell(s("ip route del 10.78.1.0/24 && ip addr del 10.78.0.2/24 dev tun71 && "
                             "ip route add 10.78.2.0/24 dev tun71")),
                  0);
        ASSERT_TRUE(eventually([] { return deviceWatchTwinShown("0a4e0200", 24); }))
            << "the watch ended: " << [&] {
                   std::scoped_lock lock(lossesLock);
                   return losses.join(QLatin1Char('|')).toStdString();
               }();
        const int askedBeforeTheEnd = programAsked.load();
        first.reset();
        ASSERT_TRUE(eventually([&] { return programAsked.load() >= askedBeforeTheEnd + 2; }));
        auto next = QFTunDevice::open(QFTunDevice::Kind::Tun, 72);
        ASSERT_TRUE(next.ok());
        ASSERT_EQ(runShell(s("ip link set tun72 up && ip addr add 10.78.0.2/24 dev tun72 && "
                             "ip route add 10.78.3.0/24 via 10.78.0.1 dev tun72")),
                  0);
        EXPECT_TRUE(eventually([] { return deviceWatchTwinShown("0a4e0300", 24); }))
            << "the next device is followed";

        ASSERT_EQ(runShell(s("ip link set tun72 down")), 0);
        EXPECT_TRUE(eventually([&] {
            std::scoped_lock lock(lossesLock);
            return !losses.isEmpty();
        }));
        watch.reset();
        EXPECT_EQ(losses.join(QLatin1Char('|')).toStdString(),
                  "The tunnel interface tun72 was taken down");
        // The twins stay until their owner removes them.
        EXPECT_TRUE(deviceWatchTwinShown("0a4e0300", 24));
        twins->removeAll();
        EXPECT_FALSE(deviceWatchTwinShown("0a4e0100", 24));
        EXPECT_FALSE(deviceWatchTwinShown("0a4e0300", 24));
    });
}
