/** @brief The vendor SSL VPN test server, driven over the wire by a hand-written OpenSSL client. */
#include "framework/core/QFFileDescriptor.h"
#include "tests/servers/OstrelleServerProcess.h"
#include "tests/servers/OstrelleTunDevice.h"
#include "tests/servers/OstrelleTunnelPump.h"
#include "tests/servers/TestCertificates.h"
#include "tests/servers/TestNamespacePair.h"
#include "tests/servers/TlsTestClient.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <openssl/x509_vfy.h>

#include <QRegularExpression>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <memory>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Drives the test server over TLS from a second network namespace, with requests and IP packets
// built by hand. A login yields a token, the token opens a CONNECT stream, and after the
// configuration document and a done request that same stream carries IP packets, each behind a
// two-byte length. The fixture holds the namespaces, the certificates and the server process; a
// test starts the server itself, with its own options. Control text switches the server's
// misbehaviours on, and the server's event log tells a test when the server has got somewhere, so
// waits hang on events and not on sleeps.
const QByteArray kClientTunnelAddress = "10.213.0.2";
const QByteArray kServerTunnelAddress = "10.213.0.1";
const QByteArray kUser = "alice";
// Characters the client must percent-encode, and one outside ASCII.
const QByteArray kPassword = "s3cret & =x+\xc3\xa9";
// Handed to the server with `--accept-token` by tests that open a tunnel without logging in first.
// It has 32 characters, the length a login's token is expected to have.
const QByteArray kFixedToken = "0123456789abcdef0123456789abcdef";

// What the client sends, byte for byte.
QByteArray encodeForm(const QByteArray& value) {
    return value.toPercentEncoding();  // unreserved kept, upper-case hex triples for the rest
}

