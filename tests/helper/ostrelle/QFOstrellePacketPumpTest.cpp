// The packet pump between a stand-in interface (a SOCK_SEQPACKET pair carrying the TUN packet
// information in front of each packet) and a real TLS session with an OpenSSL server thread.
#include "helper/ostrelle/QFOstrellePacketPump.h"

#include "framework/net/offload/QFSegmentSplitter.h"
#include "framework/net/sockets/QFTCPSocket.h"
#include "framework/net/tls/QFTCPSSLSocket.h"
#include "framework/net/tls/QFTCPSSLSocketDelegate.h"
#include "tests/framework/net/offload/OffloadTestPackets.h"
#include "tests/servers/ostrelle/support/TestCertificates.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace {

struct AcceptingDelegate : QFTCPSSLSocketDelegate {
    bool verifySSLServerCertificate(const std::shared_ptr<QFCertificate>&) override { return true; }
    std::shared_ptr<QFIdentity> clientSSLIdentityNeeded() override { return nullptr; }
    void appendToLog(qint64, const QString&) override {}
};

/// An IPv4-looking packet of `length` bytes whose bytes 4..7 carry `sequence`.
QByteArray packet(int length, quint32 sequence) {
    QByteArray bytes(length, char(sequence & 0x7F));
    bytes[0] = char(0x45);
    for (int i = 0; i < 4 && 4 + i < length; ++i) {
        bytes[4 + i] = char((sequence >> (8 * i)) & 0xFF);
    }
    return bytes;
}

QByteArray frame(const QByteArray& packet) {
    QByteArray bytes(2, '\0');
    bytes[0] = char(packet.size() >> 8);
    bytes[1] = char(packet.size() & 0xFF);
    return bytes + packet;
}

class QFOstrellePacketPumpTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(certificates.isReady());
        int stream[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stream), 0);
        int tun[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, tun), 0);
        m_tun = tun[0];
        m_tunPeer = tun[1];
        ::fcntl(m_tun, F_SETFL, ::fcntl(m_tun, F_GETFL) | O_NONBLOCK);

        m_context = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(
            m_context, certificates.serverCertificate().toLocal8Bit().constData());
        SSL_CTX_use_PrivateKey_file(m_context, certificates.serverKey().toLocal8Bit().constData(),
                                    SSL_FILETYPE_PEM);
        m_server = SSL_new(m_context);
        m_serverFd = stream[1];
        SSL_set_fd(m_server, m_serverFd);
        auto accepted = std::async(std::launch::async, [this] { return SSL_accept(m_server); });

        socket = QFTCPSSLSocket::socketWithTCPSocket(
            QFTCPSocket::socketWithExistingSocket(stream[0], 443));
        ASSERT_TRUE(socket);
        socket->setDelegate(delegate);
        socket->performHandshakeWithTimeout(10);
        ASSERT_EQ(accepted.get(), 1);
        ASSERT_TRUE(socket->isOpen());
        pump = std::make_unique<QFOstrellePacketPump>(socket, m_tun, 1380, nullptr, m_offloads);
        m_run = std::async(std::launch::async, [this] { return pump->run(); });
    }

    void TearDown() override {
        if (pump) {
            pump->cancel();
            if (m_run.valid()) {
                m_run.wait();
            }
        }
        pump.reset();
        socket.reset();
        SSL_free(m_server);
        SSL_CTX_free(m_context);
        for (const int fd : {m_serverFd, m_tun, m_tunPeer}) {
            ::close(fd);
        }
    }
    /// A fresh session and pump, for a table of cases that each end the stream.
    void startOver() {
        TearDown();
        SetUp();
    }

    /// The next packet the pump wrote to the interface, packet information removed.
    QByteArray tunPacket() {
        pollfd wait{m_tunPeer, POLLIN, 0};
        if (::poll(&wait, 1, 5000) != 1) {
            return {};
        }
        QByteArray bytes(70000, '\0');
        const ssize_t n = ::recv(m_tunPeer, bytes.data(), bytes.size(), 0);
        if (n < 4 || bytes.left(4) != QByteArray::fromHex("00000800")) {
            return QByteArray("bad packet information");
        }
        return bytes.mid(4, n - 4);
    }
    bool tunSend(const QByteArray& packet, bool wait = true) {
        const QByteArray bytes = QByteArray::fromHex("00000800") + packet;
        return ::send(m_tunPeer, bytes.constData(), bytes.size(), wait ? 0 : MSG_DONTWAIT) ==
               bytes.size();
    }
    void serverShutdown() { ::shutdown(m_serverFd, SHUT_RDWR); }
    bool serverWrite(const QByteArray& bytes) {
        return SSL_write(m_server, bytes.constData(), int(bytes.size())) == bytes.size();
    }
    QByteArray serverRead(int count) {
        QByteArray bytes(count, '\0');
        int got = 0;
        while (got < count) {
            const int n = SSL_read(m_server, bytes.data() + got, count - got);
            if (n <= 0) {
                return bytes.left(got);
            }
            got += n;
        }
        return bytes;
    }

    TestCertificates certificates{QStringLiteral("127.0.0.1")};
    std::shared_ptr<AcceptingDelegate> delegate = std::make_shared<AcceptingDelegate>();
    std::shared_ptr<QFTCPSSLSocket> socket;
    std::unique_ptr<QFOstrellePacketPump> pump;
    std::future<QFOstrellePacketPump::EndReason> m_run;

    SSL* m_server = nullptr;
    int m_serverFd = -1;
    /// The stand-in interface carries a virtio-net header behind the packet information.
    bool m_offloads = false;

