/*
 * Tests the TLS socket against OpenSSL's own test server and against hand-made peers that stall,
 * hang up or stop reading. The fixture connects a plain QFTCPSocket, wraps it, attaches a delegate
 * and runs the handshake; a refusal shows as a returned socket that is not open, with the reason
 * in the delegate's lines or the system log. Trust comes from SSL_CERT_FILE and SSL_CERT_DIR,
 * which therefore have to be set before a handshake starts. Later tests cover reading, closing and
 * writing on an open session, and two tables check the names given to protocols and ciphers.
 */
#include "framework/net/tls/QFTCPSSLSocket.h"

#include "framework/core/QFBuffer.h"
#include "framework/core/QFLog.h"
#include "framework/net/QFCertificate.h"
#include "framework/net/QFIdentity.h"
#include "framework/net/QFKeyRegistry.h"
#include "framework/net/sockets/QFTCPSocket.h"
#include "framework/net/tls/QFTCPSSLSocketDelegate.h"
#include "tests/support/Eventually.h"
#include "tests/support/ThreadBlocked.h"
#include "tests/support/net/LoopbackPeer.h"
#include "tests/support/net/NetFixtures.h"
#include "tests/support/net/OpenSSLServer.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <sys/socket.h>

using namespace std::chrono_literals;

namespace {

/// Judges the server by system trust for a host name (the test root is the system's trust here),
/// hands out a fixed identity, and records its log.
class TrustingDelegate : public QFTCPSSLSocketDelegate {
public:
    // The name the chain is judged for. It is separate from the server name that connect() sets on
    // the socket, so a test can make the two disagree.
    QString hostName = QStringLiteral("localhost");
    // Null means that there is no client certificate to offer.
    std::shared_ptr<QFIdentity> identity;
    // Delays the verdict, so that a test can let the handshake limit pass while the delegate
    // decides.
    std::chrono::milliseconds thinkingTime{0};
    std::atomic<int> verifications{0};
    // Keeps the chain past the session, to show that it does not depend on the socket that
    // delivered it.
    std::shared_ptr<QFCertificate> lastChain;
    bool acceptAnything = false;

    // Counts before it decides, so rejected chains are counted too. The system check reports trust
    // as 0, hence the comparison; acceptAnything skips that check altogether.
    bool verifySSLServerCertificate(const std::shared_ptr<QFCertificate>& chain) override {
        ++verifications;
        lastChain = chain;
        std::this_thread::sleep_for(thinkingTime);
        return acceptAnything || chain->isTrustedBySystemForHostName(hostName) == 0;
    }
    std::shared_ptr<QFIdentity> clientSSLIdentityNeeded() override { return identity; }
    // Lines are kept in the order they come, as tests compare the whole list. Each must carry
    // level 0.
    void appendToLog(qint64 level, const QString& text) override {
        std::scoped_lock lock(m_linesLock);
        EXPECT_EQ(level, 0);
        m_lines.append(text);
    }
    // Returns a copy taken under the lock, which stays as it is while more lines are added.
    QStringList lines() const {
        std::scoped_lock lock(m_linesLock);
        return m_lines;
    }

private:
    mutable std::mutex m_linesLock; // guards m_lines
    QStringList m_lines;
};

class QFTCPSSLSocketTest : public ::testing::Test {
protected:
    // Makes the test root the system's trust, collects the system log and notes the number of
    // registered keys before any session exists. Without the fixtures' folder there is nothing to
    // test with, so it stops right there.
    void SetUp() override {
        ASSERT_FALSE(NetFixtures::folder().isEmpty());
        qputenv("SSL_CERT_FILE", NetFixtures::path(QStringLiteral("ca.pem")).toLocal8Bit());
        // The sink captures this fixture, so TearDown has to remove it before the fixture is gone.
        QFLog::setSink([this](QFLog::Level, const QString&, const QString& text) {
            std::scoped_lock lock(m_systemLogLock);
            m_systemLog.append(text);
        });
        m_delegate = std::make_shared<TrustingDelegate>();
        m_keysBefore = QFKeyRegistry::shared().keyCount();
    }
    void TearDown() override {
        QFLog::setSink({});
        qunsetenv("SSL_CERT_FILE");
    }

    // Builds the server's options for a leaf certificate by name. The key is the same for each
    // name, so a certificate named here must belong to server.key. The intermediate is sent along,
    // since the client's trust holds only the root. Tests append their own options; a later
    // -cipher replaces the one given here.
    static QStringList serverArguments(const QString& chain = QStringLiteral("server")) {
        return {QStringLiteral("-cert"),       NetFixtures::path(chain + QStringLiteral(".pem")),
                QStringLiteral("-key"),        NetFixtures::path(QStringLiteral("server.key")),
                QStringLiteral("-cert_chain"), NetFixtures::path(QStringLiteral("inter.pem")),
                QStringLiteral("-cipher"),     QStringLiteral("DEFAULT:@SECLEVEL=0")};
    }