// Values are encoded before they are joined, because a raw `&` or `=` would read as a separator.
// `kPassword` becomes `s3cret%20%26%20%3Dx%2B%C3%A9`, and with `alice` the body is 71 bytes long.
// Header order and field order matter too: the refusal test shows that the server turns down a
// reordered or incomplete request.
QByteArray loginRequest(const QByteArray& user, const QByteArray& password) {
    const QByteArray body = "username=" + encodeForm(user) + "&password=" + encodeForm(password) +
                            "&loginTosslvpn=true";
    return "POST / HTTP/1.0\r\nUser-Agent: MacPathmoor/1.0\r\nContent-Type: "
           "application/x-www-form-urlencoded\r\nContent-Length: " +
           QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// The port in the request line is the tunnel's, not the one the client connects to: the connection
// goes to 443, and naming 443 here gets the request refused. Unlike the logout cookie, this one
// has no semicolon after the token.
QByteArray connectRequest(const QByteArray& token, const QByteArray& host,
                          int tunnelPort = 10444) {
    return "CONNECT 127.0.0.1:" + QByteArray::number(tunnelPort) +
           " HTTP/1.1\r\nUser-Agent: MacPathmoor/1.0\r\nHost: " + host +
           "\r\nContent-Length: 0\r\nConnection: Keep-Alive\r\nCache-Control: no-cache\r\nCookie: "
           "authtok=" +
           token + "\r\n\r\n";
}

// The semicolon after the token is required, and the fixed length 14 is that of `perform=logout`.
// Another body needs a new length unless it happens to be as long.
QByteArray logoutRequest(const QByteArray& token) {
    return "POST /setuser.cgi HTTP/1.0\r\nCookie: authtok=" + token +
           ";\r\nUser-Agent: MacPathmoor/1.0\r\nContent-Type: "
           "application/x-www-form-urlencoded\r\nContent-Length: 14\r\n\r\nperform=logout";
}

// The client's way of finding the token in the login reply's header block.
std::optional<QByteArray> tokenIn(const QByteArray& header) {
    // The shortest run up to a semicolon is taken, and it must hold at least one character. A
    // cookie without its closing semicolon therefore yields no token, even though `authtok=` is in
    // the header.
    static const QRegularExpression pattern(QStringLiteral("authtok=(.+?);"));
    const auto match = pattern.match(QString::fromLatin1(header));
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    return match.captured(1).toLatin1();
}

// The Internet checksum: the ones' complement of the sum of big-endian 16-bit words. Over data
// that already holds its right checksum the result is 0, which the oversized-frame check relies
// on.
quint16 checksum(const QByteArray& data) {
    quint32 sum = 0;
    for (qsizetype index = 0; index + 1 < data.size(); index += 2) {
        sum += static_cast<quint8>(data[index]) << 8 | static_cast<quint8>(data[index + 1]);
    }
    // An odd last byte counts as the high half of a word whose low half is zero.
    if (data.size() % 2) {
        sum += static_cast<quint8>(data[data.size() - 1]) << 8;
    }
    // Carries are added back in until none is left: 0x1fffe becomes 0xfffe + 1 = 0xffff.
    while (sum >> 16) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<quint16>(~sum);
}

// Overwrites in network byte order; both bytes must already exist, so callers size their header
// first.
void put16(QByteArray& data, qsizetype at, quint16 value) {
    data[at] = static_cast<char>(value >> 8);
    data[at + 1] = static_cast<char>(value & 0xff);
}

// The casts keep a byte such as 0xff from being sign-extended, which would fill the high half with
// ones.
quint16 get16(const QByteArray& data, qsizetype at) {
    return static_cast<quint16>(static_cast<quint8>(data[at]) << 8 |
                                static_cast<quint8>(data[at + 1]));
}

QByteArray ipv4Packet(quint8 protocol, const QByteArray& source, const QByteArray& destination,
                      const QByteArray& payload) {
    QByteArray packet(20, '\0');
    // Version 4 and a header of five 32-bit words, that is 20 bytes without options.
    packet[0] = 0x45;
    // The total length counts the header as well as the payload.
    put16(packet, 2, static_cast<quint16>(20 + payload.size()));
    packet[8] = 64;
    packet[9] = static_cast<char>(protocol);
    inet_pton(AF_INET, source.constData(), packet.data() + 12);
    inet_pton(AF_INET, destination.constData(), packet.data() + 16);
    // Comes last, since it covers all the header fields, and runs while its own field is still
    // zero. The payload is not part of this checksum.
    put16(packet, 10, checksum(packet));
    return packet + payload;
}

QByteArray echoRequest(quint16 identifier, quint16 sequence, const QByteArray& data) {
    QByteArray icmp(8, '\0');
    // Type 8 is an echo request; code 0 is already there from the zero fill.
    icmp[0] = 8;
    put16(icmp, 4, identifier);
    put16(icmp, 6, sequence);
    icmp += data;
    // The ICMP checksum covers the data too, so it can be filled in only after the data is
    // appended.
    put16(icmp, 2, checksum(icmp));
    return ipv4Packet(1, kClientTunnelAddress, kServerTunnelAddress, icmp);
}

// UDP without a checksum (allowed over IPv4), so the test needs no pseudo-header.
QByteArray udpPacket(quint16 sourcePort, quint16 destinationPort, const QByteArray& data) {
    QByteArray udp(8, '\0');
    put16(udp, 0, sourcePort);
    put16(udp, 2, destinationPort);
    // UDP's length field includes its own 8-byte header: 1200 bytes of data give 1208 here and
    // 1228 in the IP header.
    put16(udp, 4, static_cast<quint16>(8 + data.size()));
    return ipv4Packet(17, kClientTunnelAddress, kServerTunnelAddress, udp + data);
}

// The length counts the packet alone and not its own two bytes. A packet of 1228 bytes goes out as
// 04 CC followed by the packet, 1230 bytes in all. Sixteen bits limit a packet to 65535 bytes.
QByteArray frame(const QByteArray& packet) {
    QByteArray header(2, '\0');
    put16(header, 0, static_cast<quint16>(packet.size()));
    return header + packet;
}

bool isEchoReplyTo(const QByteArray& packet, quint16 identifier, quint16 sequence,
                   const QByteArray& data) {
    char source[INET_ADDRSTRLEN] = "";
    char destination[INET_ADDRSTRLEN] = "";
    // Twenty-eight bytes are the smallest IPv4 header plus the ICMP header, so the size is tested
    // before the fields are read. Protocol 1 is ICMP.
    if (packet.size() < 28 || (static_cast<quint8>(packet[0]) >> 4) != 4 || packet[9] != 1) {
        return false;
    }
    inet_ntop(AF_INET, packet.constData() + 12, source, sizeof source);
    inet_ntop(AF_INET, packet.constData() + 16, destination, sizeof destination);
    // The low four bits give the header length in 32-bit words: 0x45 means 5 * 4 = 20 bytes to
    // skip.
    const QByteArray icmp = packet.mid((packet[0] & 0x0f) * 4);
    // A reply has type 0 and the request's two addresses swapped. Identifier, sequence and data
    // must all come back as sent, so a reply to an earlier ping does not count.
    return QByteArray(source) == kServerTunnelAddress &&
           QByteArray(destination) == kClientTunnelAddress && icmp[0] == 0 &&
           get16(icmp, 4) == identifier && get16(icmp, 6) == sequence && icmp.mid(8) == data;
}

// Mirrors the arguments in `startServer`: the DNS, WINS and route values appear here in the order
// given there, each route as an `area`. The text is compared byte for byte, so a change to those
// arguments needs the same change here.
const QByteArray kExpectedDocument =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><configuration><node><ip>10.213.0.2</ip>"
    "<mask>255.255.255.255</mask><localip>10.213.0.1</localip></node><dns>10.213.0.53</dns>"
    "<dns>0.0.0.0</dns><wins>10.213.0.54</wins><area><ip>10.30.0.0</ip><mask>255.255.0.0</mask>"
    "</area><area><ip>0.0.0.0</ip><mask>0.0.0.0</mask></area></configuration>";

// Each test gets fresh namespaces and certificates, but no server until it calls `startServer`.
class OstrelleTestServerTest : public ::testing::Test {
protected:
    // Skipping or failing in here keeps the test body from running, so the bodies can use the
    // namespaces and certificates without checking them again.
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root for network namespaces and TUN devices";
        }
        m_rig = std::make_unique<TestNamespacePair>();
        ASSERT_TRUE(m_rig->isReady());
        // The certificates are made for the address the client connects to.
        m_certificates = std::make_unique<TestCertificates>(TestNamespacePair::serverAddress());
        ASSERT_TRUE(m_certificates->isReady());
    }

    // `extra` goes behind the default arguments, so a test can repeat an option: the refusal test
    // adds `--read-timeout 1` after the 10 given here and counts on the later value. `untrusted`
    // swaps certificate and key together, as the two have to match.
    void startServer(const QStringList& extra = {}, bool untrusted = false) {
        QStringList arguments{QStringLiteral("--user"),  QString::fromUtf8(kUser),
                              QStringLiteral("--password"), QString::fromUtf8(kPassword),
                              QStringLiteral("--dns"),   QStringLiteral("10.213.0.53"),
                              QStringLiteral("--dns"),   QStringLiteral("0.0.0.0"),
                              QStringLiteral("--wins"),  QStringLiteral("10.213.0.54"),
                              QStringLiteral("--route"), QStringLiteral("10.30.0.0/255.255.0.0"),
                              QStringLiteral("--route"), QStringLiteral("0.0.0.0/0.0.0.0"),
                              QStringLiteral("--read-timeout"), QStringLiteral("10")};
        m_server = std::make_unique<OstrelleServerProcess>(
            m_rig->serverNamespace(),
            untrusted ? m_certificates->untrustedCertificate() : m_certificates->serverCertificate(),
            untrusted ? m_certificates->untrustedKey() : m_certificates->serverKey(),
            arguments + extra);
        ASSERT_TRUE(m_server->waitUntilListening()) << m_server->events().toStdString();
    }

    // Uses EXPECT because ASSERT needs a function that returns nothing. A failed connection is
    // recorded and the client is still returned, so the caller's next write or read is what stops
    // the test.
    std::unique_ptr<TlsTestClient> connectClient() {
        auto client = std::make_unique<TlsTestClient>();
        EXPECT_TRUE(client->connect(m_rig->clientNamespace(), TestNamespacePair::serverAddress(),
                                    443));
        EXPECT_TRUE(client->handshake(m_certificates->caCertificate()));
        return client;
    }

    /// The login reply's header block (the client reads no further).
    QByteArray loginHeader(const QByteArray& user, const QByteArray& password) {
        auto client = connectClient();
        EXPECT_TRUE(client->write(loginRequest(user, password)));
        // A missing reply becomes an empty header, which then fails the caller's check of the
        // status line. The connection ends when this function returns.
        return client->readThrough("\r\n\r\n", 5s).value_or(QByteArray());
    }

    // The Host header the server insists on: its bare address, with no port.
    QByteArray serverHost() const { return TestNamespacePair::serverAddress().toLatin1(); }

    /// A stream after an accepted CONNECT, with the configuration read and the done request
    /// sent: the frame stream from here on.
    /// `afterDone` goes out in the same write as the done request (frames right behind it).
    std::unique_ptr<TlsTestClient> openTunnel(const QByteArray& token,
                                              QByteArray* document = nullptr,
                                              const QByteArray& afterDone = {}) {
        auto client = connectClient();
        EXPECT_TRUE(client->write(connectRequest(token, serverHost())));
        const auto reply = client->readThrough("\r\n\r\n", 5s);
        // The reply is tested for presence first, so a timeout is recorded as a failure and not
        // dereferenced.
        EXPECT_TRUE(reply && reply->contains("200 Connection Established"));
        // Goes out on the stream that CONNECT opened; the token is named again, and the line
        // carries no HTTP version.
        EXPECT_TRUE(client->write("GET /PathmoorInit " + token + "\r\n\r\n"));
        // The closing tag is what ends the read, as no length is looked at. A document without
        // that tag would run into the 5-second limit.
        const auto xml = client->readThrough("</configuration>", 5s);
        EXPECT_TRUE(xml.has_value());
        if (document && xml) {
            *document = *xml;
        }
        // One write for both parts, so the server may receive the first frames together with the
        // done request and must not lose what follows the blank line.
        EXPECT_TRUE(client->write("GET /PathmoorDone " + token + "\r\n\r\n" + afterDone));
        // Returning only after this event means that the server regards the tunnel as up before a
        // test goes on.
        EXPECT_TRUE(m_server->waitForEvent(QStringLiteral("TUNNEL_UP")));
        return client;
    }

    /// Sends an echo request through the tunnel and reads frames until its reply.
    ::testing::AssertionResult pingThrough(TlsTestClient& client, quint16 sequence) {
        // The data differs with the sequence number, so each ping has a reply of its own.
        const QByteArray data = "pathmoor ping " + QByteArray::number(sequence);
        if (!client.write(frame(echoRequest(0x7a11, sequence, data)))) {
            return ::testing::AssertionFailure() << "the echo request could not be sent";
        }
        // Frames that are not the reply are skipped, since the kernel can send packets of its own
        // into the tunnel. The limit of 20 keeps a stream of unrelated packets from holding the
        // test for ever.
        for (int frames = 0; frames < 20; ++frames) {
            const auto packet = client.readFrame(5s);
            if (!packet) {
                return ::testing::AssertionFailure() << "no echo reply";
            }
            if (isEchoReplyTo(*packet, 0x7a11, sequence, data)) {
                return ::testing::AssertionSuccess();
            }
        }
        return ::testing::AssertionFailure() << "20 frames without the echo reply";
    }

    std::unique_ptr<TestNamespacePair> m_rig;
    std::unique_ptr<TestCertificates> m_certificates;
    std::unique_ptr<OstrelleServerProcess> m_server;  // stopped before the namespaces go
};

