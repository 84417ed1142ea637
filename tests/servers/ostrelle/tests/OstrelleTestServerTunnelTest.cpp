/** @brief The test server's tunnel side: the document, the frame stream, stalls and drops. */
#include "framework/core/QFFileDescriptor.h"
#include "tests/servers/ostrelle/tests/OstrelleTestServerFixture.h"
#include "tests/servers/ostrelle/tunnel/OstrelleTunDevice.h"
#include "tests/servers/ostrelle/tunnel/OstrelleTunnelPump.h"
#include "tests/support/Eventually.h"

#include <QRegularExpression>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <functional>
#include <iostream>
#include <thread>

using namespace ostrelletest;
using namespace std::chrono_literals;

namespace {

// Checks what happens on the stream once CONNECT is accepted: the configuration document, then IP
// packets carried as frames to and from the server's TUN device. The tests skip the login by
// starting the server with a token it already accepts, and openTunnel takes the connection to the
// point where frames can flow. Faults are chosen by control text before the connection they apply
// to is opened, or by options at the start. Sockets made inside a network namespace act as the
// hosts behind the tunnel, and the last test runs a second pump as the client's end.
TEST_F(OstrelleTestServerTest, TunnelCarriesCoalescedAndSplitFramesBothWays) {
    startServer({QStringLiteral("--accept-token"), QString::fromLatin1(kFixedToken)});
    QFFileDescriptor udp;
    // A socket stays in the network namespace it was created in. Only its creation has to run
    // there; the later bind, receive and send calls act in the server's namespace from anywhere.
    ASSERT_TRUE(runInNamespace(m_rig->serverNamespace(), [&] {
        udp.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    }));
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(5555);
    // Bound before the burst goes out, since datagrams for a port without a socket would be
    // discarded by the kernel. The address is left at zero, so the socket takes datagrams for any
    // local address.
    ASSERT_EQ(::bind(udp.get(), reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);
    // Many frames in one TLS write, the first of them right behind the done request, then one
    // frame cut in two writes.
    constexpr int kBurst = 50;
    QByteArray burst;
    for (int index = 0; index < kBurst; ++index) {
        // A datagram has 1200 equal letters, and the letter wraps after 26: index 27 gives 'b'.
        // With 28 bytes of IP and UDP headers a packet has 1228 bytes, so the burst of more than
        // 61,000 bytes can't fit into one TLS record of at most 16,384.
        burst +=
            frame(udpPacket(4444, 5555, QByteArray(1200, static_cast<char>('a' + index % 26))));
    }
    auto tunnel = openTunnel(kFixedToken, nullptr, burst);
    const QByteArray split = frame(udpPacket(4444, 5555, "split frame"));
    ASSERT_TRUE(tunnel->write(split.left(5)));
    // Waiting between the two halves puts a gap into the frame, so the server has to keep the
    // first five bytes until the rest arrives.
    ASSERT_TRUE(m_server->waitForEvent(QStringLiteral("TUNNEL_UP")));
    ASSERT_TRUE(tunnel->write(split.mid(5)));

    int received = 0;
    bool sawSplit = false;
    char buffer[2048];
    sockaddr_in from{};
    const bool allArrived = eventually([&] {
        socklen_t size = sizeof from;
        // The call doesn't block, so the time limit of eventually stays in force when datagrams
        // are missing. The sender's address is kept in "from" for the checks and the replies
        // below.
        const ssize_t count = ::recvfrom(udp.get(), buffer, sizeof buffer, MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&from), &size);
        if (count > 0) {
            ++received;
            sawSplit = sawSplit || QByteArray(buffer, static_cast<int>(count)) == "split frame";
        }
        // 50 datagrams from the burst and the split one make 51.
        return received == kBurst + 1;
    });
    EXPECT_TRUE(allArrived) << received;
    EXPECT_TRUE(sawSplit);
    char fromText[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &from.sin_addr, fromText, sizeof fromText);
    EXPECT_EQ(QByteArray(fromText), kClientTunnelAddress);
    EXPECT_EQ(ntohs(from.sin_port), 4444);

    // The other way: datagrams from the server's namespace come back as frames.
    for (int index = 0; index < kBurst; ++index) {
        // Length and letter both depend on the index, so a lost or swapped datagram is noticed at
        // the first frame that doesn't fit.
        const QByteArray data(1000 + index, static_cast<char>('A' + index % 26));
        ASSERT_EQ(::sendto(udp.get(), data.constData(), static_cast<size_t>(data.size()), 0,
                           reinterpret_cast<sockaddr*>(&from), sizeof from),
                  data.size());
    }
    // The kernel may add packets of its own (IPv6 router solicitations); only UDP counts here.
    int index = 0;
    // Two counters: "index" counts the expected datagrams, "frames" everything read. At most 70
    // frames are read, which leaves room for 20 foreign packets and ends the loop even if
    // datagrams are lost.
    for (int frames = 0; index < kBurst && frames < kBurst + 20; ++frames) {
        const auto packet = tunnel->readFrame(5s);
        ASSERT_TRUE(packet.has_value()) << index;
        // 28 is the IPv4 header of 20 bytes plus the UDP header of 8. The size is tested first so
        // that a short or empty packet isn't indexed. The upper half of byte 0 is the IP version,
        // and byte 9 is the protocol, 17 for UDP.
        if (packet->size() < 28 || (static_cast<quint8>(packet->at(0)) >> 4) != 4 ||
            packet->at(9) != 17) {
            continue;
        }
        ASSERT_EQ(packet->size(), 20 + 8 + 1000 + index);
        // The UDP destination port sits 2 bytes into the UDP header, at 20 + 2 = 22.
        EXPECT_EQ(get16(*packet, 22), 4444);
        EXPECT_EQ(packet->mid(28), QByteArray(1000 + index, static_cast<char>('A' + index % 26)));
        ++index;
    }
    EXPECT_EQ(index, kBurst);
}

TEST_F(OstrelleTestServerTest, BrokenConfigurationDocumentsHaveTheirShape) {
    startServer({QStringLiteral("--accept-token"), QString::fromLatin1(kFixedToken)});
    // The client's own view of the document: one line, '.' not matching a line break.
    static const QRegularExpression wholeDocument(
        QStringLiteral("<configuration>(.+?)</configuration>"));
    const struct {
        const char* name;
        QString control;
        std::function<bool(const QByteArray&)> shape;
    } cases[] = {
        {"xml-no-start", QStringLiteral("misbehave xml-no-start\n"),
         [](const QByteArray& xml) { return !xml.contains("<configuration>"); }},
        {"xml-multiline", QStringLiteral("misbehave xml-multiline\n"),
         [](const QByteArray& xml) {
             // The tag is there and so is a line break, yet the client's expression finds nothing,
             // because its dot stops at the break.
             return xml.contains("<configuration>") && xml.contains('\n') &&
                    !wholeDocument.match(QString::fromLatin1(xml)).hasMatch();
         }},
        {"xml-bad-address", QStringLiteral("misbehave xml-bad-address\n"),
         [](const QByteArray& xml) { return xml.contains("<node><ip>10.213.0.300</ip>"); }},
        {"xml-no-node", QStringLiteral("misbehave xml-no-node\n"),
         [](const QByteArray& xml) {
             // The document as a whole still matches here; the node element alone is missing. This
             // sets the case apart from those where the document can't be found.
             return wholeDocument.match(QString::fromLatin1(xml)).hasMatch() &&
                    !xml.contains("<node>");
         }},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        ASSERT_TRUE(m_server->writeControl(test.control));
        QByteArray document;
        auto tunnel = openTunnel(kFixedToken, &document);
        EXPECT_TRUE(test.shape(document)) << document.toStdString();
        tunnel.reset();
        EXPECT_TRUE(eventually([&] {
            // The address difference is the position of the case, so the first expects 1 line and
            // the fourth 4. This needs "test" to be a reference into the array; a copy would have
            // an unrelated address. It also makes sure that a tunnel is down before the next case
            // begins.
            return m_server->events().count(QStringLiteral("TUNNEL_DOWN")) == 1 + (&test - cases);
        }));
    }

    SCOPED_TRACE("xml-truncated");
    ASSERT_TRUE(m_server->writeControl(QStringLiteral("misbehave xml-truncated\n")));
    // Done step by step, because the closing tag never comes in this case and the document can't
    // be read to its end.
    auto client = connectClient();
    ASSERT_TRUE(client->write(connectRequest(kFixedToken, serverHost())));
    ASSERT_TRUE(client->readThrough("\r\n\r\n", 5s).has_value());
    ASSERT_TRUE(client->write("GET /PathmoorInit " + kFixedToken + "\r\n\r\n"));
    const auto start = client->readThrough("<configuration>", 5s);
    ASSERT_TRUE(start.has_value());
    EXPECT_FALSE(client->readThrough("</configuration>", 5s).has_value());
    // The server ends the stream with a proper TLS close, so nothing in the transport tells the
    // client that the document was cut. It can notice only by the missing closing tag.
    EXPECT_EQ(client->waitForEnd(1s), TlsTestClient::End::CloseNotify);
    EXPECT_TRUE(m_server->waitForEvent(QStringLiteral("TUNNEL_DOWN reason=xml-truncated")));
}

TEST_F(OstrelleTestServerTest, SplitConfigurationDocumentArrivesInManyRecords) {
    startServer({QStringLiteral("--accept-token"), QString::fromLatin1(kFixedToken),
                 QStringLiteral("--misbehave"), QStringLiteral("xml-split"),
                 QStringLiteral("--xml-chunk"), QStringLiteral("16"),
                 QStringLiteral("--xml-chunk-delay-ms"), QStringLiteral("2")});
    QByteArray document;
    auto tunnel = openTunnel(kFixedToken, &document);
    EXPECT_EQ(document, kExpectedDocument);
    // Division rounded up: 32 bytes make (32 + 15) / 16 = 2 pieces, 33 bytes make 3.
    const int pieces = static_cast<int>((kExpectedDocument.size() + 15) / 16);
    // A lower bound, as records outside the document, such as the CONNECT answer, may be counted
    // too.
    EXPECT_GE(tunnel->recordsRead(), pieces);
    EXPECT_TRUE(m_server->events().contains(QStringLiteral("records=") + QString::number(pieces)));
    // The stream goes on as a tunnel afterwards.
    EXPECT_TRUE(pingThrough(*tunnel, 1));
}

TEST_F(OstrelleTestServerTest, StallsAcceptButNeverAnswer) {
    startServer({QStringLiteral("--accept-token"), QString::fromLatin1(kFixedToken)});
    const QByteArray token = kFixedToken;
    // The xml stage comes after an accepted CONNECT and so has a step before it. In the other
    // cases the stalled request is the first on its connection.
    const struct {
        const char* stage;
        QByteArray steps; // requests that are answered before the one left unanswered
        QByteArray stalled;
    } cases[] = {
        {"login", {}, loginRequest(kUser, kPassword)},
        {"connect", {}, connectRequest(token, serverHost())},
        {"xml", connectRequest(token, serverHost()), "GET /PathmoorInit " + token + "\r\n\r\n"},
        {"logout", {}, logoutRequest(token)},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.stage);
        // The stage name is used twice, in the control text and in the expected event, so it must
        // match the server's spelling in both.
        ASSERT_TRUE(m_server->writeControl(QStringLiteral("misbehave stall-") +
                                           QString::fromLatin1(test.stage)));
        auto client = connectClient();
        if (!test.steps.isEmpty()) {
            ASSERT_TRUE(client->write(test.steps));
            // The earlier answer has to be read off first, or its bytes would break the silence
            // checked below.
            ASSERT_TRUE(client->readThrough("\r\n\r\n", 5s).has_value());
        }
        ASSERT_TRUE(client->write(test.stalled));
        // The event shows that the server has taken in the request, so the silence that follows is
        // a stall and not a delay in reading.
        ASSERT_TRUE(m_server->waitForEvent(QStringLiteral("STALL stage=") +
                                           QString::fromLatin1(test.stage)));
        EXPECT_TRUE(client->staysSilent(300ms));
    }

