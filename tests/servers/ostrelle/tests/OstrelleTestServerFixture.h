/** @brief What the test server's tests share: the client's wire texts, packets, the fixture. */
#pragma once

#include "tests/servers/ostrelle/support/OstrelleServerProcess.h"
#include "tests/servers/ostrelle/support/TestCertificates.h"
#include "tests/servers/ostrelle/support/TestNamespacePair.h"
#include "tests/servers/ostrelle/support/TlsTestClient.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QStringList>

#include <memory>
#include <optional>

namespace ostrelletest {

inline const QByteArray kClientTunnelAddress = "10.213.0.2";
inline const QByteArray kServerTunnelAddress = "10.213.0.1";
inline const QByteArray kUser = "alice";
// Characters the client must percent-encode, and one outside ASCII.
inline const QByteArray kPassword = "s3cret & =x+\xc3\xa9";
inline const QByteArray kFixedToken = "0123456789abcdef0123456789abcdef";

/// The client's requests, byte for byte.
QByteArray encodeForm(const QByteArray& value);
QByteArray loginRequest(const QByteArray& user, const QByteArray& password);
QByteArray connectRequest(const QByteArray& token, const QByteArray& host, int tunnelPort = 10444);
QByteArray logoutRequest(const QByteArray& token);
/// The client's way of finding the token in the login reply's header block.
std::optional<QByteArray> tokenIn(const QByteArray& header);

/// Packets and frames, built by the test itself.
quint16 checksum(const QByteArray& data);
void put16(QByteArray& data, qsizetype at, quint16 value);
quint16 get16(const QByteArray& data, qsizetype at);
QByteArray ipv4Packet(quint8 protocol, const QByteArray& source, const QByteArray& destination,
                      const QByteArray& payload);
QByteArray echoRequest(quint16 identifier, quint16 sequence, const QByteArray& data);
/// UDP without a checksum (allowed over IPv4), so the test needs no pseudo-header.
QByteArray udpPacket(quint16 sourcePort, quint16 destinationPort, const QByteArray& data);
QByteArray frame(const QByteArray& packet);
bool isEchoReplyTo(const QByteArray& packet, quint16 identifier, quint16 sequence,
                   const QByteArray& data);

/// The document the server sends with the fixture's settings.
inline const QByteArray kExpectedDocument =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><configuration><node><ip>10.213.0.2</ip>"
    "<mask>255.255.255.255</mask><localip>10.213.0.1</localip></node><dns>10.213.0.53</dns>"
    "<dns>0.0.0.0</dns><wins>10.213.0.54</wins><area><ip>10.30.0.0</ip><mask>255.255.0.0</mask>"
    "</area><area><ip>0.0.0.0</ip><mask>0.0.0.0</mask></area></configuration>";

} // namespace ostrelletest

/// Namespaces, certificates, and the server started in the server namespace with the
/// settings the documents above describe; the test drives a `TlsTestClient` from the client
/// namespace. Skips without root.
class OstrelleTestServerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void startServer(const QStringList& extra = {}, bool untrusted = false);
    std::unique_ptr<TlsTestClient> connectClient();
    /// The login reply's header block (the client reads no further).
    QByteArray loginHeader(const QByteArray& user, const QByteArray& password);
    QByteArray serverHost() const { return TestNamespacePair::serverAddress().toLatin1(); }
    /// A stream after an accepted CONNECT, with the configuration read and the done request
    /// sent: the frame stream from here on. `afterDone` goes out in the same write as the done
    /// request (frames right behind it).
    std::unique_ptr<TlsTestClient> openTunnel(const QByteArray& token,
                                              QByteArray* document = nullptr,
                                              const QByteArray& afterDone = {});
    /// Sends an echo request through the tunnel and reads frames until its reply.
    ::testing::AssertionResult pingThrough(TlsTestClient& client, quint16 sequence);

    std::unique_ptr<TestNamespacePair> m_rig;
    std::unique_ptr<TestCertificates> m_certificates;
    std::unique_ptr<OstrelleServerProcess> m_server; // stopped before the namespaces go
};