// Walks one session through login, configuration, traffic, disconnect and logout, and then checks
// that its token and its device are gone.
TEST_F(OstrelleTestServerTest, WholeRoadFromLoginToLogout) {
    startServer();
    const QByteArray header = loginHeader(kUser, kPassword);
    EXPECT_TRUE(header.startsWith("HTTP/1.0 200 OK\r\n")) << header.toStdString();
    const auto token = tokenIn(header);
    // Has to stop the test, because the lines that follow dereference the token.
    ASSERT_TRUE(token.has_value()) << header.toStdString();
    EXPECT_EQ(token->size(), 32);
    EXPECT_TRUE(m_server->waitForEvent(QStringLiteral("LOGIN user=alice result=accepted token=") +
                                       QString::fromLatin1(*token)));
    // The client sends no server name.
    EXPECT_TRUE(m_server->events().contains(QStringLiteral("sni=none")));

    QByteArray document;
    auto tunnel = openTunnel(*token, &document);
    EXPECT_EQ(document, kExpectedDocument);
    EXPECT_TRUE(m_server->waitForEvent(QStringLiteral("INIT token=") + QString::fromLatin1(*token) +
                                       QStringLiteral(" result=sent")));
    // These two pings are the `frames_from_client=2` checked further down, so adding or removing
    // one changes that number.
    EXPECT_TRUE(pingThrough(*tunnel, 1));
    EXPECT_TRUE(pingThrough(*tunnel, 2));
    // `ip link show` exits with 0 only if the device exists; the same command at the end must
    // therefore fail.
    EXPECT_EQ(runTool(QStringLiteral("/usr/sbin/ip"),
                      {QStringLiteral("-n"), m_rig->serverNamespace(), QStringLiteral("link"),
                       QStringLiteral("show"), QStringLiteral("ostsrv0")}),
              0);
    tunnel.reset();  // the client's end of the stream goes away
    EXPECT_TRUE(m_server->waitForEvent(QStringLiteral("TUNNEL_DOWN")));
    EXPECT_TRUE(m_server->eventLine(QStringLiteral("TUNNEL_DOWN"))
                    .contains(QStringLiteral("frames_from_client=2")))
        << m_server->events().toStdString();

    // Logout takes a new connection, as the login did. The session outlives its tunnel, so the
    // token is still good at this point.
    auto logout = connectClient();
    ASSERT_TRUE(logout->write(logoutRequest(*token)));
    const auto reply = logout->readThrough("\r\n\r\n", 5s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->startsWith("HTTP/1.0 200 OK\r\n"));
    EXPECT_TRUE(m_server->waitForEvent(QStringLiteral("LOGOUT token=") +
                                       QString::fromLatin1(*token) +
                                       QStringLiteral(" result=ended")));

    // The ended session's token no longer opens a tunnel.
    auto refused = connectClient();
    ASSERT_TRUE(refused->write(connectRequest(*token, serverHost())));
    const auto refusal = refused->readThrough("\r\n\r\n", 5s);
    ASSERT_TRUE(refusal.has_value());
    EXPECT_FALSE(refusal->contains("200 Connection Established"));
    // The device went with the tunnel.
    EXPECT_NE(runTool(QStringLiteral("/usr/sbin/ip"),
                      {QStringLiteral("-n"), m_rig->serverNamespace(), QStringLiteral("link"),
                       QStringLiteral("show"), QStringLiteral("ostsrv0")}),
              0);
}