    SCOPED_TRACE("handshake");
    ASSERT_TRUE(m_server->writeControl(QStringLiteral("misbehave stall-handshake")));
    // A plain TCP connection, because a client that tried to complete the handshake would wait for
    // an answer that doesn't come.
    TlsTestClient raw;
    ASSERT_TRUE(raw.connect(m_rig->clientNamespace(), TestNamespacePair::serverAddress(), 443));
    // The first bytes of a TLS record, then nothing comes back.
    ASSERT_EQ(::send(raw.fd(), "\x16\x03\x01\x00\x05hello", 10, MSG_NOSIGNAL), 10);
    ASSERT_TRUE(m_server->waitForEvent(QStringLiteral("STALL stage=handshake")));
    pollfd entry{raw.fd(), POLLIN, 0};
    // Zero means that the time ran out. A hang-up would also wake poll, so this shows that the
    // connection is still open as well as silent.
    EXPECT_EQ(::poll(&entry, 1, 300), 0);
    // A stalled server still stops on request.
    EXPECT_EQ(m_server->stop(), 0);
}

TEST_F(OstrelleTestServerTest, TunnelMisbehaviourOnTheFrameStream) {
    startServer({QStringLiteral("--accept-token"), QString::fromLatin1(kFixedToken),
                 QStringLiteral("--oversized-length"), QStringLiteral("1500")});
    // Looks for a frame of the given size and skips others, such as packets the kernel sends by
    // itself. It gives up after 20 frames or when a read fails.
    const auto frameOfSize = [](TlsTestClient& client, int size) -> std::optional<QByteArray> {
        for (int frames = 0; frames < 20; ++frames) {
            const auto packet = client.readFrame(5s);
            if (!packet) {
                return std::nullopt;
            }
            if (packet->size() == size) {
                return packet;
            }
        }
        return std::nullopt;
    };
    {
        SCOPED_TRACE("zero-frame");
        ASSERT_TRUE(m_server->writeControl(QStringLiteral("misbehave zero-frame")));
        auto tunnel = openTunnel(kFixedToken);
        // An empty frame is a value with size 0, while a failed read has no value; has_value keeps
        // the two apart.
        EXPECT_TRUE(frameOfSize(*tunnel, 0).has_value());
        // The ping shows that both ends still agree on where frames begin after the empty one.
        EXPECT_TRUE(pingThrough(*tunnel, 1));
    }
    {
        SCOPED_TRACE("oversized-frame");
        ASSERT_TRUE(m_server->writeControl(QStringLiteral("misbehave oversized-frame")));
        auto tunnel = openTunnel(kFixedToken);
        const auto packet = frameOfSize(*tunnel, 1500);
        ASSERT_TRUE(packet.has_value());
        // 0x45 stands for IP version 4 and a header of 5 words, or 20 bytes. The next checks take
        // the total length from byte 2 and sum these 20 bytes; a header whose checksum is right
        // sums to 0.
        EXPECT_EQ(packet->at(0), 0x45);
        EXPECT_EQ(get16(*packet, 2), 1500);
        EXPECT_EQ(checksum(packet->left(20)), 0);
        EXPECT_TRUE(pingThrough(*tunnel, 2));
    }
    {
        SCOPED_TRACE("drop-tunnel after the first client frame");
        ASSERT_TRUE(m_server->writeControl(
            QStringLiteral("misbehave drop-tunnel\ntrigger-after-frames 1\n")));
        auto tunnel = openTunnel(kFixedToken);
        // Written directly instead of through pingThrough, because the tunnel is dropped on this
        // frame and no reply can be relied on.
        ASSERT_TRUE(tunnel->write(frame(echoRequest(1, 1, "x"))));
        EXPECT_EQ(tunnel->waitForEnd(5s), TlsTestClient::End::ClosedWithoutCloseNotify);
        EXPECT_TRUE(m_server->waitForEvent(QStringLiteral("reason=dropped on request")));
    }
    {
        SCOPED_TRACE("drop-tunnel on SIGUSR1");
        // The frame limit is far above the few frames sent here, so the signal is what drops the
        // tunnel. The two pings first show that it works.
        ASSERT_TRUE(m_server->writeControl(
            QStringLiteral("misbehave drop-tunnel\ntrigger-after-frames 1000000\n")));
        auto tunnel = openTunnel(kFixedToken);
        EXPECT_TRUE(pingThrough(*tunnel, 3));
        EXPECT_TRUE(pingThrough(*tunnel, 4));
        m_server->signal(SIGUSR1);
        EXPECT_EQ(tunnel->waitForEnd(5s), TlsTestClient::End::ClosedWithoutCloseNotify);
        EXPECT_TRUE(eventually([&] {
            // The log still holds the line from the block before, so the second drop brings the
            // count to 2.
            return m_server->events().count(QStringLiteral("reason=dropped on request")) == 2;
        }));
    }
}