    // Returns null only when the TCP connection fails. A failed handshake still gives a socket,
    // just not an open one, which is why callers first check the pointer and then isOpen(). The
    // delegate and the server name must be set before the handshake, which uses both. The name is
    // "localhost" although the connection goes to 127.0.0.1.
    std::shared_ptr<QFTCPSSLSocket> connect(int port, int handshakeTimeout = 10) {
        auto transport = std::make_shared<QFTCPSocket>();
        if (!transport->connectToHost(QStringLiteral("127.0.0.1"), port, 5)) {
            return nullptr;
        }
        auto socket = QFTCPSSLSocket::socketWithTCPSocket(transport);
        socket->setDelegate(m_delegate);
        socket->setServerName(QStringLiteral("localhost"));
        socket->performHandshakeWithTimeout(handshakeTimeout);
        return socket;
    }

    QStringList systemLog() {
        std::scoped_lock lock(m_systemLogLock);
        return m_systemLog;
    }

    std::shared_ptr<TrustingDelegate> m_delegate;
    // The number of registered keys before the test; a closed session must bring the registry back
    // to it.
    int m_keysBefore = 0;
    std::mutex m_systemLogLock; // guards m_systemLog
    QStringList m_systemLog;
};

struct VersionCase {
    const char* flag;
    const char* summary; ///< protocol and suite as the name tables give them; null: refused
};

TEST_F(QFTCPSSLSocketTest, NegotiatesTLS12AndTLS13AndRefusesOlderVersions) {
    // A server that speaks only TLS 1.3 is accepted and named like TLS 1.2. TLS 1.0 and 1.1 sign
    // their handshakes with SHA-1 and MD5: refused before the delegate is asked about anything.
    for (const VersionCase& c :
         {VersionCase{"-tls1", nullptr}, VersionCase{"-tls1_1", nullptr},
          VersionCase{"-tls1_2", "TLSv1.2, TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"},
          VersionCase{"-tls1_3", "TLSv1.3, TLS_AES_128_GCM_SHA256"}}) {
        // A new delegate for each version, so that the count and the lines of the case before do
        // not carry over.
        m_delegate = std::make_shared<TrustingDelegate>();
        // One suite for TLS 1.3 and one GCM suite for TLS 1.2 make the negotiated name
        // predictable. The SHA suite and security level 0 let the server take part in the old
        // versions, so that the refusal is the client's.
        OpenSSLServer server(serverArguments()
                             << QString::fromLatin1(c.flag) << QStringLiteral("-rev")
                             << QStringLiteral("-cipher")
                             << QStringLiteral("ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-SHA:"
                                               "@SECLEVEL=0")
                             << QStringLiteral("-ciphersuites")
                             << QStringLiteral("TLS_AES_128_GCM_SHA256"));
        ASSERT_TRUE(server.started()) << c.flag;
        auto socket = connect(server.port());
        if (c.summary == nullptr) {
            // The TCP connection did succeed, so there is a socket; only its handshake was turned
            // down.
            ASSERT_TRUE(socket) << c.flag;
            EXPECT_FALSE(socket->isOpen()) << c.flag;
            EXPECT_EQ(m_delegate->verifications.load(), 0) << c.flag;
            EXPECT_TRUE(m_delegate->lines()
                            .join(QLatin1Char('|'))
                            .contains(QStringLiteral("SSL handshake failed")))
                << c.flag;
            continue;
        }
        ASSERT_TRUE(socket && socket->isOpen())
            << c.flag << m_delegate->lines().join(QLatin1Char('|')).toStdString();
        EXPECT_EQ(socket->cipherSummary(), QString::fromLatin1(c.summary));
        // With -rev the server sends each line back reversed but leaves the newline at the end:
        // "hello\n" returns as "olleh\n". This proves that data passes in both directions.
        ASSERT_TRUE(socket->sendString(QStringLiteral("hello\n"), 5));
        EXPECT_EQ(socket->readStringTerminatedBy(QStringLiteral("\n"), 5),
                  QStringLiteral("olleh\n"));
        socket->close();
        EXPECT_FALSE(socket->isOpen());
        socket->close(); // nothing the second time
    }
}

TEST_F(QFTCPSSLSocketTest, AWeakChainIsRefusedWithoutAskingAndAnAcceptedStrongOneConnects) {
    // One weak chain with the trust it is judged against. The key has its own name because
    // "sha1-server" uses the ordinary server key.
    struct Case {
        const char* certificate;
        const char* key;
        const char* chain;       ///< the intermediate the server sends
        const char* trustStore;  ///< the system's roots: a bundle file
        const char* trustFolder; ///< and a hashed folder, or none
        const char* why;         ///< what the log says
    } const cases[] = {
        {"weak-server", "weak-server", "inter", "ca", nullptr, "has 80 bits of strength"},
        {"sha1-server", "server", "inter", "ca", nullptr, "signature on"},
        // The weak root is not sent: only the system's store shows it, in its bundle or in its
        // hashed folder.
        {"weak-rooted-server", "server", "weak-rooted-inter", "ca-and-weak-root", nullptr,
         "the key of \"CN=Pathmoor Weak Root\" has 80 bits of strength"},
        {"weak-rooted-server", "server", "weak-rooted-inter", "ca", "weak-root-folder",
         "the key of \"CN=Pathmoor Weak Root\" has 80 bits of strength"},
    };
    const QString insecure = NetFixtures::path(QStringLiteral("insecure.cnf"));
    for (const Case& c : cases) {
        m_delegate = std::make_shared<TrustingDelegate>();
        m_delegate->acceptAnything = true; // as a user who chose "Continue" would
        qputenv("SSL_CERT_FILE",
                NetFixtures::path(QString::fromLatin1(c.trustStore) + QStringLiteral(".pem"))
                    .toLocal8Bit());
        // The folder is set or cleared in each round. Otherwise one inherited from the environment
        // or from another case would take part in the search for roots.
        if (c.trustFolder != nullptr) {
            qputenv("SSL_CERT_DIR",
                    NetFixtures::path(QString::fromLatin1(c.trustFolder)).toLocal8Bit());
        } else {
            qunsetenv("SSL_CERT_DIR");
        }
        const QString name = QString::fromLatin1(c.certificate);
        OpenSSLServer server(
            {QStringLiteral("-cert"), NetFixtures::path(name + QStringLiteral(".pem")),
             QStringLiteral("-key"),
             NetFixtures::path(QString::fromLatin1(c.key) + QStringLiteral(".key")),
             QStringLiteral("-cert_chain"),
             NetFixtures::path(QString::fromLatin1(c.chain) + QStringLiteral(".pem")),
             QStringLiteral("-rev")},
            insecure);
        ASSERT_TRUE(server.started()) << c.certificate;
        auto socket = connect(server.port());
        ASSERT_TRUE(socket) << c.certificate;
        EXPECT_FALSE(socket->isOpen()) << c.certificate;
        // The delegate would have accepted anything, so a count of zero proves that the strength
        // check comes first and cannot be overruled.
        EXPECT_EQ(m_delegate->verifications.load(), 0) << c.certificate;
        const QString lines = m_delegate->lines().join(QLatin1Char('|'));
        // Both the general refusal and the particular reason are required: a chain refused for
        // some other weakness must not pass as this case.
        EXPECT_TRUE(lines.contains(QStringLiteral("Peer certificate chain is too weak")) &&
                    lines.contains(QString::fromLatin1(c.why)))
            << c.certificate << ": " << lines.toStdString();
    }
    // Back to the fixture's trust for the last part. TearDown clears SSL_CERT_FILE but not the
    // folder, so the folder is dropped here.
    qputenv("SSL_CERT_FILE", NetFixtures::path(QStringLiteral("ca.pem")).toLocal8Bit());
    qunsetenv("SSL_CERT_DIR");

    // A chain nobody trusts but with sound crypto connects once the delegate accepts it.
    m_delegate = std::make_shared<TrustingDelegate>();
    m_delegate->acceptAnything = true;
    OpenSSLServer rogue(serverArguments(QStringLiteral("rogue-server")) << QStringLiteral("-rev"));
    ASSERT_TRUE(rogue.started());
    auto accepted = connect(rogue.port());
    ASSERT_TRUE(accepted && accepted->isOpen())
        << m_delegate->lines().join(QLatin1Char('|')).toStdString();
    // Exactly one question for the whole handshake, not one for each certificate in the chain.
    EXPECT_EQ(m_delegate->verifications.load(), 1);
    ASSERT_TRUE(accepted->sendString(QStringLiteral("hello\n"), 5));
    EXPECT_EQ(accepted->readStringTerminatedBy(QStringLiteral("\n"), 5), QStringLiteral("olleh\n"));
}

TEST_F(QFTCPSSLSocketTest, HandsTheWholeChainToTheDelegateAndNamesTheSuite) {
    // Only one version and one suite are offered, so the summary below has a single right answer.
    OpenSSLServer server(serverArguments() << QStringLiteral("-tls1_2") << QStringLiteral("-cipher")
                                           << QStringLiteral("ECDHE-RSA-AES256-GCM-SHA384")
                                           << QStringLiteral("-rev"));
    ASSERT_TRUE(server.started());
    auto socket = connect(server.port());
    ASSERT_TRUE(socket && socket->isOpen());
    EXPECT_EQ(m_delegate->verifications.load(), 1);
    EXPECT_EQ(socket->cipherSummary(),
              QStringLiteral("TLSv1.2, TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384"));
    // The chain is a linked list that starts at the server's own certificate: "localhost", then
    // the intermediate, then null. The root is missing because the server does not send it.
    auto chain = socket->getPeerCertificates();
    ASSERT_TRUE(chain);
    EXPECT_EQ(chain->commonName(), QStringLiteral("localhost"));
    ASSERT_TRUE(chain->chainedCertificate());
    EXPECT_EQ(chain->chainedCertificate()->commonName(),
              QStringLiteral("Pathmoor Test Intermediate"));
    EXPECT_FALSE(chain->chainedCertificate()->chainedCertificate());
    socket->close();
    // The suite and the chain belong to the session and are gone after closing.
    EXPECT_TRUE(socket->cipherSummary().isNull());
    EXPECT_TRUE(socket->getPeerCertificates() == nullptr);
    EXPECT_TRUE(m_delegate->lastChain->chainedCertificate() != nullptr); // outlives the session
}

TEST_F(QFTCPSSLSocketTest, ARejectedChainOrHostNameClosesTheSocket) {
    OpenSSLServer rogue(serverArguments(QStringLiteral("rogue-server")) << QStringLiteral("-rev"));
    ASSERT_TRUE(rogue.started());
    // The same kind of chain as the one accepted in the test above, but this delegate asks the
    // system's trust and gets a refusal.
    auto socket = connect(rogue.port());
    ASSERT_TRUE(socket);
    EXPECT_FALSE(socket->isOpen());
    EXPECT_TRUE(
        systemLog().contains(QStringLiteral("Peer certificate was rejected by the delegate")));
    // A socket whose handshake was refused behaves like a closed one: the write fails instead of
    // sending anything over the bare connection.
    EXPECT_EQ(socket->sendRawData("x", 1, true), -1);

    OpenSSLServer genuine(serverArguments() << QStringLiteral("-rev"));
    ASSERT_TRUE(genuine.started());
    // This server's chain is trusted, so only the name is wrong now. The delegate judges by its
    // own hostName, while the socket still asks for "localhost".
    m_delegate->hostName = QStringLiteral("vpn.example.test");
    auto misnamed = connect(genuine.port());
    ASSERT_TRUE(misnamed);
    EXPECT_FALSE(misnamed->isOpen());
    // The system log runs through the whole test: one entry from the rogue server and one from the
    // wrong name.
    EXPECT_EQ(systemLog().count(QStringLiteral("Peer certificate was rejected by the delegate")),
              2);

    auto transport = std::make_shared<QFTCPSocket>();
    ASSERT_TRUE(transport->connectToHost(QStringLiteral("127.0.0.1"), genuine.port(), 5));
    auto orphan = QFTCPSSLSocket::socketWithTCPSocket(transport); // no delegate: never trusted
    orphan->performHandshakeWithTimeout(10);
    EXPECT_FALSE(orphan->isOpen());
    // The wrapped TCP socket is closed too, so its owner cannot go on using the connection without
    // TLS.
    EXPECT_FALSE(transport->isOpen());
}

TEST_F(QFTCPSSLSocketTest, PresentsAClientIdentityWithItsIntermediate) {
    // The server trusts only the root, so the handshake succeeds only when the client sends the
    // intermediate behind its certificate.
    // TLS 1.3 asks for the certificate in the server's last flight and takes it after the
    // server's Finished: the identity step runs there just the same.
    for (const char* version : {"-tls1_2", "-tls1_3"}) {
        m_delegate = std::make_shared<TrustingDelegate>();
        // A capital -Verify makes the client certificate mandatory, where the lower-case option
        // would merely ask for it. The 2 is the depth allowed for the chain.
        OpenSSLServer server(serverArguments()
                             << QString::fromLatin1(version) << QStringLiteral("-Verify")
                             << QStringLiteral("2") << QStringLiteral("-CAfile")
                             << NetFixtures::path(QStringLiteral("ca.pem"))
                             << QStringLiteral("-rev"));
        ASSERT_TRUE(server.started()) << version;
        // The identity is read from a single text, so the two PEM files are joined before it is
        // parsed.
        const QString pem = NetFixtures::text(QStringLiteral("client-rsa-enc.pem")) +
                            NetFixtures::text(QStringLiteral("client-rsa-chain.pem"));
        m_delegate->identity = QFIdentity::identityWithPEMString(pem);
        ASSERT_TRUE(m_delegate->identity);
        auto socket = connect(server.port());
        ASSERT_TRUE(socket);
        ASSERT_TRUE(socket->isOpen())
            << version << m_delegate->lines().join(QLatin1Char('|')).toStdString();
        // In TLS 1.3 the client finishes its handshake before the server has judged the client's
        // certificate. An open socket alone proves nothing there; only an answer shows that the
        // server accepted it.
        ASSERT_TRUE(socket->sendString(QStringLiteral("ping\n"), 5));
        EXPECT_EQ(socket->readStringTerminatedBy(QStringLiteral("\n"), 5),
                  QStringLiteral("gnip\n"));
        // The whole list is compared, so the order counts and an extra line fails the test.
        EXPECT_EQ(
            m_delegate->lines(),
            (QStringList{QStringLiteral("Client certificate requested by server"),
                         QStringLiteral("Client certificate and private key set"),
                         QStringLiteral("Client Certificate Common Name: Pathmoor RSA Client")}));
        EXPECT_EQ(QFKeyRegistry::shared().keyCount(), m_keysBefore + 1); // held for the session
        // The second close must not release the key again: the count has to return to the number
        // from before the session, not fall below it.
        socket->close();
        socket->close();
        EXPECT_EQ(QFKeyRegistry::shared().keyCount(), m_keysBefore);
    }
}

TEST_F(QFTCPSSLSocketTest, PresentsAnECIdentityAndFailsWithoutOne) {
    OpenSSLServer server(serverArguments()
                         << QStringLiteral("-tls1_2") << QStringLiteral("-Verify")
                         << QStringLiteral("2") << QStringLiteral("-CAfile")
                         << NetFixtures::path(QStringLiteral("ca.pem")) << QStringLiteral("-rev"));
    ASSERT_TRUE(server.started());
    // The certificate and its key come from two files, joined into one text.
    m_delegate->identity =
        QFIdentity::identityWithPEMString(NetFixtures::text(QStringLiteral("client-ec.pem")) +
                                          NetFixtures::text(QStringLiteral("client-ec-pkcs8.pem")));
    auto socket = connect(server.port());
    ASSERT_TRUE(socket && socket->isOpen())
        << m_delegate->lines().join(QLatin1Char('|')).toStdString();
    // Drops the test's reference without calling close(). The registered key must be released this
    // way as well.
    socket.reset(); // discarding closes
    EXPECT_EQ(QFKeyRegistry::shared().keyCount(), m_keysBefore);

    // A fresh delegate has no identity and an empty log, so the lines below come from the second
    // connection alone.
    auto fresh = std::make_shared<TrustingDelegate>();
    m_delegate = fresh;
    auto refused = connect(server.port());
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->isOpen());
    // These two lines are the whole log: the request is noted first, then the lack of a usable
    // identity.
    EXPECT_EQ(
        fresh->lines(),
        (QStringList{
            QStringLiteral("Client certificate requested by server"),
            QStringLiteral(
                "Client Certificate and/or Private Key was invalid or in an unknown format")}));
}