TEST_F(OstrelleTestServerTest, TunnelCarriesCoalescedAndSplitFramesBothWays) {
    startServer({QStringLiteral("--accept-token"), QString::fromLatin1(kFixedToken)});
    QFFileDescriptor udp;
    // A socket belongs to the network namespace it was created in for its whole life. Only the
    // creation has to run inside; binding and reading work from the test's own namespace.
    ASSERT_TRUE(runInNamespace(m_rig->serverNamespace(), [&] {
        udp.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    }));
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(5555);
    ASSERT_EQ(::bind(udp.get(), reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);
    // Many frames in one TLS write, the first of them right behind the done request, then one
    // frame cut in two writes.
    constexpr int kBurst = 50;
    // Fifty frames of 1230 bytes make 61500 bytes. A TLS record holds at most 16384, so the burst
    // spans at least four records, and frame borders do not line up with record borders.
    QByteArray burst;
    for (int index = 0; index < kBurst; ++index) {
        burst += frame(udpPacket(4444, 5555, QByteArray(1200, static_cast<char>('a' + index % 26))));
    }
    auto tunnel = openTunnel(kFixedToken, nullptr, burst);
    // The frame is 41 bytes long. The first write carries its length and only three bytes of the
    // IP header, the second the other 36, so the server has to keep an unfinished frame until the
    // rest arrives.
    const QByteArray split = frame(udpPacket(4444, 5555, "split frame"));
    ASSERT_TRUE(tunnel->write(split.left(5)));
    ASSERT_TRUE(m_server->waitForEvent(QStringLiteral("TUNNEL_UP")));
    ASSERT_TRUE(tunnel->write(split.mid(5)));

    int received = 0;
    bool sawSplit = false;
    char buffer[2048];
    // Declared outside the loop because the sender's address found here is where the datagrams for
    // the other direction are sent.
    sockaddr_in from{};
    const bool allArrived = eventually([&] {
        socklen_t size = sizeof from;
        // Does not block: an attempt takes one waiting datagram at most, and `eventually` does the
        // repeating. The count must reach 51, the burst and the split frame.
        const ssize_t count = ::recvfrom(udp.get(), buffer, sizeof buffer, MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&from), &size);
        if (count > 0) {
            ++received;
            sawSplit = sawSplit || QByteArray(buffer, static_cast<int>(count)) == "split frame";
        }
        return received == kBurst + 1;
    });
    EXPECT_TRUE(allArrived) << received;
    EXPECT_TRUE(sawSplit);
    char fromText[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &from.sin_addr, fromText, sizeof fromText);
    // The source must be the address and port written into the hand-made packets, which shows that
    // the server passed them on unchanged.
    EXPECT_EQ(QByteArray(fromText), kClientTunnelAddress);
    EXPECT_EQ(ntohs(from.sin_port), 4444);

    // The other way: datagrams from the server's namespace come back as frames.
    for (int index = 0; index < kBurst; ++index) {
        // Each datagram is one byte longer than the last, from 1000 to 1049, so a lost, merged or
        // reordered one shows up in the size check.
        const QByteArray data(1000 + index, static_cast<char>('A' + index % 26));
        ASSERT_EQ(::sendto(udp.get(), data.constData(), static_cast<size_t>(data.size()), 0,
                           reinterpret_cast<sockaddr*>(&from), sizeof from),
                  data.size());
    }
    // The kernel may add packets of its own (IPv6 router solicitations); only UDP counts here.
    int index = 0;
    // Leaves room for 20 packets that are not UDP before giving up.
    for (int frames = 0; index < kBurst && frames < kBurst + 20; ++frames) {
        const auto packet = tunnel->readFrame(5s);
        ASSERT_TRUE(packet.has_value()) << index;
        if (packet->size() < 28 || (static_cast<quint8>(packet->at(0)) >> 4) != 4 ||
            packet->at(9) != 17) {
            continue;
        }
        // IP header, UDP header and data: datagram 3 must arrive as a packet of 1031 bytes.
        ASSERT_EQ(packet->size(), 20 + 8 + 1000 + index);
        // Offset 22 is the UDP destination port, two bytes past the 20-byte IP header.
        EXPECT_EQ(get16(*packet, 22), 4444);
        EXPECT_EQ(packet->mid(28), QByteArray(1000 + index, static_cast<char>('A' + index % 26)));
        ++index;
    }
    EXPECT_EQ(index, kBurst);
}

TEST_F(OstrelleTestServerTest, LoginRepliesCarryTheTokenOnlyWhenTheyShould) {
    startServer();
    // `tokenExpected` is what the client's pattern finds, `cookieExpected` whether `authtok=` is
    // in the header at all. They differ only for the unterminated token, where the cookie is
    // present but unusable.
    struct Case {
        const char* name;
        QString control;
        QByteArray password;
        bool tokenExpected;
        bool cookieExpected;
        QString event;
    };
    const Case cases[] = {
        {"good credentials", {}, kPassword, true, true, QStringLiteral("result=accepted token=")},
        {"wrong password", {}, "wrong", false, false,
         QStringLiteral("result=rejected reason=credentials")},
        {"password sent unencoded", {}, "s3cret & =x+", false, false,
         QStringLiteral("result=rejected reason=credentials")},
        {"reject-login", QStringLiteral("misbehave reject-login\n"), kPassword, false, false,
         QStringLiteral("result=rejected reason=reject-login")},
        {"no-token", QStringLiteral("misbehave no-token\n"), kPassword, false, false,
         QStringLiteral("result=accepted-without-token")},
        {"unterminated-token", QStringLiteral("misbehave unterminated-token\n"), kPassword, false,
         true, QStringLiteral("cookie=unterminated")},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // Written before the client connects, so that the setting is in force for this login.
        ASSERT_TRUE(m_server->writeControl(test.control));
        const QByteArray header = loginHeader(kUser, test.password);
        // A rejected login is answered with 200 as well, so the token, and not the status, is what
        // tells success from failure.
        EXPECT_TRUE(header.startsWith("HTTP/1.0 200 OK\r\n")) << header.toStdString();
        EXPECT_EQ(tokenIn(header).has_value(), test.tokenExpected) << header.toStdString();
        EXPECT_EQ(header.contains("authtok="), test.cookieExpected) << header.toStdString();
        EXPECT_TRUE(m_server->waitForEvent(test.event)) << m_server->events().toStdString();
    }
}

