// The engine's tunnel with the TUN device's offloads and without them: large TCP transfers both
// ways and UDP segmentation arrive intact (their digests compared), and the counters show which
// path carried them.
#include "framework/platform/netlink/QFTunDevice.h"
#include "tests/helper/ostrelle/OstrelleEngineRig.h"
#include "tests/support/system/processes/RequireRoot.h"

#include <QCryptographicHash>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace {

/// Bytes that never repeat within a transfer (a xorshift stream), so that a segment cut, joined
/// or placed wrongly changes the digest wherever it lands.
class ByteStream {
public:
    void fill(unsigned char* to, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            m_state ^= m_state << 13;
            m_state ^= m_state >> 7;
            m_state ^= m_state << 17;
            to[i] = static_cast<unsigned char>(m_state >> 24);
        }
    }

private:
    quint64 m_state = 0x9E3779B97F4A7C15ull;
};

struct Digests {
    QByteArray sent;
    QByteArray received;
    size_t receivedBytes = 0;
};

/// Sends `count` bytes from `from` to `to` and digests both ends.
Digests transfer(int from, int to, size_t count) {
    Digests digests;
    std::thread sender([&] {
        QCryptographicHash hash(QCryptographicHash::Sha256);
        ByteStream stream;
        std::vector<unsigned char> block(256 * 1024);
        size_t sent = 0;
        while (sent < count) {
            const size_t n = std::min(block.size(), count - sent);
            stream.fill(block.data(), n);
            hash.addData(QByteArrayView(reinterpret_cast<const char*>(block.data()),
                                        static_cast<qsizetype>(n)));
            for (size_t at = 0; at < n;) {
                const ssize_t w = ::send(from, block.data() + at, n - at, MSG_NOSIGNAL);
                if (w <= 0) {
                    return;
                }
                at += static_cast<size_t>(w);
            }
            sent += n;
        }
        digests.sent = hash.result();
    });
    QCryptographicHash hash(QCryptographicHash::Sha256);
    std::vector<char> block(256 * 1024);
    while (digests.receivedBytes < count) {
        const ssize_t r = ::recv(to, block.data(), block.size(), 0);
        if (r <= 0) {
            break;
        }
        hash.addData(QByteArrayView(block.data(), r));
        digests.receivedBytes += static_cast<size_t>(r);
    }
    sender.join();
    digests.received = hash.result();
    return digests;
}

/// Offloads switched off for devices opened while it lives.
struct OffloadsRefused {
    explicit OffloadsRefused(bool refused) { QFTunDevice::setOffloadsRefusedForTesting(refused); }
    ~OffloadsRefused() { QFTunDevice::setOffloadsRefusedForTesting(false); }
    OffloadsRefused(const OffloadsRefused&) = delete;
    OffloadsRefused& operator=(const OffloadsRefused&) = delete;
};

class QFOstrelleOffloadTest : public ::testing::TestWithParam<bool> {
protected:
    /// Brings the tunnel up on a device that was granted its offloads or refused them.
    bool connected() {
        if (!rig.ready()) {
            return false;
        }
        OstrelleAnswers answers;
        answers.token = kToken;
        rig.start(answers);
        return rig.waitForState(QFVPNConnection::Connected);
    }

    const OffloadsRefused offloads{GetParam()};
    OstrelleEngineRig rig{{QStringLiteral("--accept-token"), kToken}};
};