TEST_F(QFTCPSSLSocketTest, AStalledPeerOrASlowDelegateRunsOutTheHandshakeTime) {
    std::promise<void> done;
    std::shared_future<void> finished = done.get_future().share();
    // Accepts the connection but never answers the client's hello, so the handshake can end only
    // on its limit.
    LoopbackPeer silent([finished](int) { finished.wait_for(20s); });
    const auto start = std::chrono::steady_clock::now();
    auto stalled = connect(silent.port(), 1);
    ASSERT_TRUE(stalled);
    EXPECT_FALSE(stalled->isOpen());
    // Comparing with a list of one line also rules out a second report of the same failure.
    EXPECT_EQ(m_delegate->lines(), QStringList{QStringLiteral("SSL handshake timed out")});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    // Frees the silent peer's thread, which would otherwise wait for up to 20 s.
    done.set_value();

    OpenSSLServer server(serverArguments() << QStringLiteral("-rev"));
    ASSERT_TRUE(server.started());
    m_delegate = std::make_shared<TrustingDelegate>();
    // The delegate sleeps 1500 ms against a limit of 1000 ms and then says yes. Its verdict comes
    // too late, so the time has to be checked again after it returns.
    m_delegate->thinkingTime = 1500ms; // accepts, but only after the limit has passed
    auto slow = connect(server.port(), 1);
    ASSERT_TRUE(slow);
    EXPECT_FALSE(slow->isOpen());
    // The delegate was asked, so the time ran out in its hands and not before the server's
    // certificate came.
    EXPECT_EQ(m_delegate->verifications.load(), 1);
    EXPECT_EQ(m_delegate->lines(), QStringList{QStringLiteral("SSL handshake timed out")});
}

