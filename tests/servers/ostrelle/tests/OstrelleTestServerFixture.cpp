/** @brief What the test server's tests share. */
#include "tests/servers/ostrelle/tests/OstrelleTestServerFixture.h"
#include "tests/support/system/processes/RequireRoot.h"

#include <QRegularExpression>

#include <arpa/inet.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace ostrelletest {

// What the client sends, byte for byte.
QByteArray encodeForm(const QByteArray& value) {
    // Works on bytes, so the fixture's password becomes s3cret%20%26%20%3Dx%2B%C3%A9: a space
    // turns into %20 rather than a plus sign, and the non-ASCII character into two triples.
    return value.toPercentEncoding(); // unreserved kept, upper-case hex triples for the rest
}

// The body is built first because Content-Length must count the encoded bytes. With the fixture's
// user and password the encoded password has 28 bytes and the whole body 71.
QByteArray loginRequest(const QByteArray& user, const QByteArray& password) {
    const QByteArray body = "username=" + encodeForm(user) + "&password=" + encodeForm(password) +
                            "&loginTosslvpn=true";
    return "POST / HTTP/1.0\r\nUser-Agent: MacPathmoor/1.0\r\nContent-Type: "
           "application/x-www-form-urlencoded\r\nContent-Length: " +
           QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

QByteArray connectRequest(const QByteArray& token, const QByteArray& host, int tunnelPort) {
    return "CONNECT 127.0.0.1:" + QByteArray::number(tunnelPort) +
           " HTTP/1.1\r\nUser-Agent: MacPathmoor/1.0\r\nHost: " + host +
           "\r\nContent-Length: 0\r\nConnection: Keep-Alive\r\nCache-Control: no-cache\r\nCookie: "
           "authtok=" +
           token + "\r\n\r\n";
}

// The fixed Content-Length of 14 is the size of "perform=logout"; the two must change together.
// The cookie ends in a semicolon here, unlike the one in the CONNECT request.
QByteArray logoutRequest(const QByteArray& token) {
    return "POST /setuser.cgi HTTP/1.0\r\nCookie: authtok=" + token +
           ";\r\nUser-Agent: MacPathmoor/1.0\r\nContent-Type: "
           "application/x-www-form-urlencoded\r\nContent-Length: 14\r\n\r\nperform=logout";
}

// The client's way of finding the token in the login reply's header block.
std::optional<QByteArray> tokenIn(const QByteArray& header) {
    // The lazy match stops at the first semicolon after the value: "authtok=abc; path=/" gives
    // "abc". A value with no semicolon behind it on its line does not match. The Latin-1
    // conversions keep each byte as it is.
    static const QRegularExpression pattern(QStringLiteral("authtok=(.+?);"));
    const auto match = pattern.match(QString::fromLatin1(header));
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    return match.captured(1).toLatin1();
}

// A checksum field inside `data` must be zero when its value is computed. An odd last byte counts
// as the high half of a word: 01 02 03 sums to 0x0102 + 0x0300 = 0x0402 and gives 0xfbfd.
quint16 checksum(const QByteArray& data) {
    quint32 sum = 0;
    for (qsizetype index = 0; index + 1 < data.size(); index += 2) {
        sum += static_cast<quint8>(data[index]) << 8 | static_cast<quint8>(data[index + 1]);
    }
    if (data.size() % 2) {
        sum += static_cast<quint8>(data[data.size() - 1]) << 8;
    }
    while (sum >> 16) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<quint16>(~sum);
}

// Writes in network byte order, so 1052 becomes 04 1c. Both bytes must already exist in `data`.
void put16(QByteArray& data, qsizetype at, quint16 value) {
    data[at] = static_cast<char>(value >> 8);
    data[at + 1] = static_cast<char>(value & 0xff);
}

quint16 get16(const QByteArray& data, qsizetype at) {
    // Without the unsigned casts, a low byte of 0x80 or more could be sign-extended where char is
    // signed and overwrite the high byte.
    return static_cast<quint16>(static_cast<quint8>(data[at]) << 8 |
                                static_cast<quint8>(data[at + 1]));
}

// The header has no options, and its total length is a 16-bit field, which leaves room for at most
// 65515 payload bytes.
QByteArray ipv4Packet(quint8 protocol, const QByteArray& source, const QByteArray& destination,
                      const QByteArray& payload) {
    QByteArray packet(20, '\0');
    packet[0] = 0x45;
    put16(packet, 2, static_cast<quint16>(20 + payload.size()));
    packet[8] = 64;
    packet[9] = static_cast<char>(protocol);
    inet_pton(AF_INET, source.constData(), packet.data() + 12);
    inet_pton(AF_INET, destination.constData(), packet.data() + 16);
    // Comes after the other header fields are set, since the sum covers them; the payload is not
    // part of an IPv4 header checksum.
    put16(packet, 10, checksum(packet));
    return packet + payload;
}

QByteArray echoRequest(quint16 identifier, quint16 sequence, const QByteArray& data) {
    QByteArray icmp(8, '\0');
    icmp[0] = 8;
    put16(icmp, 4, identifier);
    put16(icmp, 6, sequence);
    icmp += data;
    // The ICMP checksum covers the data too, so it is computed after the data is appended and
    // while its own field is still zero.
    put16(icmp, 2, checksum(icmp));
    return ipv4Packet(1, kClientTunnelAddress, kServerTunnelAddress, icmp);
}

QByteArray udpPacket(quint16 sourcePort, quint16 destinationPort, const QByteArray& data) {
    QByteArray udp(8, '\0');
    put16(udp, 0, sourcePort);
    put16(udp, 2, destinationPort);
    // The UDP length includes its 8-byte header: 5 bytes of data give 13.
    put16(udp, 4, static_cast<quint16>(8 + data.size()));
    return ipv4Packet(17, kClientTunnelAddress, kServerTunnelAddress, udp + data);
}

// The prefix does not count its own two bytes, which is the form TlsTestClient::readFrame takes
// apart. An empty packet becomes the frame 00 00.
QByteArray frame(const QByteArray& packet) {
    QByteArray header(2, '\0');
    put16(header, 0, static_cast<quint16>(packet.size()));
    return header + packet;
}

bool isEchoReplyTo(const QByteArray& packet, quint16 identifier, quint16 sequence,
                   const QByteArray& data) {
    char source[INET_ADDRSTRLEN] = "";
    char destination[INET_ADDRSTRLEN] = "";
    // 28 bytes are a 20-byte IPv4 header plus the 8-byte ICMP header; the size is tested first so
    // that the indexing behind it stays within the packet.
    if (packet.size() < 28 || (static_cast<quint8>(packet[0]) >> 4) != 4 || packet[9] != 1) {
        return false;
    }
    inet_ntop(AF_INET, packet.constData() + 12, source, sizeof source);
    inet_ntop(AF_INET, packet.constData() + 16, destination, sizeof destination);
    // The low half of the first byte is the header length in 32-bit words: 0x45 gives 5 * 4 = 20
    // bytes to skip.
    const QByteArray icmp = packet.mid((packet[0] & 0x0f) * 4);
    // A reply has the addresses of echoRequest swapped and type 0 instead of 8, and must return
    // identifier, sequence and data unchanged. Checksums are not compared.
    return QByteArray(source) == kServerTunnelAddress &&
           QByteArray(destination) == kClientTunnelAddress && icmp[0] == 0 &&
           get16(icmp, 4) == identifier && get16(icmp, 6) == sequence && icmp.mid(8) == data;
}

} // namespace ostrelletest