// Each request departs from the accepted shape in some respect and must be answered with 400 or
// 404, with one BAD_REQUEST event apiece.
TEST_F(OstrelleTestServerTest, RequestsNotShapedAsTheClientSendsThemAreRefused) {
    // A short read timeout, so the body that never comes is refused quickly.
    startServer({QStringLiteral("--accept-token"), QString::fromLatin1(kFixedToken),
                 QStringLiteral("--read-timeout"), QStringLiteral("1")});
    const QByteArray host = serverHost();
    const QByteArray form = "application/x-www-form-urlencoded";
    // Works out Content-Length from the body, so a wrong length is not what gets these requests
    // refused.
    auto login = [&](const QByteArray& headers, const QByteArray& body) {
        return "POST / HTTP/1.0\r\n" + headers + "Content-Length: " +
               QByteArray::number(body.size()) + "\r\n\r\n" + body;
    };
    QByteArray noCacheControl = connectRequest(kFixedToken, host);
    noCacheControl.replace("Cache-Control: no-cache\r\n", "");
    QByteArray logoutWithoutSemicolon = logoutRequest(kFixedToken);
    logoutWithoutSemicolon.replace(kFixedToken + ";", kFixedToken);
    QByteArray otherLogoutBody = logoutRequest(kFixedToken);
    // `perform=logoff` is as long as `perform=logout`, so the Content-Length of 14 stays right and
    // only the text differs.
    otherLogoutBody.replace("perform=logout", "perform=logoff");
    // `%2a` is refused for its lower-case digit and `%41` because `A` needs no encoding. The
    // request that announces 99 bytes sends 14, so the server waits for the rest until its
    // one-second timeout, well within the client's five seconds.
    const struct {
        const char* name;
        QByteArray request;
    } cases[] = {
        {"space as plus",
         login("User-Agent: MacPathmoor/1.0\r\nContent-Type: " + form + "\r\n",
               "username=alice&password=a+b&loginTosslvpn=true")},
        {"lower-case hexadecimal",
         login("User-Agent: MacPathmoor/1.0\r\nContent-Type: " + form + "\r\n",
               "username=alice&password=a%2ab&loginTosslvpn=true")},
        {"unreserved character encoded",
         login("User-Agent: MacPathmoor/1.0\r\nContent-Type: " + form + "\r\n",
               "username=%41lice&password=x&loginTosslvpn=true")},
        {"field missing",
         login("User-Agent: MacPathmoor/1.0\r\nContent-Type: " + form + "\r\n",
               "username=alice&password=x")},
        {"other user agent",
         login("User-Agent: curl/7.88\r\nContent-Type: " + form + "\r\n",
               "username=alice&password=x&loginTosslvpn=true")},
        {"headers in another order",
         login("Content-Type: " + form + "\r\nUser-Agent: MacPathmoor/1.0\r\n",
               "username=alice&password=x&loginTosslvpn=true")},
        {"body shorter than announced",
         "POST / HTTP/1.0\r\nUser-Agent: MacPathmoor/1.0\r\nContent-Type: " + form +
             "\r\nContent-Length: 99\r\n\r\nusername=alice"},
        {"CONNECT naming the web port", connectRequest(kFixedToken, host, 443)},
        {"CONNECT without Cache-Control", noCacheControl},
        {"CONNECT with another Host", connectRequest(kFixedToken, "example.invalid")},
        {"logout cookie without semicolon", logoutWithoutSemicolon},
        {"logout with another body", otherLogoutBody},
        {"unknown request", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
    };
    int refusals = 0;
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        auto client = connectClient();
        ASSERT_TRUE(client->write(test.request));
        const auto reply = client->readThrough("\r\n\r\n", 5s);
        ASSERT_TRUE(reply.has_value());
        EXPECT_TRUE(reply->contains(" 400 Bad Request\r\n") || reply->contains(" 404 Not Found\r\n"))
            << reply->toStdString();
        EXPECT_FALSE(reply->contains("200"));
        ++refusals;
        // The count must equal the number of requests so far, so a request logged twice fails as
        // one not logged does. It is polled because the event may be written after the reply.
        EXPECT_TRUE(eventually([&] {
            return m_server->events().count(QStringLiteral("BAD_REQUEST")) == refusals;
        })) << m_server->events().toStdString();
    }
    // None of them reached a tunnel or ended the session.
    EXPECT_FALSE(m_server->events().contains(QStringLiteral("TUNNEL_UP")));
    EXPECT_FALSE(m_server->events().contains(QStringLiteral("LOGOUT")));

    SCOPED_TRACE("lenient");
    // With `lenient` the same foreign user agent passes, but is noted as non-standard. The request
    // is picked by its position in the table, so new rows belong after it. Its password is wrong,
    // yet the status is 200, as for other rejected logins.
    ASSERT_TRUE(m_server->writeControl(QStringLiteral("lenient\n")));
    auto client = connectClient();
    ASSERT_TRUE(client->write(cases[4].request));  // the other user agent
    const auto reply = client->readThrough("\r\n\r\n", 5s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->startsWith("HTTP/1.0 200 OK\r\n"));
    EXPECT_TRUE(m_server->waitForEvent(QStringLiteral("NONSTANDARD request=login")));
}