TEST_F(OstrelleTestServerTest, ANewTunnelTakesTheDeviceAndStopEndsEverything) {
    startServer({QStringLiteral("--accept-token"), QString::fromLatin1(kFixedToken)});
    auto first = openTunnel(kFixedToken);
    EXPECT_TRUE(pingThrough(*first, 1));
    // Opened while the first tunnel is still up, which makes the server stop the first and hand
    // over the device.
    auto second = openTunnel(kFixedToken);
    EXPECT_TRUE(m_server->waitForEvent(QStringLiteral("TUNNEL_DOWN reason=stopped")));
    // Any kind of ending will do; what matters is that the first client isn't left with a
    // connection that looks alive.
    EXPECT_NE(first->waitForEnd(5s), TlsTestClient::End::StillOpen);
    EXPECT_TRUE(pingThrough(*second, 2));

    EXPECT_EQ(m_server->stop(), 0);
    EXPECT_NE(second->waitForEnd(5s), TlsTestClient::End::StillOpen);
    EXPECT_NE(runTool(QStringLiteral("/usr/sbin/ip"),
                      {QStringLiteral("-n"), m_rig->serverNamespace(), QStringLiteral("link"),
                       QStringLiteral("show"), QStringLiteral("ostsrv0")}),
              0);
}