TEST_P(QFOstrelleOffloadTest, LargeTransfersBothWaysArriveIntactWithAndWithoutOffloads) {
    OSTRELLE_RIG_OR_SKIP(rig);
    ASSERT_TRUE(connected());

    int client = -1;
    int accepted = -1;
    ASSERT_TRUE(rig.connectThroughTunnel(5202, client, accepted));
    constexpr size_t kBytes = 96 * 1024 * 1024;
    const Digests up = transfer(client, accepted, kBytes);
    EXPECT_EQ(up.receivedBytes, kBytes) << "client to server";
    EXPECT_EQ(up.received.toHex().toStdString(), up.sent.toHex().toStdString());
    const Digests down = transfer(accepted, client, kBytes);
    EXPECT_EQ(down.receivedBytes, kBytes) << "server to client";
    EXPECT_EQ(down.received.toHex().toStdString(), down.sent.toHex().toStdString());
    for (const int fd : {client, accepted}) {
        ::close(fd);
    }

    rig.inClient([&] { rig.connection->disconnect(); });
    ASSERT_TRUE(rig.waitForEnd());
    const auto counters = rig.connection->lastPumpCounters();
    EXPECT_EQ(counters.packetsRefused, 0U);
    EXPECT_EQ(counters.framesDropped, 0U);
    if (GetParam()) {
        EXPECT_EQ(counters.superPacketsFromInterface, 0U);
        EXPECT_EQ(counters.joinedWritesToInterface, 0U);
    } else {
        EXPECT_GT(counters.superPacketsFromInterface, 0U);
        EXPECT_GT(counters.joinedWritesToInterface, 0U);
    }
    // Every segment the engine cut is a frame of its own that the server's device took.
    ASSERT_TRUE(rig.server->waitForEvent(QStringLiteral("TUNNEL_DOWN")));
    const QString serverEnd = rig.server->eventLine(QStringLiteral("TUNNEL_DOWN"));
    EXPECT_TRUE(serverEnd.contains(
        QStringLiteral(" frames_from_client=%1 ").arg(counters.packetsFromInterface)))
        << serverEnd.toStdString();
    EXPECT_TRUE(serverEnd.contains(QStringLiteral(" tun_write_errors=0 ")))
        << serverEnd.toStdString();
}

// A UDP socket that sends with segmentation offload hands the device one datagram of many; each
// must reach the far end as the datagram of its own size, with the bytes it was sent with.
TEST_P(QFOstrelleOffloadTest, SegmentedUdpArrivesAsTheDatagramsItStandsFor) {
    OSTRELLE_RIG_OR_SKIP(rig);
    ASSERT_TRUE(connected());
    int receiver = -1;
    ASSERT_TRUE(runInNamespace(rig.namespaces.serverNamespace(), [&] {
        receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(5203);
    ::inet_pton(AF_INET, "10.213.0.1", &address.sin_addr);
    ASSERT_EQ(::bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const timeval limit{5, 0};
    ::setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    int sender = -1;
    ASSERT_TRUE(rig.inClient([&] { sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }));
    const int segment = 1200;
    ASSERT_EQ(::setsockopt(sender, SOL_UDP, UDP_SEGMENT, &segment, sizeof segment), 0);
    // Sent one burst at a time, each taken before the next, so no datagram is lost to a full
    // queue: eight of 1,200 bytes and an odd last one of 77.
    ByteStream stream;
    for (int burst = 0; burst < 20; ++burst) {
        SCOPED_TRACE(burst);
        std::vector<unsigned char> data(8 * 1200 + 77);
        stream.fill(data.data(), data.size());
        ASSERT_EQ(::sendto(sender, data.data(), data.size(), 0,
                           reinterpret_cast<sockaddr*>(&address), sizeof address),
                  static_cast<ssize_t>(data.size()))
            << std::strerror(errno);
        size_t at = 0;
        for (int datagram = 0; datagram < 9; ++datagram) {
            std::vector<unsigned char> received(2000);
            const ssize_t r = ::recv(receiver, received.data(), received.size(), 0);
            const size_t expected = datagram < 8 ? 1200 : 77;
            ASSERT_EQ(r, static_cast<ssize_t>(expected)) << "datagram " << datagram;
            EXPECT_TRUE(std::equal(received.begin(), received.begin() + r, data.begin() + at));
            at += expected;
        }
    }
    ::close(sender);
    ::close(receiver);
    rig.inClient([&] { rig.connection->disconnect(); });
    ASSERT_TRUE(rig.waitForEnd());
    EXPECT_EQ(rig.connection->lastPumpCounters().packetsRefused, 0U);
}

INSTANTIATE_TEST_SUITE_P(Offloads, QFOstrelleOffloadTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Refused" : "Granted";
                         });

} // namespace