// A client looks for the words `200 Connection Established`. A refusal must not contain them, and
// neither must the plain `200 OK`, which is a success status but opens no tunnel.
TEST_F(OstrelleTestServerTest, ConnectRefusalsNeverSayConnectionEstablished) {
    startServer({QStringLiteral("--accept-token"), QString::fromLatin1(kFixedToken)});
    const struct {
        const char* name;
        QString control;
        QByteArray token;
        QByteArray statusLine;
        QString event;
    } cases[] = {
        {"unknown token", {}, "bogus", "HTTP/1.1 401 Unauthorized\r\n",
         QStringLiteral("token=bogus result=refused reason=invalid token")},
        {"refuse-connect", QStringLiteral("misbehave refuse-connect\n"), kFixedToken,
         "HTTP/1.1 403 Forbidden\r\n", QStringLiteral("result=refused reason=refuse-connect")},
        {"connect-plain-200", QStringLiteral("misbehave connect-plain-200\n"), kFixedToken,
         "HTTP/1.1 200 OK\r\n\r\n", QStringLiteral("result=plain-200")},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        ASSERT_TRUE(m_server->writeControl(test.control));
        auto client = connectClient();
        ASSERT_TRUE(client->write(connectRequest(test.token, serverHost())));
        const auto reply = client->readThrough("\r\n\r\n", 5s);
        ASSERT_TRUE(reply.has_value());
        EXPECT_TRUE(reply->startsWith(test.statusLine)) << reply->toStdString();
        EXPECT_FALSE(reply->contains("200 Connection Established"));
        EXPECT_TRUE(m_server->waitForEvent(test.event)) << m_server->events().toStdString();
    }
    EXPECT_FALSE(m_server->events().contains(QStringLiteral("TUNNEL_UP")));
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
             // The line break sits between the two tags, so both are present and the client's
             // pattern still finds nothing.
             return xml.contains("<configuration>") && xml.contains('\n') &&
                    !wholeDocument.match(QString::fromLatin1(xml)).hasMatch();
         }},
        {"xml-bad-address", QStringLiteral("misbehave xml-bad-address\n"),
         [](const QByteArray& xml) { return xml.contains("<node><ip>10.213.0.300</ip>"); }},
        {"xml-no-node", QStringLiteral("misbehave xml-no-node\n"),
         [](const QByteArray& xml) {
             // The client's pattern does match here; only the node with the addresses is absent.
             return wholeDocument.match(QString::fromLatin1(xml)).hasMatch() &&
                    !xml.contains("<node>");
         }},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        ASSERT_TRUE(m_server->writeControl(test.control));
        QByteArray document;
        // `openTunnel` reads up to the closing tag, so this loop suits only documents that still
        // have one; the truncated document is handled separately below.
        auto tunnel = openTunnel(kFixedToken, &document);
        EXPECT_TRUE(test.shape(document)) << document.toStdString();
        tunnel.reset();
        // `&test - cases` is the row's index, so the first row waits for one TUNNEL_DOWN, the
        // second for two. This holds only while the loop takes its rows by reference. Waiting here
        // keeps a closing tunnel from running into the next row.
        EXPECT_TRUE(eventually([&] {
            return m_server->events().count(QStringLiteral("TUNNEL_DOWN")) ==
                   1 + (&test - cases);
        }));
    }

    SCOPED_TRACE("xml-truncated");
    ASSERT_TRUE(m_server->writeControl(QStringLiteral("misbehave xml-truncated\n")));
    auto client = connectClient();
    ASSERT_TRUE(client->write(connectRequest(kFixedToken, serverHost())));
    ASSERT_TRUE(client->readThrough("\r\n\r\n", 5s).has_value());
    ASSERT_TRUE(client->write("GET /PathmoorInit " + kFixedToken + "\r\n\r\n"));
    const auto start = client->readThrough("<configuration>", 5s);
    ASSERT_TRUE(start.has_value());
    // The document starts but its end does not come. The server closes the stream with a proper
    // TLS close_notify, unlike the dropped tunnels further down.
    EXPECT_FALSE(client->readThrough("</configuration>", 5s).has_value());
    EXPECT_EQ(client->waitForEnd(1s), TlsTestClient::End::CloseNotify);
    EXPECT_TRUE(m_server->waitForEvent(QStringLiteral("TUNNEL_DOWN reason=xml-truncated")));
}

TEST_F(OstrelleTestServerTest, SplitConfigurationDocumentArrivesInManyRecords) {
    // The document is sent in pieces of 16 bytes, 2 milliseconds apart.
    startServer({QStringLiteral("--accept-token"), QString::fromLatin1(kFixedToken),
                 QStringLiteral("--misbehave"), QStringLiteral("xml-split"),
                 QStringLiteral("--xml-chunk"), QStringLiteral("16"),
                 QStringLiteral("--xml-chunk-delay-ms"), QStringLiteral("2")});
    QByteArray document;
    auto tunnel = openTunnel(kFixedToken, &document);
    EXPECT_EQ(document, kExpectedDocument);
    // Division rounded up, so a last short piece counts: 33 bytes would make (33 + 15) / 16 = 3
    // pieces.
    const int pieces = static_cast<int>((kExpectedDocument.size() + 15) / 16);
    // A lower bound on the client's side; the exact number is checked in the server's log.
    EXPECT_GE(tunnel->recordsRead(), pieces);
    EXPECT_TRUE(m_server->events().contains(QStringLiteral("records=") +
                                            QString::number(pieces)));
    // The stream goes on as a tunnel afterwards.
    EXPECT_TRUE(pingThrough(*tunnel, 1));
}