private:
    SSL_CTX* m_context = nullptr;
    int m_tun = -1;
    int m_tunPeer = -1;
};

TEST_F(QFOstrellePacketPumpTest, FramesFromTheServerBecomePacketsEvenWhenSplitOrOdd) {
    const QByteArray a = packet(100, 1);
    const QByteArray b = packet(1380, 2);
    const QByteArray c = packet(60, 3);
    const QByteArray bFrame = frame(b);
    // One and a half frames and an empty frame in one record, the rest of the half (a packet of
    // exactly the MTU) later.
    ASSERT_TRUE(serverWrite(frame(a) + QByteArray(2, '\0') + bFrame.left(700)));
    EXPECT_EQ(tunPacket(), a);
    ASSERT_TRUE(serverWrite(bFrame.mid(700)));
    EXPECT_EQ(tunPacket(), b);
    ASSERT_TRUE(serverWrite(frame(c)));
    EXPECT_EQ(tunPacket(), c);
    pump->cancel();
    EXPECT_EQ(m_run.get(), QFOstrellePacketPump::EndReason::Cancelled);
    EXPECT_EQ(pump->counters().framesToInterface, 3U);
    EXPECT_EQ(pump->counters().framesDropped, 0U);
    pump.reset();
}

// A length beyond the MTU cannot start a frame on this tunnel: the stream is out of step, and
// the pump ends instead of cutting noise into packets. The frames before it still arrive.
TEST_F(QFOstrellePacketPumpTest, ALengthBeyondTheMTUEndsThePumpAsLostFraming) {
    const QByteArray before = packet(1380, 1);
    // Announced with only part of its packet there: judged on the length, not waited for.
    ASSERT_TRUE(serverWrite(frame(before) + QByteArray::fromHex("0565") + packet(100, 2)));
    EXPECT_EQ(tunPacket(), before);
    ASSERT_EQ(m_run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(m_run.get(), QFOstrellePacketPump::EndReason::FramingLost);
    EXPECT_EQ(pump->lostFramingLength(), 1381);
    EXPECT_EQ(pump->counters().framesToInterface, 1U);
    pump.reset();
}

// How the stream ended is kept by the TLS socket: a close notification is no failure, a cut
// transport or a record that cannot be decrypted is, and says which.
TEST_F(QFOstrellePacketPumpTest, TheSocketNamesWhatEndedTheStream) {
    struct Case {
        const char* name;
        std::function<void(SSL*, int)> end;
        const char* failureContains; ///< null: no failure
    };
    const Case cases[] = {
        {"close notification", [](SSL* ssl, int) { SSL_shutdown(ssl); }, nullptr},
        {"transport cut without close notification",
         [](SSL*, int fd) { ::shutdown(fd, SHUT_RDWR); }, "without a TLS close notification"},
        {"undecryptable record",
         [](SSL*, int fd) {
             QByteArray record = QByteArray::fromHex("1703030040") + QByteArray(64, char(0x5a));
             ::send(fd, record.constData(), size_t(record.size()), MSG_NOSIGNAL);
         },
         "TLS read: "},
    };
    bool first = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!first) {
            startOver();
        }
        first = false;
        c.end(m_server, m_serverFd);
        ASSERT_EQ(m_run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(m_run.get(), QFOstrellePacketPump::EndReason::StreamClosed);
        const QFStatus failure = socket->failure();
        if (c.failureContains == nullptr) {
            EXPECT_TRUE(failure.ok()) << failure.error().message.toStdString();
        } else {
            ASSERT_TRUE(failure.failed());
            EXPECT_EQ(failure.error().domain, QStringLiteral("tls"));
            EXPECT_TRUE(failure.error().message.contains(QLatin1String(c.failureContains)))
                << failure.error().message.toStdString();
        }
    }
}