TEST_F(OstrelleTestServerTest, TcpTransferCrossesTheTunnelBothWays) {
    startServer({QStringLiteral("--accept-token"), QString::fromLatin1(kFixedToken)});
    QFFileDescriptor listener;
    ASSERT_TRUE(runInNamespace(m_rig->serverNamespace(), [&] {
        listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    }));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(5001);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);

    // The client's side: a TUN device of its own, bridged to the stream by the same pump.
    OstrelleTunDevice clientDevice;
    std::string error;
    ASSERT_TRUE(runInNamespace(m_rig->clientNamespace(), [&] {
        clientDevice.open("pmref0", kClientTunnelAddress.toStdString(),
                          kServerTunnelAddress.toStdString(), 1380, error);
    }));
    // open runs inside the callback and its outcome is judged here, by the descriptor and the
    // error text.
    ASSERT_GE(clientDevice.fd(), 0) << error;
    auto tunnel = openTunnel(kFixedToken);
    // The pump reads from the TLS object itself. Bytes already held in the test client's buffer
    // would bypass it and be missing from the frame stream.
    ASSERT_EQ(tunnel->buffered(), 0);
    const OstrelleServerOptions pumpOptions;
    OstrelleTunnelControl control;
    std::string pumpEnd;
    // From here until the join the pump thread works on the TLS stream, so the test keeps to the
    // TCP sockets and leaves the tunnel object alone.
    std::thread pump([&] {
        OstrelleTunnelPump clientPump(tunnel->ssl(), tunnel->fd(), clientDevice.fd(),
                                      clientDevice.offloads(), pumpOptions, control,
                                      [](const std::string&) {});
        pumpEnd = clientPump.run({});
    });

    QFFileDescriptor outbound;
    ASSERT_TRUE(runInNamespace(m_rig->clientNamespace(), [&] {
        outbound.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    }));
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(5001);
    inet_pton(AF_INET, kServerTunnelAddress.constData(), &server.sin_addr);
    // With this limit a stalled transfer ends in a failed recv after 10 seconds instead of
    // blocking the test for good.
    const timeval timeout{10, 0};
    ::setsockopt(outbound.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ASSERT_EQ(::connect(outbound.get(), reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
    // connect can return before this call, because the kernel completes the connection and queues
    // it on the listening socket.
    QFFileDescriptor inbound(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(inbound.isValid());
    ::setsockopt(inbound.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    // 8 MiB each way, every byte checked; a dropped or reordered frame breaks the pattern or the
    // connection.
    constexpr size_t kSize = 8 * 1024 * 1024;
    const auto transfer = [&](int from, int to) {
        // Sending needs its own thread: 8 MiB can exceed what the sockets buffer, and a single
        // thread would then block in send with nobody receiving.
        std::thread sender([from] {
            std::vector<unsigned char> chunk(65536);
            for (size_t sent = 0; sent < kSize;) {
                for (size_t index = 0; index < chunk.size(); ++index) {
                    // The value depends on the position in the whole stream, so a partial send
                    // continues correctly: after 300 bytes the next one is 300 % 251 = 49. As 251
                    // doesn't divide the chunk size, the second full chunk starts at 25, and a
                    // missing or repeated chunk shows.
                    chunk[index] = static_cast<unsigned char>((sent + index) % 251);
                }
                const ssize_t count =
                    ::send(from, chunk.data(), std::min(chunk.size(), kSize - sent), MSG_NOSIGNAL);
                if (count <= 0) {
                    return;
                }
                sent += static_cast<size_t>(count);
            }
        });
        size_t received = 0;
        bool intact = true;
        std::vector<unsigned char> chunk(65536);
        const auto start = std::chrono::steady_clock::now();
        while (received < kSize) {
            const ssize_t count = ::recv(to, chunk.data(), chunk.size(), 0);
            if (count <= 0) {
                break;
            }
            for (ssize_t index = 0; index < count; ++index) {
                // Compared by stream position, so it doesn't matter how recv splits the data. One
                // wrong byte keeps "intact" false for the rest of the transfer.
                intact = intact && chunk[static_cast<size_t>(index)] ==
                                       static_cast<unsigned char>(
                                           (received + static_cast<size_t>(index)) % 251);
            }
            received += static_cast<size_t>(count);
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Joined before returning, so that the next transfer doesn't start while this sender still
        // uses the connection.
        sender.join();
        std::cout << "transfer: " << received << " bytes, " << (received * 8 / seconds / 1e9)
                  << " Gbit/s (both pumps in this machine)\n";
        return received == kSize && intact;
    };
    EXPECT_TRUE(transfer(outbound.get(), inbound.get()));
    // The same connection is used in the other direction, which makes the server's side the
    // sender.
    EXPECT_TRUE(transfer(inbound.get(), outbound.get()));

    // The flag is set before the wake-up, so that a pump woken by it finds the request to stop.
    control.stop = true;
    control.notify();
    pump.join();
    // Read after the join, when the thread no longer writes it. The value tells a requested stop
    // from a stream that failed earlier.
    EXPECT_EQ(pumpEnd, "stopped");
}

} // namespace