// Each stage is named in the control text and again in the event, so the `stage` strings have to
// be the server's own words for them.
TEST_F(OstrelleTestServerTest, StallsAcceptButNeverAnswer) {
    startServer({QStringLiteral("--accept-token"), QString::fromLatin1(kFixedToken)});
    const QByteArray token = kFixedToken;
    const struct {
        const char* stage;
        QByteArray steps;  // requests that are answered before the one left unanswered
        QByteArray stalled;
    } cases[] = {
        {"login", {}, loginRequest(kUser, kPassword)},
        {"connect", {}, connectRequest(token, serverHost())},
        {"xml", connectRequest(token, serverHost()), "GET /PathmoorInit " + token + "\r\n\r\n"},
        {"logout", {}, logoutRequest(token)},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.stage);
        ASSERT_TRUE(m_server->writeControl(QStringLiteral("misbehave stall-") +
                                           QString::fromLatin1(test.stage)));
        auto client = connectClient();
        if (!test.steps.isEmpty()) {
            ASSERT_TRUE(client->write(test.steps));
            ASSERT_TRUE(client->readThrough("\r\n\r\n", 5s).has_value());
        }
        ASSERT_TRUE(client->write(test.stalled));
        // The event proves that the server has the request. Silence measured before that could
        // simply mean that nothing had arrived yet.
        ASSERT_TRUE(m_server->waitForEvent(QStringLiteral("STALL stage=") +
                                           QString::fromLatin1(test.stage)));
        EXPECT_TRUE(client->staysSilent(300ms));
    }

    SCOPED_TRACE("handshake");
    ASSERT_TRUE(m_server->writeControl(QStringLiteral("misbehave stall-handshake")));
    // Connected but without a handshake, so the test can put its own bytes on the socket.
    TlsTestClient raw;
    ASSERT_TRUE(raw.connect(m_rig->clientNamespace(), TestNamespacePair::serverAddress(), 443));
    // The first bytes of a TLS record, then nothing comes back.
    ASSERT_EQ(::send(raw.fd(), "\x16\x03\x01\x00\x05hello", 10, MSG_NOSIGNAL), 10);
    ASSERT_TRUE(m_server->waitForEvent(QStringLiteral("STALL stage=handshake")));
    pollfd entry{raw.fd(), POLLIN, 0};
    // A result of 0 is a timeout. An answer would make the socket readable, and so would a closed
    // connection, so this also shows that the server keeps it open.
    EXPECT_EQ(::poll(&entry, 1, 300), 0);
    // A stalled server still stops on request.
    EXPECT_EQ(m_server->stop(), 0);
}

TEST_F(OstrelleTestServerTest, TunnelMisbehaviourOnTheFrameStream) {
    startServer({QStringLiteral("--accept-token"), QString::fromLatin1(kFixedToken),
                 QStringLiteral("--oversized-length"), QStringLiteral("1500")});
    // Reads past frames of other sizes, such as the kernel's own packets, and gives up after 20
    // frames or a failed read.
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
        // An empty frame is a value of size 0, which is not the same as no frame. The ping after
        // it shows that the stream is still in step.
        EXPECT_TRUE(frameOfSize(*tunnel, 0).has_value());
        EXPECT_TRUE(pingThrough(*tunnel, 1));
    }
    {
        SCOPED_TRACE("oversized-frame");
        ASSERT_TRUE(m_server->writeControl(QStringLiteral("misbehave oversized-frame")));
        auto tunnel = openTunnel(kFixedToken);
        const auto packet = frameOfSize(*tunnel, 1500);
        ASSERT_TRUE(packet.has_value());
        // The oversized packet is sound in itself: an IPv4 header without options, a total length
        // equal to the frame's, and a header checksum that comes out as 0 over the header
        // including its own field.
        EXPECT_EQ(packet->at(0), 0x45);
        EXPECT_EQ(get16(*packet, 2), 1500);
        EXPECT_EQ(checksum(packet->left(20)), 0);
        EXPECT_TRUE(pingThrough(*tunnel, 2));
    }
    {
        SCOPED_TRACE("drop-tunnel after the first client frame");
        // The drop is tied to the first frame from the client, so it cannot come before the tunnel
        // is up and the test has sent something.
        ASSERT_TRUE(m_server->writeControl(
            QStringLiteral("misbehave drop-tunnel\ntrigger-after-frames 1\n")));
        auto tunnel = openTunnel(kFixedToken);
        ASSERT_TRUE(tunnel->write(frame(echoRequest(1, 1, "x"))));
        // The connection ends without a close_notify, as it would if the network or the server
        // went away.
        EXPECT_EQ(tunnel->waitForEnd(5s), TlsTestClient::End::ClosedWithoutCloseNotify);
        EXPECT_TRUE(m_server->waitForEvent(QStringLiteral("reason=dropped on request")));
    }
    {
        SCOPED_TRACE("drop-tunnel on SIGUSR1");
        // Two pings come nowhere near a million frames, so the signal is the only thing left that
        // can drop the tunnel.
        ASSERT_TRUE(m_server->writeControl(
            QStringLiteral("misbehave drop-tunnel\ntrigger-after-frames 1000000\n")));
        auto tunnel = openTunnel(kFixedToken);
        EXPECT_TRUE(pingThrough(*tunnel, 3));
        EXPECT_TRUE(pingThrough(*tunnel, 4));
        m_server->signal(SIGUSR1);
        EXPECT_EQ(tunnel->waitForEnd(5s), TlsTestClient::End::ClosedWithoutCloseNotify);
        // Counts to two because the log still holds the event from the previous block; waiting for
        // the text alone would be satisfied by that one.
        EXPECT_TRUE(eventually([&] {
            return m_server->events().count(QStringLiteral("reason=dropped on request")) == 2;
        }));
    }
}

// The tunnels share one device, so opening the second must stop the first before its own traffic
// can flow.
TEST_F(OstrelleTestServerTest, ANewTunnelTakesTheDeviceAndStopEndsEverything) {
    startServer({QStringLiteral("--accept-token"), QString::fromLatin1(kFixedToken)});
    auto first = openTunnel(kFixedToken);
    EXPECT_TRUE(pingThrough(*first, 1));
    auto second = openTunnel(kFixedToken);
    EXPECT_TRUE(m_server->waitForEvent(QStringLiteral("TUNNEL_DOWN reason=stopped")));
    // The test asks only that the stream has ended, not in which of the two ways.
    EXPECT_NE(first->waitForEnd(5s), TlsTestClient::End::StillOpen);
    EXPECT_TRUE(pingThrough(*second, 2));

    EXPECT_EQ(m_server->stop(), 0);
    EXPECT_NE(second->waitForEnd(5s), TlsTestClient::End::StillOpen);
    EXPECT_NE(runTool(QStringLiteral("/usr/sbin/ip"),
                      {QStringLiteral("-n"), m_rig->serverNamespace(), QStringLiteral("link"),
                       QStringLiteral("show"), QStringLiteral("ostsrv0")}),
              0);
}

