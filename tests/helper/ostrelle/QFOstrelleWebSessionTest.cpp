// The engine's login against TLS peers on loopback that refuse it or that it refuses: a version or
// a cipher the two sides cannot agree on, a weak chain, a rejected chain. Each is told in words a
// person can act on, and no line claims login details were sent when the handshake never ended.
#include "helper/ostrelle/QFOstrelleConnection.h"

#include "framework/config/QFOstrelleConfiguration.h"
#include "tests/helper/connections/RecordingVPNDelegate.h"
#include "tests/support/Eventually.h"
#include "tests/support/net/LoopbackPeer.h"
#include "tests/support/net/NetFixtures.h"
#include "tests/support/net/OpenSSLServer.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace std::chrono_literals;

/// A server's hello for TLS 1.0 (ECDHE-RSA-AES128-SHA, no extensions), as a server that knows
/// nothing newer answers whatever the client offers.
QByteArray tls10ServerHello() {
    // The body comes to 38 bytes: 2 for the version 0301, 32 of fixed filler as the random, 1 for
    // an empty session id, 2 for the cipher suite and 1 for no compression.
    QByteArray body = QByteArray::fromHex("0301") + QByteArray(32, '\x5a') +
                      QByteArray::fromHex("00"
                                          "c014"
                                          "00");
    // A handshake length takes three bytes. Two are fixed at zero and the third holds 38 (0x26),
    // which works only while the body stays under 256 bytes. The message is then 42 bytes.
    QByteArray message = QByteArray::fromHex("02") + QByteArray::fromHex("0000") +
                         QByteArray(1, static_cast<char>(body.size())) + body;
    // The record header repeats the trick with a two-byte length, 00 2a for the 42 bytes, so 47
    // bytes go out in all. Anything added to the hello must keep the message under 256 bytes too.
    return QByteArray::fromHex("160301") + QByteArray(1, '\0') +
           QByteArray(1, static_cast<char>(message.size())) + message;
}

/// One TLS peer: `openssl s_server` with some arguments, or a scripted one.
struct Peer {
    std::unique_ptr<OpenSSLServer> openssl;
    std::unique_ptr<LoopbackPeer> scripted;
    // Exactly one of the two pointers must be set: with no `openssl`, `scripted` is dereferenced
    // unchecked.
    int port() const { return openssl ? openssl->port() : scripted->port(); }
};

// Fixture names are resolved here, so callers pass bare file names. The same intermediate is sent
// with every certificate, and `more` goes last.
QStringList serverArguments(const QString& certificate, const QString& key,
                            const QStringList& more) {
    return QStringList{
               QStringLiteral("-cert"),       NetFixtures::path(certificate),
               QStringLiteral("-key"),        NetFixtures::path(key),
               QStringLiteral("-cert_chain"), NetFixtures::path(QStringLiteral("inter.pem"))} +
           more;
}

struct RefusalCase {
    const char* name;
    // A factory rather than a peer: a server starts only when its case runs, and the case stays
    // copyable, as a vector's initializer list requires, though `Peer` itself can only be moved.
    std::function<Peer()> peer;
    QString says;       ///< a part of the line that tells why
    bool token = false; ///< the application gives a token: the tunnel's handshake fails instead
};

class QFOstrelleWebSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(NetFixtures::folder().isEmpty());
        // OpenSSL takes its default trusted certificates from the file this variable names, so it
        // has to be set before a session starts. It holds for the whole process, hence the unset
        // in `TearDown`.
        qputenv("SSL_CERT_FILE", NetFixtures::path(QStringLiteral("ca.pem")).toLocal8Bit());
    }
    void TearDown() override { qunsetenv("SSL_CERT_FILE"); }

    /// Runs one session against 127.0.0.1:`port` to its end; its delegate.
    static std::shared_ptr<RecordingVPNDelegate> runSession(int port, bool token) {
        auto delegate = std::make_shared<RecordingVPNDelegate>();
        // Answers by the request's reference, so one responder serves both ways in: the token when
        // the case gives one, the name and password when asked for a login, and a refusal for
        // anything else.
        delegate->setResponder(
            [token](const RecordingVPNDelegate::Request& request, QFVPNConnection& connection) {
                if (request.reference == QStringLiteral("auth_token")) {
                    connection.sendString(token ? QStringLiteral("0123456789abcdef") : QString(),
                                          request.reference);
                } else if (request.reference == QStringLiteral("auth_token_login")) {
                    connection.sendUsername(QStringLiteral("alice"), QStringLiteral("secret"),
                                            request.reference);
                } else {
                    // No chain here is one the application would accept.
                    connection.sendString(QStringLiteral("fail"), request.reference);
                }
            });
        QFOstrelleTiming timing;
        // Well inside the 30 seconds the session is given to end below.
        timing.connect = 5s;
        auto connection =
            std::static_pointer_cast<QFOstrelleConnection>(QFOstrelleConnection::factory(timing)(
                QFVPNConfiguration::configurationWithData<QFOstrelleConfiguration>(
                    QStringLiteral("remote 127.0.0.1\nwebport %1\nport 10444\n").arg(port))));
        connection->setDelegate(delegate);
        connection->connect();
        EXPECT_TRUE(eventually([&] { return delegate->ended(); }, 30s));
        // The delegate is handed back only after the session's thread is done, so the caller reads
        // its lines and states with the session over.
        connection->waitForSessionThread();
        return delegate;
    }
};

