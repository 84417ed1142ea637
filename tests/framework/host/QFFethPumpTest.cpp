/** @brief Tests of the fake-Ethernet pump on its own, over socket pairs: how its owner stops it. */
#include "framework/host/QFFethPump.h"

#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

namespace {

using namespace std::chrono_literals;

struct SocketPair {
    QFFileDescriptor ours;
    QFFileDescriptor theirs;
};

SocketPair datagramPair() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
    return {QFFileDescriptor(fds[0]), QFFileDescriptor(fds[1])};
}

} // namespace

// The pump sleeps in a wait of a minute when nothing moves: only its wake-up lets the owner stop
// it at once, whether it is idle or has just moved a frame. A stop must never wait out the
// minute (the OpenVPN task's device queue closes the interface on it), nor report the end the
// owner asked for as one of the pump's own.
TEST(QFFethPumpTest, TheOwnerStopsAnIdleOrBusyPumpWithoutWaitingOutItsPoll) {
    for (const bool moveAFrameFirst : {false, true}) {
        SCOPED_TRACE(moveAFrameFirst ? "after a frame" : "idle");
        SocketPair client = datagramPair();
        SocketPair host = datagramPair();    // the peer's raw writer: frames towards the host
        SocketPair capture = datagramPair(); // the peer's capture socket
        auto endedByItself = std::make_shared<std::atomic<bool>>(false);
        auto pump = std::make_unique<QFFethPump>(
            std::move(client.ours), std::move(host.ours), std::move(capture.ours),
            QFFileDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
            [endedByItself] { endedByItself->store(true); });
        if (moveAFrameFirst) {
            const char frame[60] = {1, 2, 3};
            ASSERT_EQ(::send(client.theirs.get(), frame, sizeof frame, 0), qint64(sizeof frame));
            char received[64];
            timeval limit{10, 0};
            ::setsockopt(host.theirs.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            ASSERT_EQ(::recv(host.theirs.get(), received, sizeof received, 0),
                      qint64(sizeof frame));
        }
        auto stopped = std::async(std::launch::async, [&pump] { pump.reset(); });
        // Far below the pump's own one-minute wait: without the wake-up the stop takes a minute.
        EXPECT_EQ(stopped.wait_for(20s), std::future_status::ready);
        stopped.wait();
        EXPECT_FALSE(endedByItself->load());
    }
}