TEST_F(OstrelleTestServerTest, CertificatesAreTheOnesTheTestPasses) {
    startServer();
    auto trusted = connectClient();
    EXPECT_EQ(trusted->verifyResult(), X509_V_OK);
    trusted.reset();
    // The old server has to be gone before the next one starts. Assigning over the pointer would
    // launch the new process while the old one still held port 443.
    m_server.reset();

    startServer({}, true);
    auto untrusted = connectClient();
    // The certificate is signed by itself and by no authority the client knows.
    EXPECT_EQ(untrusted->verifyResult(), X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
    // The handshake itself goes through: judging the chain is the client's business.
    EXPECT_TRUE(untrusted->write(loginRequest(kUser, kPassword)));
    const auto header = untrusted->readThrough("\r\n\r\n", 5s);
    ASSERT_TRUE(header.has_value());
    EXPECT_TRUE(tokenIn(*header).has_value());
}

TEST_F(OstrelleTestServerTest, ClientCertificateIsAskedForWhenConfigured) {
    // The authority that signs the server's certificate is the one client certificates are checked
    // against here.
    startServer({QStringLiteral("--client-ca"), m_certificates->caCertificate(),
                 QStringLiteral("--require-client-cert")});
    TlsTestClient withIdentity;
    ASSERT_TRUE(withIdentity.connect(m_rig->clientNamespace(), TestNamespacePair::serverAddress(),
                                     443));
    ASSERT_TRUE(withIdentity.handshake(m_certificates->caCertificate(),
                                       m_certificates->clientCertificate(),
                                       m_certificates->clientKey()));
    ASSERT_TRUE(withIdentity.write(loginRequest(kUser, kPassword)));
    EXPECT_TRUE(withIdentity.readThrough("\r\n\r\n", 5s).has_value());
    EXPECT_TRUE(m_server->waitForEvent(QStringLiteral("client_cert=/CN=pathmoor-test-client")));

    // The client's own handshake is expected to succeed even here. Under TLS 1.3 a client finishes
    // before the server has judged its certificate, so the refusal shows only as a reply that
    // never comes.
    auto without = connectClient();
    // The result is ignored, since the server may or may not have closed the connection by now.
    without->write(loginRequest(kUser, kPassword));
    EXPECT_FALSE(without->readThrough("\r\n\r\n", 5s).has_value());
    EXPECT_TRUE(m_server->waitForEvent(QStringLiteral("TLS_FAILED")));
}

// Runs real TCP between two kernels' network stacks, one in each namespace, with the client's TUN
// device joined to the TLS stream by the server's own pump class.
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
    ASSERT_GE(clientDevice.fd(), 0) << error;
    auto tunnel = openTunnel(kFixedToken);
    // The pump reads from the TLS object itself, so bytes already held in this client's buffer
    // would not reach the device.
    ASSERT_EQ(tunnel->buffered(), 0);
    const OstrelleServerOptions pumpOptions;
    OstrelleTunnelControl control;
    std::string pumpEnd;
    // The thread works on the test's local variables by reference, so it has to be joined before
    // they go out of scope.
    std::thread pump([&] {
        OstrelleTunnelPump clientPump(tunnel->ssl(), tunnel->fd(), clientDevice.fd(), pumpOptions,
                                      control, [](const std::string&) {});
        // Written by the pump thread and read by the test only after the join, which is why it
        // needs no lock.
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
    // Bounds each receive to 10 seconds, so a transfer that stalls ends in a failed comparison and
    // not in a hang.
    const timeval timeout{10, 0};
    ::setsockopt(outbound.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // Connecting already needs both pumps, since the SYN and its answer travel as frames through
    // the tunnel.
    ASSERT_EQ(::connect(outbound.get(), reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
    QFFileDescriptor inbound(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(inbound.isValid());
    ::setsockopt(inbound.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    // 8 MiB each way, every byte checked; a dropped or reordered frame breaks the pattern or the
    // connection.
    constexpr size_t kSize = 8 * 1024 * 1024;
    // Sending has a thread of its own because 8 MiB do not fit into the socket buffers: a single
    // thread would block in `send` with nobody reading.
    const auto transfer = [&](int from, int to) {
        std::thread sender([from] {
            std::vector<unsigned char> chunk(65536);
            for (size_t sent = 0; sent < kSize;) {
                // A byte's value is its position in the whole transfer modulo 251. As 65536 leaves
                // 25 over when divided by 251, a block displaced by one chunk does not match. The
                // chunk is refilled from `sent` on each turn, so a partial send continues at the
                // right byte.
                for (size_t index = 0; index < chunk.size(); ++index) {
                    chunk[index] = static_cast<unsigned char>((sent + index) % 251);
                }
                const ssize_t count = ::send(from, chunk.data(), std::min(chunk.size(), kSize - sent),
                                             MSG_NOSIGNAL);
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
                // Compares against the position in the whole transfer, because `recv` returns
                // pieces of varying size that need not match the sender's chunks.
                intact = intact && chunk[static_cast<size_t>(index)] ==
                                       static_cast<unsigned char>((received + static_cast<size_t>(index)) % 251);
            }
            received += static_cast<size_t>(count);
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        sender.join();
        // The speed is printed for information; no limit is placed on it.
        std::cout << "transfer: " << received << " bytes, " << (received * 8 / seconds / 1e9)
                  << " Gbit/s (both pumps in this machine)\n";
        return received == kSize && intact;
    };
    // Both directions use the same connection, one after the other.
    EXPECT_TRUE(transfer(outbound.get(), inbound.get()));
    EXPECT_TRUE(transfer(inbound.get(), outbound.get()));

    // The flag is set before the wake-up, so the pump finds it when it looks.
    control.stop = true;
    control.notify();
    pump.join();
    // The pump must have ended because it was asked to, not because of an error on the stream or
    // the device.
    EXPECT_EQ(pumpEnd, "stopped");
}

}  // namespace