using namespace ostrelletest;

// Prepares the namespaces and certificates but starts no server: each test calls startServer with
// its own options before it connects. The certificates are made for the server's address in the
// namespace pair.
void OstrelleTestServerTest::SetUp() {
    REQUIRE_ROOT() << "needs root for network namespaces and TUN devices";
    m_rig = std::make_unique<TestNamespacePair>();
    ASSERT_TRUE(m_rig->isReady());
    m_certificates = std::make_unique<TestCertificates>(TestNamespacePair::serverAddress());
    ASSERT_TRUE(m_certificates->isReady());
}

void OstrelleTestServerTest::startServer(const QStringList& extra, bool untrusted) {
    // The DNS, WINS and route values here reappear in kExpectedDocument, in the same order, so a
    // change to one needs the same change in the other.
    QStringList arguments{QStringLiteral("--user"),         QString::fromUtf8(kUser),
                          QStringLiteral("--password"),     QString::fromUtf8(kPassword),
                          QStringLiteral("--dns"),          QStringLiteral("10.213.0.53"),
                          QStringLiteral("--dns"),          QStringLiteral("0.0.0.0"),
                          QStringLiteral("--wins"),         QStringLiteral("10.213.0.54"),
                          QStringLiteral("--route"),        QStringLiteral("10.30.0.0/255.255.0.0"),
                          QStringLiteral("--route"),        QStringLiteral("0.0.0.0/0.0.0.0"),
                          QStringLiteral("--read-timeout"), QStringLiteral("10")};
    m_server = std::make_unique<OstrelleServerProcess>(
        m_rig->serverNamespace(),
        untrusted ? m_certificates->untrustedCertificate() : m_certificates->serverCertificate(),
        untrusted ? m_certificates->untrustedKey() : m_certificates->serverKey(),
        arguments + extra);
    // Waiting here keeps a test from connecting before the port is open. A failure returns only
    // from this helper, so a caller that must stop has to check for it.
    ASSERT_TRUE(m_server->waitUntilListening()) << m_server->events().toStdString();
}