TEST_F(QFOstrelleWebSessionTest, ARefusedHandshakeIsToldInWordsAndNothingClaimsASend) {
    const QString server = QStringLiteral("server.pem");
    const QString key = QStringLiteral("server.key");
    const QString insecure = NetFixtures::path(QStringLiteral("insecure.cnf"));
    const QString versionAdvice =
        QStringLiteral("this client needs TLS 1.2 or newer: ask the "
                       "server's administrator to turn on TLS 1.2 or 1.3");
    // Called once per case that uses it, so each gets a server of its own. Newer OpenSSL releases
    // refuse TLS 1.0 above security level 0, which is why the cipher string lowers it.
    const auto tls10Only = [&] {
        return Peer{std::make_unique<OpenSSLServer>(
                        serverArguments(server, key,
                                        {QStringLiteral("-tls1"), QStringLiteral("-cipher"),
                                         QStringLiteral("DEFAULT:@SECLEVEL=0")})),
                    nullptr};
    };
    const std::vector<RefusalCase> cases = {
        {"a server that speaks only TLS 1.0", tls10Only,
         QStringLiteral("the server speaks only TLS versions older than 1.2, and ") +
             versionAdvice},
        {"the same server, the token given", tls10Only,
         QStringLiteral("the server speaks only TLS versions older than 1.2, and ") + versionAdvice,
         true},
        {"a server that answers with a TLS 1.0 hello",
         [] {
             return Peer{nullptr, std::make_unique<LoopbackPeer>([](int fd) {
                             // Unlike the server above, this one names its version in a hello, so
                             // the expected line can say "TLS 1.0 at most".
                             LoopbackPeer::sendAll(fd, tls10ServerHello());
                             // Reading on keeps the socket open. Closing it with the client's
                             // bytes unread could reset the connection and lose the hello before
                             // the client has read it.
                             LoopbackPeer::readToEnd(fd, 10s);
                         })};
         },
         QStringLiteral("the server speaks TLS 1.0 at most, and ") + versionAdvice},
        {"a server with no cipher this client offers",
         [&] {
             // The version is pinned because `-cipher` does not govern TLS 1.3 suites: with 1.3
             // on, the two sides could still agree on one.
             return Peer{std::make_unique<OpenSSLServer>(
                             serverArguments(server, key,
                                             {QStringLiteral("-tls1_2"), QStringLiteral("-cipher"),
                                              QStringLiteral("CAMELLIA128-SHA:@SECLEVEL=0")})),
                         nullptr};
         },
         QStringLiteral("the server and this client have no cipher in common")},
        {"a server that does not speak TLS on the port",
         [] {
             return Peer{nullptr, std::make_unique<LoopbackPeer>([](int fd) {
                             // The first byte, 'H', is no TLS record type, so the client can tell
                             // at once that this is not TLS.
                             LoopbackPeer::sendAll(fd, "HTTP/1.0 400 Bad Request\r\n\r\n");
                             LoopbackPeer::readToEnd(fd, 10s);
                         })};
         },
         QStringLiteral("the server did not answer in TLS: check that the address and the web "
                        "port are those of the server's HTTPS service")},
        {"a weak chain",
         [&] {
             // The weak certificate has a key of its own, and this is the only server given the
             // `insecure.cnf` path.
             return Peer{std::make_unique<OpenSSLServer>(
                             serverArguments(QStringLiteral("weak-server.pem"),
                                             QStringLiteral("weak-server.key"), {}),
                             insecure),
                         nullptr};
         },
         QStringLiteral("Peer certificate chain is too weak")},
        {"a chain the application rejects",
         [&] {
             // Served with the ordinary server's key. The chain reaches the responder, whose
             // "fail" ends the handshake.
             return Peer{std::make_unique<OpenSSLServer>(
                             serverArguments(QStringLiteral("rogue-server.pem"), key, {})),
                         nullptr};
         },
         QStringLiteral("the server's certificate was not accepted")},
    };
    // Traces of OpenSSL's raw error queue, which a person should not see. The last alternative is
    // broad: a time such as 10:15:30 in a line would match at ":15:".
    static const QRegularExpression openSSLText(
        QStringLiteral("error:[0-9A-F]+|SSL routines|alert protocol version|:[0-9]+:"));
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Held until the end of the iteration, so the peer outlives the session that talks to it.
        const Peer peer = c.peer();
        // Only an `openssl` peer is checked for having started. A failure here ends the whole
        // test, later cases included.
        ASSERT_TRUE(!peer.openssl || peer.openssl->started());
        const auto delegate = runSession(peer.port(), c.token);
        const QStringList lines = delegate->lines();
        const QString all = lines.join(QLatin1Char('\n'));
        EXPECT_TRUE(all.contains(c.says)) << all.toStdString();
        EXPECT_FALSE(all.contains(openSSLText)) << all.toStdString();
        // This holds although the responder gives a name and password whenever asked.
        EXPECT_FALSE(all.contains(QStringLiteral("Sending login details"))) << all.toStdString();
        // Compared whole and in order, so an extra error line fails the case. The reason in `says`
        // is looked for among lines of every level instead.
        const QStringList expected =
            c.token ? QStringList{QStringLiteral("SSL/TLS tunnel could not be established")}
                    : QStringList{QStringLiteral("SSL/TLS negotiation failed with remote "
                                                 "authentication server"),
                                  QStringLiteral("Authentication attempt aborted")};
        EXPECT_EQ(delegate->lines(QFVPNConnection::kLogError), expected) << all.toStdString();
        // The same two states, in this order, with or without a token; a further or repeated state
        // fails the case.
        EXPECT_EQ(delegate->states(), (QList<qint64>{1, 2}));
    }
}

} // namespace
