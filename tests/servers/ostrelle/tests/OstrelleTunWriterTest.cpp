/** @brief The TUN writer's ring: order, packet boundaries, a full ring, a failing device and
 *  lone packets written at once. */
#include "tests/servers/ostrelle/tunnel/OstrelleTunWriter.h"
#include "framework/core/QFFileDescriptor.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace {

// A SOCK_SEQPACKET pair keeps every write() a message of its own, as a TUN device keeps packets.
struct PacketPair {
    PacketPair() {
        int fds[2] = {-1, -1};
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
        device.reset(fds[0]);
        reader.reset(fds[1]);
    }
    QFFileDescriptor device;
    QFFileDescriptor reader;
};

bool becomesReadable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, 10000) == 1;
}

std::vector<uint8_t> packet(size_t index) {
    // Sizes from one byte to the largest frame, odd and even, so records wrap the ring at
    // every alignment.
    static const size_t kSizes[] = {1, 1500, 65535, 3, 777, 40, 9000, 2, 65534, 1399};
    std::vector<uint8_t> bytes(kSizes[index % std::size(kSizes)]);
    for (size_t at = 0; at < bytes.size(); ++at) {
        bytes[at] = static_cast<uint8_t>(index * 31 + at);
    }
    return bytes;
}

TEST(OstrelleTunWriterTest, PacketsArriveWholeAndInOrderThroughAFullRingAndItsWraps) {
    PacketPair pair;
    OstrelleTunWriter writer(pair.device.get(), false);

    // Nobody reads yet: the socket's buffer fills, then the ring, and push must refuse.
    size_t pushed = 0;
    while (true) {
        const auto bytes = packet(pushed);
        if (!writer.push(bytes.data(), bytes.size())) {
            break;
        }
        ++pushed;
        ASSERT_LT(pushed, 10000u) << "the ring never filled";
    }
    ASSERT_GT(pushed, 10u);

    const size_t kTotal = 2000; // tens of MiB: the ring wraps many times
    std::vector<std::vector<uint8_t>> received;
    std::thread reader([&] {
        std::vector<uint8_t> buffer(70000);
        while (received.size() < kTotal) {
            const ssize_t count = ::recv(pair.reader.get(), buffer.data(), buffer.size(), 0);
            if (count <= 0) {
                return;
            }
            received.emplace_back(buffer.begin(), buffer.begin() + count);
        }
    });

    while (pushed < kTotal) {
        const auto bytes = packet(pushed);
        if (writer.push(bytes.data(), bytes.size())) {
            ++pushed;
            continue;
        }
        // Refused: the writer must say when there is room again.
        ASSERT_TRUE(becomesReadable(writer.wakeFd())) << "no wake-up after " << pushed;
        writer.clearWake();
    }
    writer.finish();
    reader.join();

    EXPECT_FALSE(writer.failed());
    EXPECT_EQ(writer.writeErrors(), 0u);
    ASSERT_EQ(received.size(), kTotal);
    for (size_t index = 0; index < kTotal; ++index) {
        ASSERT_EQ(received[index], packet(index)) << "packet " << index;
    }
}

TEST(OstrelleTunWriterTest, ADeviceThatRefusesForGoodFailsTheWriterAndWakesThePump) {
    // Writing to a descriptor opened for reading only fails with EBADF, an error that stays.
    QFFileDescriptor readOnly(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    OstrelleTunWriter writer(readOnly.get(), false);
    const auto bytes = packet(1);
    ASSERT_TRUE(writer.push(bytes.data(), bytes.size()));
    ASSERT_TRUE(becomesReadable(writer.wakeFd()));
    EXPECT_TRUE(writer.failed());
    writer.finish();
}

TEST(OstrelleTunWriterTest, ALonePacketOnAnEmptyRingIsInTheDeviceAtOnceAndOrderHolds) {
    PacketPair pair;
    OstrelleTunWriter writer(pair.device.get(), false);
    const auto lone = packet(3);
    ASSERT_TRUE(writer.push(lone.data(), lone.size(), false));
    // Written before push returned, not handed to the writer's thread.
    std::vector<uint8_t> buffer(70000);
    ASSERT_EQ(::recv(pair.reader.get(), buffer.data(), buffer.size(), MSG_DONTWAIT),
              static_cast<ssize_t>(lone.size()));

    // Lone packets among queued ones: each lone packet either goes behind the queued ones or,
    // when the writer has caught up, straight to the device; the reader sees them in order.
    const size_t kTotal = 600;
    std::vector<std::vector<uint8_t>> received;
    std::thread reader([&] {
        std::vector<uint8_t> bytes(70000);
        while (received.size() < kTotal) {
            const ssize_t count = ::recv(pair.reader.get(), bytes.data(), bytes.size(), 0);
            if (count <= 0) {
                return;
            }
            received.emplace_back(bytes.begin(), bytes.begin() + count);
        }
    });
    for (size_t index = 0; index < kTotal;) {
        const auto bytes = packet(index);
        if (writer.push(bytes.data(), bytes.size(), index % 3 != 0)) {
            ++index;
        } else {
            ASSERT_TRUE(becomesReadable(writer.wakeFd()));
            writer.clearWake();
        }
    }
    reader.join();
    ASSERT_EQ(received.size(), kTotal);
    for (size_t index = 0; index < kTotal; ++index) {
        ASSERT_EQ(received[index], packet(index)) << index;
    }
    EXPECT_FALSE(writer.failed());
}

} // namespace
