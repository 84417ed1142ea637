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
#include <memory>
#include <mutex>
#include <optional>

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

/// Opens the program's device tun`unit` into `descriptor`, brings it up with the program's address
/// and routes 10.78.`network`.0/24 through it.
void openRoutedDevice(int unit, int network, QFFileDescriptor* descriptor) {
    auto opened = QFTunDevice::open(QFTunDevice::Kind::Tun, unit);
    ASSERT_TRUE(opened.ok());
    *descriptor = std::move(opened).value().descriptor;
    ASSERT_EQ(runShell(s("ip link set tun%1 up && ip addr add 10.78.0.2/24 dev tun%1 && "
                         "ip route add 10.78.%2.0/24 via 10.78.0.1 dev tun%1")
                           .arg(unit)
                           .arg(network)),
              0);
}

/// Each case runs in a network namespace of its own, with a root of its own.
class QFOpenVPNDeviceWatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!canUseNetworkNamespaces()) {
            GTEST_SKIP() << "needs root and /dev/net/tun";
        }
        m_root.emplace();
    }

    std::optional<TemporaryRoot> m_root;
};

/// A watch on `callbacks` and the twins it keeps.
struct StartedWatch {
    explicit StartedWatch(QFOpenVPNDeviceWatch::Callbacks callbacks)
        : watch(QFOpenVPNDeviceWatch::start(std::move(callbacks), twins)) {}

    const std::shared_ptr<QFBlackholeTwins> twins = std::make_shared<QFBlackholeTwins>();
    std::unique_ptr<QFOpenVPNDeviceWatch> watch;
};

} // namespace

// The program brings its device up and someone takes it down before the watch has looked: the
// device was the program's tunnel all the same, its loss is told, and the route it carried
// meanwhile gets its twin.
TEST_F(QFOpenVPNDeviceWatchTest, ADeviceTakenDownBeforeTheWatchLookedIsLost) {
    runInNetworkNamespace([] {
        HeldProgram program;
        StartedWatch started(program.callbacks());
        ASSERT_TRUE(started.watch);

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
        started.watch.reset();
        EXPECT_EQ(program.losses().toStdString(), "The tunnel interface tun73 was taken down");
        EXPECT_TRUE(deviceWatchTwinShown("0a4e0700", 24));
        started.twins->removeAll();
    });
}

// The program restarts while the watch lags: by the time the watch hears its device went, the
// program holds its next one already, up and routed. That is still the program's own doing, and
// the watch follows the next device.
TEST_F(QFOpenVPNDeviceWatchTest, ARestartSeenLateIsNoLossAndTheNextDeviceIsFollowed) {
    runInNetworkNamespace([] {
        HeldProgram program;
        StartedWatch started(program.callbacks());
        ASSERT_TRUE(started.watch);

        QFFileDescriptor first;
        ASSERT_NO_FATAL_FAILURE(openRoutedDevice(74, 4, &first));
        ASSERT_TRUE(eventually([] { return deviceWatchTwinShown("0a4e0400", 24); }));

        program.hold();
        ASSERT_EQ(runShell(s("ip route del 10.78.4.0/24 && ip addr del 10.78.0.2/24 dev tun74")),
                  0);
        first.reset();
        ASSERT_TRUE(program.asked()) << "the watch asks for the program when its device goes";
        QFFileDescriptor next;
        ASSERT_NO_FATAL_FAILURE(openRoutedDevice(75, 5, &next));
        program.release();

        EXPECT_TRUE(eventually([] { return deviceWatchTwinShown("0a4e0500", 24); }))
            << "the next device is followed; losses: " << program.losses().toStdString();
        ASSERT_EQ(runShell(s("ip link set tun75 down")), 0);
        EXPECT_TRUE(eventually([&] { return !program.losses().isEmpty(); }));
        started.watch.reset();
        EXPECT_EQ(program.losses().toStdString(), "The tunnel interface tun75 was taken down");
        started.twins->removeAll();
    });
}

TEST_F(QFOpenVPNDeviceWatchTest, TheProgramsOwnRestartIsNoLossButItsNextDeviceTakenDownIs) {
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
        StartedWatch started(callbacks);
        ASSERT_TRUE(started.watch);

        QFFileDescriptor first;
        ASSERT_NO_FATAL_FAILURE(openRoutedDevice(71, 1, &first));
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
        QFFileDescriptor next;
        ASSERT_NO_FATAL_FAILURE(openRoutedDevice(72, 3, &next));
        EXPECT_TRUE(eventually([] { return deviceWatchTwinShown("0a4e0300", 24); }))
            << "the next device is followed";

        ASSERT_EQ(runShell(s("ip link set tun72 down")), 0);
        EXPECT_TRUE(eventually([&] {
            std::scoped_lock lock(lossesLock);
            return !losses.isEmpty();
        }));
        started.watch.reset();
        EXPECT_EQ(losses.join(QLatin1Char('|')).toStdString(),
                  "The tunnel interface tun72 was taken down");
        // The twins stay until their owner removes them.
        EXPECT_TRUE(deviceWatchTwinShown("0a4e0300", 24));
        started.twins->removeAll();
        EXPECT_FALSE(deviceWatchTwinShown("0a4e0100", 24));
        EXPECT_FALSE(deviceWatchTwinShown("0a4e0300", 24));
    });
}