// Failures are recorded without stopping, and the returned pointer is not null. The CA is loaded,
// but the verdict on the chain is left for the test to read from verifyResult.
std::unique_ptr<TlsTestClient> OstrelleTestServerTest::connectClient() {
    auto client = std::make_unique<TlsTestClient>();
    EXPECT_TRUE(client->connect(m_rig->clientNamespace(), TestNamespacePair::serverAddress(), 443));
    EXPECT_TRUE(client->handshake(m_certificates->caCertificate()));
    return client;
}

// Uses a connection of its own, which closes on return; the token is then presented on another
// connection. An empty result means that no complete header block arrived within 5 s.
QByteArray OstrelleTestServerTest::loginHeader(const QByteArray& user, const QByteArray& password) {
    auto client = connectClient();
    EXPECT_TRUE(client->write(loginRequest(user, password)));
    return client->readThrough("\r\n\r\n", 5s).value_or(QByteArray());
}

// Each step waits for the server's answer before the next request goes out. Bytes received behind
// a terminator stay in the client's buffer, so frames that follow early are not lost to readFrame.
// `document` is left untouched if the configuration does not arrive.
std::unique_ptr<TlsTestClient> OstrelleTestServerTest::openTunnel(const QByteArray& token,
                                                                  QByteArray* document,
                                                                  const QByteArray& afterDone) {
    auto client = connectClient();
    EXPECT_TRUE(client->write(connectRequest(token, serverHost())));
    const auto reply = client->readThrough("\r\n\r\n", 5s);
    EXPECT_TRUE(reply && reply->contains("200 Connection Established"));
    EXPECT_TRUE(client->write("GET /PathmoorInit " + token + "\r\n\r\n"));
    const auto xml = client->readThrough("</configuration>", 5s);
    EXPECT_TRUE(xml.has_value());
    if (document && xml) {
        *document = *xml;
    }
    EXPECT_TRUE(client->write("GET /PathmoorDone " + token + "\r\n\r\n" + afterDone));
    EXPECT_TRUE(m_server->waitForEvent(QStringLiteral("TUNNEL_UP")));
    return client;
}

::testing::AssertionResult OstrelleTestServerTest::pingThrough(TlsTestClient& client,
                                                               quint16 sequence) {
    // The sequence number is also in the data, so the replies to different pings differ in content
    // too.
    const QByteArray data = "pathmoor ping " + QByteArray::number(sequence);
    if (!client.write(frame(echoRequest(0x7a11, sequence, data)))) {
        return ::testing::AssertionFailure() << "the echo request could not be sent";
    }
    // Other packets may arrive on the tunnel before the reply, so up to 20 frames are examined.
    // Each has its own 5 s limit, so a tunnel busy with other traffic can hold this loop for
    // longer than 5 s in total.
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