TEST_F(QFOstrellePacketPumpTest, APacketOfAHundredBytesLeavesAsAFrameOfAHundredAndTwo) {
    const QByteArray a = packet(100, 1);
    ASSERT_TRUE(tunSend(a));
    const QByteArray sent = serverRead(102);
    EXPECT_EQ(sent.left(2), QByteArray::fromHex("0064"));
    EXPECT_EQ(sent.mid(2), a);
}

TEST_F(QFOstrellePacketPumpTest, UnderBackPressureEveryFrameStillFramesExactlyOnePacket) {
    // The server reads nothing while the interface is flooded; the pump then has to hold back.
    // What finally arrives must be whole frames in order: no length without its packet.
    constexpr quint32 kPackets = 3000;
    std::atomic<bool> heldBack{false};
    std::atomic<bool> flooded{false};
    std::thread flood([&] {
        for (quint32 i = 0; i < kPackets; ++i) {
            const int length = 40 + int((i * 97) % 1341);
            while (!tunSend(packet(length, i), false)) {
                heldBack = true; // the interface is full: the pump stopped reading it
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        flooded = true;
    });
    // The stream is full once the interface refuses more (or everything was written first).
    ASSERT_TRUE(eventually([&] { return heldBack.load() || flooded.load(); },
                           std::chrono::milliseconds(10'000)));
    for (quint32 i = 0; i < kPackets; ++i) {
        const QByteArray length = serverRead(2);
        ASSERT_EQ(length.size(), 2);
        const int n = (quint8(length[0]) << 8) | quint8(length[1]);
        ASSERT_EQ(n, 40 + int((i * 97) % 1341)) << "frame " << i;
        ASSERT_EQ(serverRead(n), packet(n, i)) << "frame " << i;
    }
    flood.join();
    EXPECT_EQ(pump->counters().packetsFromInterface, kPackets);
}

TEST_F(QFOstrellePacketPumpTest, TheServerClosingTheStreamEndsThePump) {
    serverShutdown();
    EXPECT_EQ(m_run.get(), QFOstrellePacketPump::EndReason::StreamClosed);
    pump.reset();
}

} // namespace

namespace {
std::chrono::microseconds processCpuTime() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}
} // namespace

TEST_F(QFOstrellePacketPumpTest, AfterARequestAndItsAnswerAnIdleTunnelSleeps) {
    // A packet after an idle spell makes the pump look for the answer without sleeping for a
    // moment; once the answer came (or the moment passed) it must sleep again, not spin.
    for (quint32 round = 1; round <= 3; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const QByteArray request = packet(84, round);
        ASSERT_TRUE(tunSend(request));
        ASSERT_EQ(serverRead(86).mid(2), request);
        if (round != 3) { // the last request goes unanswered: the pump must stop looking
            const QByteArray answer = packet(84, 100 + round);
            ASSERT_TRUE(serverWrite(frame(answer)));
            ASSERT_EQ(tunPacket(), answer);
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto before = processCpuTime();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LT(processCpuTime() - before, std::chrono::milliseconds(30));
}

namespace {

using offloadtest::Bytes;
using offloadtest::PacketSpec;

/// The pump on an interface with offloads: every message is packet information, a virtio-net
/// header, then the packet.
class QFOstrellePacketPumpOffloadTest : public QFOstrellePacketPumpTest {
protected:
    void SetUp() override {
        m_offloads = true;
        QFOstrellePacketPumpTest::SetUp();
    }

    /// Sends `packet` from the interface as a TCP super-packet of `segmentSize`, its checksum
    /// left to complete as the kernel leaves it.
    bool sendSuperPacket(Bytes packet, quint16 segmentSize, bool wait = true) {
        QFVirtioNetHeader header;
        header.flags = QFVirtioNetHeader::kFlagNeedsChecksum;
        header.gsoType = QFVirtioNetHeader::kGsoTCPv4;
        header.headerLength = 40;
        header.segmentSize = segmentSize;
        header.checksumStart = 20;
        header.checksumOffset = 16;
        offloadtest::put16(packet.data() + 36, offloadtest::pseudoSum(packet, 6));
        QByteArray bytes(QFVirtioNetHeader::kSize, '\0');
        header.write(reinterpret_cast<unsigned char*>(bytes.data()));
        return tunSend(bytes + QByteArray(reinterpret_cast<const char*>(packet.data()),
                                          static_cast<qsizetype>(packet.size())),
                       wait);
    }
};

} // namespace

// Super-packets flooding in while the server reads nothing: the pump stops in the middle of one
// when its buffer is full and goes on after sending; what arrives is every segment, in order,
// each a whole TCP packet of the MTU with the right checksum.
TEST_F(QFOstrellePacketPumpOffloadTest, SuperPacketsLeaveAsSegmentsInOrderUnderBackPressure) {
    constexpr int kSuperPackets = 300;
    constexpr quint16 kSegment = 1340;
    std::atomic<bool> heldBack{false};
    std::atomic<bool> flooded{false};
    quint32 sequence = 1000;
    std::vector<qint64> payloads;
    for (int i = 0; i < kSuperPackets; ++i) {
        payloads.push_back(kSegment * (1 + (i * 7) % 40) + (i % 3) * 101);
    }
    std::thread flood([&] {
        PacketSpec spec;
        spec.sequence = sequence;
        for (int i = 0; i < kSuperPackets; ++i) {
            spec.payload = payloads[static_cast<size_t>(i)];
            while (!sendSuperPacket(offloadtest::makePacket(spec), kSegment, false)) {
                heldBack = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            spec.sequence += static_cast<quint32>(spec.payload);
            ++spec.identification;
        }
        flooded = true;
    });
    ASSERT_TRUE(eventually([&] { return heldBack.load() || flooded.load(); },
                           std::chrono::milliseconds(10'000)));
    qint64 total = 0;
    for (const qint64 payload : payloads) {
        total += payload;
    }
    quint32 expectedSequence = sequence;
    for (qint64 received = 0; received < total;) {
        const QByteArray length = serverRead(2);
        ASSERT_EQ(length.size(), 2);
        const int n = (quint8(length[0]) << 8) | quint8(length[1]);
        ASSERT_LE(n, 1380);
        const QByteArray bytes = serverRead(n);
        const Bytes segment(bytes.begin(), bytes.end());
        ASSERT_EQ(segment.size(), size_t(n));
        ASSERT_TRUE(offloadtest::transportChecksumValid(segment)) << "at " << received;
        ASSERT_TRUE(offloadtest::ipv4HeaderChecksumValid(segment)) << "at " << received;
        ASSERT_EQ(offloadtest::get32(segment.data() + 24), expectedSequence);
        for (int at = 40; at < n; ++at) {
            ASSERT_EQ(segment[size_t(at)],
                      offloadtest::payloadByte(expectedSequence + quint32(at - 40)));
        }
        expectedSequence += quint32(n - 40);
        received += n - 40;
    }
    flood.join();
    EXPECT_EQ(pump->counters().superPacketsFromInterface, quint64(kSuperPackets));
}

// From the server: segments of one flow leave in one write behind a header that says how to
// cut them; anything else leaves alone behind an empty header, in the order it came.
TEST_F(QFOstrellePacketPumpOffloadTest, SegmentsOfOneFlowAreWrittenJoinedOthersAlone) {
    PacketSpec spec;
    spec.payload = 1340;
    std::vector<Bytes> run;
    for (int i = 0; i < 5; ++i) {
        run.push_back(offloadtest::makePacket(spec));
        spec.sequence += 1340;
        ++spec.identification;
    }
    PacketSpec udp;
    udp.udp = true;
    udp.payload = 99;
    const Bytes lone = offloadtest::makePacket(udp);
    QByteArray frames;
    for (const Bytes& p : run) {
        frames += frame(QByteArray(reinterpret_cast<const char*>(p.data()), qsizetype(p.size())));
    }
    frames += frame(QByteArray(reinterpret_cast<const char*>(lone.data()), qsizetype(lone.size())));
    ASSERT_TRUE(serverWrite(frames));

    const QByteArray joined = tunPacket();
    ASSERT_GT(joined.size(), QFVirtioNetHeader::kSize);
    const auto* bytes = reinterpret_cast<const unsigned char*>(joined.constData());
    const QFVirtioNetHeader header = QFVirtioNetHeader::read(bytes);
    EXPECT_EQ(header.gsoType, QFVirtioNetHeader::kGsoTCPv4);
    EXPECT_EQ(header.segmentSize, 1340);
    QFSegmentSplitter splitter;
    ASSERT_EQ(splitter.start(header, bytes + QFVirtioNetHeader::kSize,
                             joined.size() - QFVirtioNetHeader::kSize, 1380),
              QFSegmentSplitter::Start::Ready);
    std::vector<Bytes> cut;
    while (splitter.hasNext()) {
        Bytes segment(size_t(splitter.nextLength()));
        splitter.next(segment.data());
        cut.push_back(segment);
    }
    EXPECT_EQ(cut, run);

    const QByteArray alone = tunPacket();
    EXPECT_EQ(alone.left(QFVirtioNetHeader::kSize), QByteArray(QFVirtioNetHeader::kSize, '\0'));
    EXPECT_EQ(alone.mid(QFVirtioNetHeader::kSize),
              QByteArray(reinterpret_cast<const char*>(lone.data()), qsizetype(lone.size())));
    pump->cancel();
    EXPECT_EQ(m_run.get(), QFOstrellePacketPump::EndReason::Cancelled);
    EXPECT_EQ(pump->counters().framesToInterface, 6U);
    EXPECT_EQ(pump->counters().joinedWritesToInterface, 1U);
    pump.reset();
}
