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
#include <chrono>
#include <condition_variable>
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

/// This process as the program, as a watch on a busy host sees it: while the test holds it, the
/// watch's every question about the program waits, so what the kernel tells meanwhile reaches
/// the watch late and all at once. A question is never held longer than a few seconds, so that a
/// failed test can still end its watch.
class HeldProgram {
public:
    QFOpenVPNDeviceWatch::Callbacks callbacks() {
        QFOpenVPNDeviceWatch::Callbacks callbacks;
        callbacks.program = [this] {
            std::unique_lock lock(m_lock);
            ++m_waiting;
            m_changed.notify_all();
            m_changed.wait_for(lock, std::chrono::seconds(10), [this] { return !m_held; });
            --m_waiting;
            return ::getpid();
        };
        callbacks.lost = [this](const QString&, const QString& description) {
            std::scoped_lock lock(m_lock);
            m_losses.append(description);
        };
        return callbacks;
    }

    void hold() {
        std::scoped_lock lock(m_lock);
        m_held = true;
    }
    /// True once the watch waits for its answer.
    bool asked() {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::seconds(5), [this] { return m_waiting > 0; });
    }
    void release() {
        {
            std::scoped_lock lock(m_lock);
            m_held = false;
        }
        m_changed.notify_all();
    }
    QString losses() {
        std::scoped_lock lock(m_lock);
        return m_losses.join(QLatin1Char('|'));
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_held = false;
    int m_waiting = 0;
    QStringList m_losses;
};

} // namespace

// The program brings its device up and someone takes it down before the watch has looked: the
// device was the program's tunnel all the same, its loss is told, and the route it carried
// meanwhile gets its twin.
TEST(QFOpenVPNDeviceWatchTest, ADeviceTakenDownBeforeTheWatchLookedIsLost) {
    if (!canUseNetworkNamespaces()) {
        GTEST_SKIP() << "needs root and /dev/net/tun";
    }
    TemporaryRoot root;
    runInNetworkNamespace([] {
        HeldProgram program;
        const auto twins = std::make_shared<QFBlackholeTwins>();
        auto watch = QFOpenVPNDeviceWatch::start(program.callbacks(), twins);
        ASSERT_TRUE(watch);

        program.hold();
        auto opened = QFTunDevice::open(QFTunDevice::Kind::Tun, 73);
        ASSERT_TRUE(opened.ok());
        ASSERT_TRUE(program.asked()) << "the watch looks for the device once it appears";
        ASSERT_EQ(runShell(s("ip link set tun73 up && ip addr add 10.78.0.2/24 dev tun73 && "
                             "ip route add 10.78.7.0/24 via 10.78.0.1 dev tun73 && "
                             "ip link set tun73 down")),
                  0);
        program.release();

        EXPECT_TRUE(eventually([&] { return !program.losses().isEmpty(); }));
        watch.reset();
        EXPECT_EQ(program.losses().toStdString(), "The tunnel interface tun73 was taken down");
        EXPECT_TRUE(deviceWatchTwinShown("0a4e0700", 24));
        twins->removeAll();
    });
}

// The program restarts while the watch lags: by the time the watch hears its device went, the
// program holds its next one already, up and routed. That is still the program's own doing, and
// the watch follows the next device.
TEST(QFOpenVPNDeviceWatchTest, ARestartSeenLateIsNoLossAndTheNextDeviceIsFollowed) {
    if (!canUseNetworkNamespaces()) {
        GTEST_SKIP() << "needs root and /dev/net/tun";
    }
    TemporaryRoot root;
    runInNetworkNamespace([] {
        HeldProgram program;
        const auto twins = std::make_shared<QFBlackholeTwins>();
        auto watch = QFOpenVPNDeviceWatch::start(program.callbacks(), twins);
        ASSERT_TRUE(watch);

        auto opened = QFTunDevice::open(QFTunDevice::Kind::Tun, 74);
        ASSERT_TRUE(opened.ok());
        QFFileDescriptor first = std::move(opened).value().descriptor;
        ASSERT_EQ(runShell(s("ip link set tun74 up && ip addr add 10.78.0.2/24 dev tun74 && "
                             "ip route add 10.78.4.0/24 via 10.78.0.1 dev tun74")),
                  0);
        ASSERT_TRUE(eventually([] { return deviceWatchTwinShown("0a4e0400", 24); }));

        program.hold();
        ASSERT_EQ(runShell(s("ip route del 10.78.4.0/24 && ip addr del 10.78.0.2/24 dev tun74")),
                  0);
        first.reset();
        ASSERT_TRUE(program.asked()) << "the watch asks for the program when its device goes";
        auto next = QFTunDevice::open(QFTunDevice::Kind::Tun, 75);
        ASSERT_TRUE(next.ok());
        ASSERT_EQ(runShell(s("ip link set tun75 up && ip addr add 10.78.0.2/24 dev tun75 && "
                             "ip route add 10.78.5.0/24 via 10.78.0.1 dev tun75")),
                  0);
        program.release();

        EXPECT_TRUE(eventually([] { return deviceWatchTwinShown("0a4e0500", 24); }))
            << "the next device is followed; losses: " << program.losses().toStdString();
        ASSERT_EQ(runShell(s("ip link set tun75 down")), 0);
        EXPECT_TRUE(eventually([&] { return !program.losses().isEmpty(); }));
        watch.reset();
        EXPECT_EQ(program.losses().toStdString(), "The tunnel interface tun75 was taken down");
        twins->removeAll();
    });
}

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