/// Reads one whole TLS record from `fd` (the client's hello); empty when none came.
QByteArray readRecord(int fd) {
    QByteArray header(5, Qt::Uninitialized);
    if (::recv(fd, header.data(), 5, MSG_WAITALL) != 5) {
        return {};
    }
    const int length =
        (static_cast<unsigned char>(header.at(3)) << 8) | static_cast<unsigned char>(header.at(4));
    QByteArray body(length, Qt::Uninitialized);
    if (::recv(fd, body.data(), static_cast<size_t>(length), MSG_WAITALL) != length) {
        return {};
    }
    return header + body;
}

// A server that ends the connection during the handshake (a firewall or a server that refuses
// this client without a TLS alert): the line says what happened in words, never OpenSSL's.
TEST_F(QFTCPSSLSocketTest, APeerThatHangsUpDuringTheHandshakeIsASentence) {
    // One way of hanging up and the one line it must leave in the log. The reply and the kind of
    // close are what the client can tell the cases apart by.
    struct Case {
        const char* name;
        QByteArray reply; ///< sent after the client's hello, before the connection is closed
        bool reset;       ///< closed with a reset rather than a FIN
        const char* line; ///< the log line
    };
    const Case cases[] = {
        {"closed right after the hello",
         {},
         false,
         "SSL handshake failed: the server closed the connection right after this client's hello, "
         "without an answer: it may refuse this client's TLS versions or ciphers, or the address "
         "and web port may not be those of the server's HTTPS service"},
        {"closed inside its own hello", QByteArray::fromHex("160303004002000040"), false,
         "SSL handshake failed: the server closed the connection in the middle of the handshake"},
        {"reset right after the hello",
         {},
         true,
         "SSL handshake failed: receive: Connection reset by peer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_delegate = std::make_shared<TrustingDelegate>();
        // Written on the peer's thread and read by the test, hence atomic. It proves that the
        // client had spoken before the connection went away.
        std::atomic<bool> sawHello{false};
        LoopbackPeer peer([&](int fd) {
            // The hello has to be read whole even though only its first byte is looked at: closing
            // a socket with unread data makes Linux send a reset, and the orderly close of the
            // first two cases would turn into the third.
            sawHello = readRecord(fd).startsWith('\x16');
            if (!c.reply.isEmpty()) {
                LoopbackPeer::sendAll(fd, c.reply);
            }
            if (c.reset) {
                // Lingering switched on with a time of zero makes the close drop the connection
                // with a reset instead of a FIN.
                const linger abortive{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof(abortive));
            }
        });
        auto socket = connect(peer.port(), 10);
        ASSERT_TRUE(socket);
        EXPECT_FALSE(socket->isOpen());
        EXPECT_TRUE(sawHello.load());
        // The joined log must equal the line exactly, so no second message may stand beside it.
        EXPECT_EQ(m_delegate->lines().join(QLatin1Char('|')).toStdString(), c.line);
    }
}

TEST_F(QFTCPSSLSocketTest, ReadsHeadersThenTheRestUntilClose) {
    // With -www the server answers a GET with a status page and then closes, which marks the end
    // of the body.
    OpenSSLServer server(serverArguments() << QStringLiteral("-www"));
    ASSERT_TRUE(server.started());
    auto socket = connect(server.port());
    ASSERT_TRUE(socket && socket->isOpen());
    ASSERT_TRUE(socket->sendString(QStringLiteral("GET / HTTP/1.0\r\n\r\n"), 5));
    // Stops right after the blank line. One TLS record may hold header and body together, so bytes
    // already decrypted must be kept for the next read; the check for "<HTML>" at the start of the
    // body shows that they are.
    const QString header = socket->readStringTerminatedBy(QStringLiteral("\r\n\r\n"), 5);
    EXPECT_TRUE(header.startsWith(QStringLiteral("HTTP/1.0 200 ok\r\n"))) << header.toStdString();
    EXPECT_TRUE(header.endsWith(QStringLiteral("\r\n\r\n")));
    // The limit of 0 sets no bound on the size, so this read ends with the server's close, well
    // within its 10 s.
    std::unique_ptr<QFBuffer> body = socket->readDataUntilCloseWithTimeout(10, 0);
    ASSERT_TRUE(body);
    const QByteArray bytes = body->rawData();
    EXPECT_TRUE(bytes.startsWith("<HTML>")) << bytes.left(40).toStdString();
    EXPECT_TRUE(bytes.contains("</HTML>"));
    // The server's close is taken over by the client's socket, without a call to close().
    EXPECT_FALSE(socket->isOpen());
}

TEST_F(QFTCPSSLSocketTest, ATotalLimitKeepsWhatArrivedAndCloseWakesAReader) {
    OpenSSLServer server(serverArguments() << QStringLiteral("-rev"));
    ASSERT_TRUE(server.started());
    auto socket = connect(server.port());
    ASSERT_TRUE(socket && socket->isOpen());
    ASSERT_TRUE(socket->sendString(QStringLiteral("abc\n"), 5));
    // The 2 s bound the whole read. The server replies at once and then stays silent, so the
    // result is the reply "cba\n" and not null.
    std::unique_ptr<QFBuffer> partial = socket->readDataUntilCloseWithTimeout(2, 0);
    ASSERT_TRUE(partial); // the server keeps the stream open: time runs out after its reply
    EXPECT_EQ(partial->rawData(), QByteArray("cba\n"));
    // Running out of time does not end the session: the same socket is read from again below.
    ASSERT_TRUE(socket->isOpen());

    std::atomic<bool> returned{false};
    std::atomic<pid_t> readerId{0};
    std::thread reader([&] {
        readerId = currentThreadId();
        // Waits for a line that never comes. Its limit of 30 s is far above the 2 s checked below,
        // so only the close can explain an early return.
        EXPECT_TRUE(socket->readStringTerminatedBy(QStringLiteral("\n"), 30).isNull());
        returned = true;
    });
    ASSERT_TRUE(eventually([&] { return readerId.load() != 0; }));
    // Without this the close could come before the read has begun, and the test would not show
    // that a waiting reader is woken.
    ASSERT_TRUE(eventuallyBlocked(readerId.load())); // the read waits in the kernel
    const auto start = std::chrono::steady_clock::now();
    socket->close();
    EXPECT_TRUE(eventually([&] { return returned.load(); }, 5000ms));
    reader.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_FALSE(socket->isOpen());
}

// A peer that keeps sending past the total limit: the read ends on its limit, not on a quiet moment
// or the close, and what arrived until then is returned.
TEST_F(QFTCPSSLSocketTest, ATotalLimitReachedWhileThePeerTricklesReturnsWhatArrived) {
    // Without -rev the server sends just what the test hands to it, so the test controls the pace.
    OpenSSLServer server(serverArguments());
    ASSERT_TRUE(server.started());
    auto socket = connect(server.port());
    ASSERT_TRUE(socket && socket->isOpen());

    std::atomic<bool> returned{false};
    std::unique_ptr<QFBuffer> read;
    const auto start = std::chrono::steady_clock::now();
    // The read needs its own thread because this one plays the sender.
    std::thread reader([&] {
        read = socket->readDataUntilCloseWithTimeout(2, 0);
        returned = true;
    });
    // One short line every 100 ms for up to 6 s: never quiet for long, never closing.
    for (int i = 0; i < 60 && !returned.load(); ++i) {
        ASSERT_TRUE(server.send("12345\n"));
        std::this_thread::sleep_for(100ms);
    }
    // The join comes before the result is looked at: the reader fills that pointer without a lock.
    reader.join();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // 4 s lies between the read's limit of 2 s and the 6 s of sending. A read that started its
    // time anew with each line would go on until the sender stopped, and fail here.
    EXPECT_LT(elapsed, 4s) << "the total limit did not end the read";
    ASSERT_TRUE(read) << "what arrived before the limit was dropped";
    const QByteArray bytes = read->rawData();
    // 30 bytes are five lines of six bytes each, a low floor that leaves room for a slow machine.
    EXPECT_GE(bytes.size(), 6 * 5) << bytes.toStdString(); // about ten lines came in 2 s
    EXPECT_TRUE(bytes.startsWith("12345\n"));
    EXPECT_TRUE(socket->isOpen());
}

TEST_F(QFTCPSSLSocketTest, DrainsDecryptedBytesWithoutWaitingAndStopsAtAFullBuffer) {
    OpenSSLServer server(serverArguments() << QStringLiteral("-rev"));
    ASSERT_TRUE(server.started());
    auto socket = connect(server.port());
    ASSERT_TRUE(socket && socket->isOpen());
    auto outgoing = QFBuffer::create(64);
    ASSERT_TRUE(outgoing->writeData("one\ntwo\nthree\n"));
    // Four, four and six bytes make 14; a buffer that was sent completely is left empty.
    EXPECT_EQ(socket->sendBuffer(*outgoing, true), 14);
    EXPECT_EQ(outgoing->length(), 0);

    // A small buffer fills up; what did not fit stays in the session for the next drain.
    auto small = QFBuffer::create(4);
    QByteArray received;
    ASSERT_TRUE(eventually([&] {
        // Ends the wait at once if the session broke, instead of letting it run out; the
        // comparison after the loop then reports what is missing.
        if (!socket->isOpen()) {
            return true;
        }
        // 1024 bytes are allowed, but the buffer's free room is the tighter bound. A result of 0
        // is normal while the reply is still on its way.
        const qint64 read = socket->readDataWhileAvailable(1024, *small);
        EXPECT_GE(read, 0);
        EXPECT_LE(small->length(), 4);
        // Emptying the buffer makes room for the next pass; left full, it could take nothing more.
        received += small->readRawData(small->length());
        return received.size() >= 14;
    }));
    // The server reverses line by line, so the lines keep their order and only the letters within
    // them turn round.
    EXPECT_EQ(received, QByteArray("eno\nowt\neerht\n"));
    EXPECT_EQ(socket->readDataWhileAvailable(1024, *small), 0); // nothing left, no waiting
}

// Records the transport cannot take at once are kept in the session and leave in order once the
// peer reads again: nothing lost, doubled or reordered across a full transport.
TEST_F(QFTCPSSLSocketTest, OutputThatOutrunsAStalledPeerArrivesWholeAndInOrder) {
    const QByteArray certificate =
        NetFixtures::path(QStringLiteral("server-chain.pem")).toLocal8Bit();
    const QByteArray key = NetFixtures::path(QStringLiteral("server.key")).toLocal8Bit();
    // Keeps the peer from reading until the client has seen its transport full.
    std::atomic<bool> drain{false};
    std::atomic<qsizetype> receivedSize{0};
    // Only the peer's thread touches this until it is joined. Until then the test follows the
    // progress through the atomic size beside it.
    QByteArray received;
    // Held by pointer so that the test can end the peer, and with it the peer's thread, before it
    // compares the bytes. The lambda is a small TLS server of its own, because this test has to
    // decide when reading starts.
    auto peer = std::make_unique<LoopbackPeer>([&](int fd) {
        QFSSLCtxPtr context(SSL_CTX_new(TLS_server_method()));
        SSL_CTX_use_certificate_chain_file(context.get(), certificate.constData());
        SSL_CTX_use_PrivateKey_file(context.get(), key.constData(), SSL_FILETYPE_PEM);
        // Declared after the context, so it is released before it.
        QFSSLPtr ssl(SSL_new(context.get()));
        SSL_set_fd(ssl.get(), fd);
        if (SSL_accept(ssl.get()) != 1) {
            return;
        }
        // Stalled until the client's transport is full.
        if (!eventually([&] { return drain.load(); }, 20000ms)) {
            return;
        }
        char block[16384];
        int count = 0;
        // Ends on zero or less, which the client's close brings about.
        while ((count = SSL_read(ssl.get(), block, sizeof block)) > 0) {
            received.append(block, count);
            receivedSize = received.size();
        }
    });
    auto socket = connect(peer->port());
    ASSERT_TRUE(socket && socket->isOpen());

    // A counter that never lines up with the 64 KiB writes or the 16 KiB records.
    QByteArray stream(qsizetype{64} * 1024 * 1024, Qt::Uninitialized);
    for (qsizetype index = 0; index < stream.size(); ++index) {
        // 251 does not divide the block sizes, so a block out of place shows: position 0 holds 0,
        // but position 65536 holds 65536 % 251 = 25.
        stream[index] = static_cast<char>(index % 251);
    }
    // Counts the plain bytes the session took over, including those whose ciphertext has not left
    // yet. The stream must go on from exactly this position, or bytes would be repeated or
    // skipped.
    qint64 sent = 0;
    while (sent < stream.size()) {
        // Does not wait: a result of 0 says that the transport is full and ends the loop, and a
        // negative one would be a failure.
        const qint64 taken = socket->sendRawData(
            stream.constData() + sent,
            static_cast<int>(std::min<qint64>(stream.size() - sent, qint64{64} * 1024)), false);
        ASSERT_GE(taken, 0);
        if (taken == 0) {
            break;
        }
        sent += taken;
    }
    // Had everything been taken, the stall would never have happened and the rest of the test
    // would prove nothing.
    ASSERT_LT(sent, stream.size()) << "the transport never filled";
    // A result of 1 means that output is still waiting; the peer does not read yet, so this
    // attempt cannot clear it.
    EXPECT_EQ(socket->flushPendingOutput(), 1); // ciphertext waits in the session

    // Only now does the peer start to read. The next send waits for up to 30 s, and the ciphertext
    // held back has to leave before the new data.
    drain = true;
    ASSERT_EQ(socket->sendRawData(stream.constData() + sent, static_cast<int>(stream.size() - sent),
                                  true, 30),
              stream.size() - sent);
    // Closed only once everything arrived: a close with the peer's session tickets unread resets
    // the connection, and the reset would throw away what the peer had not read yet.
    EXPECT_TRUE(eventually([&] { return receivedSize.load() >= stream.size(); }, 30000ms));
    socket->close();
    peer.reset(); // joins the peer's thread
    EXPECT_EQ(received.size(), stream.size());
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 64 MiB arrays on a mismatch.
    EXPECT_TRUE(received == stream) << "the stream was reordered, doubled or cut";
}

struct ProtocolName {
    int protocol;
    const char* name;
};

// Numbers without a name are printed in upper-case hexadecimal, so 11 becomes "B" while 9 looks
// the same in both systems. A negative number keeps its sign: -1 stays "-1" and does not become a
// row of Fs. Zero has a name of its own, "Unknown", without a number.
TEST(QFTCPSSLSocketNames, ProtocolTable) {
    for (const ProtocolName& c :
         {ProtocolName{0, "Unknown"}, ProtocolName{3, "SSLv3 Only"}, ProtocolName{8, "TLSv1.2"},
          ProtocolName{10, "TLSv1.3"}, ProtocolName{9, "Unknown protocol: 9"},
          ProtocolName{11, "Unknown protocol: B"}, ProtocolName{-1, "Unknown protocol: -1"}}) {
        EXPECT_EQ(QFTCPSSLSocket::sslProtocolToString(c.protocol).toStdString(), c.name)
            << c.protocol;
    }
}

struct CipherName {
    quint16 code;
    const char* name;
};

// An unnamed code is printed in upper-case hexadecimal without leading zeros: 0x001E gives "1E",
// not "001E". The neighbours 0x1300 and 0x1306 catch a range that is one entry too wide at either
// end.
TEST(QFTCPSSLSocketNames, CipherTable) {
    // Named codes at the edges of the ranges the table holds, and unnamed codes beside them.
    for (const CipherName& c :
         {CipherName{0x0000, "SSL_NULL_WITH_NULL_NULL"},
          CipherName{0x000A, "SSL_RSA_WITH_3DES_EDE_CBC_SHA"},
          CipherName{0x001D, "SSL_FORTEZZA_DMS_WITH_FORTEZZA_CBC_SHA"},
          CipherName{0x001E, "Unknown cipher: 1E"},
          CipherName{0x00FF, "TLS_EMPTY_RENEGOTIATION_INFO_SCSV"},
          CipherName{0x1300, "Unknown cipher: 1300"}, CipherName{0x1301, "TLS_AES_128_GCM_SHA256"},
          CipherName{0x1302, "TLS_AES_256_GCM_SHA384"},
          CipherName{0x1303, "TLS_CHACHA20_POLY1305_SHA256"},
          CipherName{0x1304, "TLS_AES_128_CCM_SHA256"},
          CipherName{0x1305, "TLS_AES_128_CCM_8_SHA256"},
          CipherName{0x1306, "Unknown cipher: 1306"},
          CipherName{0xC02F, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"},
          CipherName{0xC033, "Unknown cipher: C033"}, CipherName{0xCCA8, "Unknown cipher: CCA8"},
          CipherName{0xFF83, "SSL_RSA_WITH_3DES_EDE_CBC_MD5"},
          CipherName{0xFFFF, "SSL_NO_SUCH_CIPHERSUITE"}}) {
        // The code is added to the message because the name alone would not tell which entry
        // failed; it appears there in decimal, so 0x1301 shows as 4865.
        EXPECT_EQ(QFTCPSSLSocket::cipherToString(c.code).toStdString(), c.name) << c.code;
    }
}

} // namespace
