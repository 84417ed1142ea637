/*
 * Checks how a socket opens a tunnel with CONNECT, against a real tinyproxy process and against
 * in-process peers that send scripted replies. The fixture collects log lines in a list and
 * supplies a delegate that counts how often credentials are asked for. A test sets the delegate's
 * answer first, since it is asked for during connectToHost, and then judges the attempt by the
 * return value, the proxy state, the log and the requests a scripted proxy recorded. The reply
 * parsers are tested at the end by direct calls, without a network.
 */
#include "framework/net/sockets/QFHTTPProxySocket.h"

#include "framework/core/QFLog.h"
#include "framework/core/addresses/QFHost.h"
#include "framework/net/QFCertificate.h"
#include "framework/net/QFIdentity.h"
#include "framework/net/sockets/QFHTTPProxySocketDelegate.h"
#include "framework/net/tls/QFTCPSSLSocket.h"
#include "framework/net/tls/QFTCPSSLSocketDelegate.h"
#include "tests/support/Eventually.h"
#include "tests/support/net/LoopbackPeer.h"
#include "tests/support/net/NetFixtures.h"
#include "tests/support/net/OpenSSLServer.h"
#include "tests/support/system/processes/ChildProcess.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

using namespace std::chrono_literals;

namespace {

/// Debian's tinyproxy on a free loopback port, optionally demanding Basic credentials.
class TinyProxy {
public:
    // Tries up to five ports, because one that was free when chosen may be taken before tinyproxy
    // binds it. The port is stored only once a probe has connected, so a port() of 0 tells the
    // test that no proxy came up.
    explicit TinyProxy(const QString& basicAuth = QString()) {
        for (int attempt = 0; attempt < 5 && m_port == 0; ++attempt) {
            const int port = LoopbackPeer::unusedPort();
            QFile config(m_folder.filePath(QStringLiteral("tinyproxy.conf")));
            if (!config.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
                return;
            }
            QString text = QStringLiteral("Port %1\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                                          "Allow 127.0.0.1\nLogLevel Info\n")
                               .arg(port);
            // The argument holds user and password separated by a space, as the configuration line
            // expects them.
            if (!basicAuth.isEmpty()) {
                text += QStringLiteral("BasicAuth %1\n").arg(basicAuth);
            }
            config.write(text.toUtf8());
            config.close();
            m_process = std::make_unique<QProcess>();
            m_process->setProcessChannelMode(QProcess::MergedChannels);
            // Arranged before the start, so the proxy is covered from its first moment.
            killWithTest(*m_process);
            // With -d tinyproxy stays in the foreground, so the process held here is the proxy
            // itself and killing it stops the service.
            m_process->start(QStringLiteral("tinyproxy"),
                             {QStringLiteral("-d"), QStringLiteral("-c"), config.fileName()});
            if (!m_process->waitForStarted(5000)) {
                continue;
            }
            const bool listening = eventually(
                [&] {
                    QFTCPSocket probe;
                    // The process state is checked along with the connection, since another
                    // program on the same port would accept the probe just as well.
                    return m_process->state() == QProcess::Running &&
                           probe.connectToHost(QStringLiteral("127.0.0.1"), port, 1);
                },
                5000ms);
            if (listening) {
                m_port = port;
            } else {
                // The failed process is ended and waited for before the next attempt replaces the
                // object.
                m_process->kill();
                m_process->waitForFinished(5000);
            }
        }
    }
    ~TinyProxy() {
        // The process may be absent or already over, when no attempt got that far or the proxy
        // ended by itself.
        if (m_process && m_process->state() != QProcess::NotRunning) {
            m_process->kill();
            m_process->waitForFinished(5000);
        }
    }
    int port() const { return m_port; }

private:
    // Declared before the process, so the folder with the configuration goes away only after the
    // process object.
    QTemporaryDir m_folder;
    std::unique_ptr<QProcess> m_process;
    int m_port = 0;
};

// Hands out a prepared answer and counts the questions, so a test can prove both that credentials
// were asked for and that they were not.
class Credentials : public QFHTTPProxySocketDelegate {
public:
    // Without a value the delegate declines, as a user who cancels would.
    std::optional<QVariantMap> answer;
    std::atomic<int> asked{0};
    std::optional<QVariantMap> needUsernamePassword(const QString& kind,
                                                    QFHTTPProxySocket*) override {
        EXPECT_EQ(kind, QStringLiteral("http"));
        ++asked;
        return answer;
    }
};

class AcceptAll : public QFTCPSSLSocketDelegate {
public:
    bool verifySSLServerCertificate(const std::shared_ptr<QFCertificate>& chain) override {
        return chain->commonName() == QStringLiteral("localhost");
    }
    std::shared_ptr<QFIdentity> clientSSLIdentityNeeded() override { return nullptr; }
    void appendToLog(qint64, const QString&) override {}
};

// Builds the answer in the form the socket reads, under the keys "username" and "password".
QVariantMap login(const QString& user, const QString& password) {
    return {{QStringLiteral("username"), user}, {QStringLiteral("password"), password}};
}

class QFHTTPProxySocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The sink holds a pointer to this fixture and takes the lock for each line, so lines can
        // arrive from other threads while a test reads the list.
        QFLog::setSink([this](QFLog::Level, const QString&, const QString& text) {
            std::scoped_lock lock(m_logLock);
            m_log.append(text);
        });
        m_credentials = std::make_shared<Credentials>();
    }
    // The sink must go before the fixture does, or a later log line would reach a destroyed
    // object.
    void TearDown() override { QFLog::setSink({}); }

    std::shared_ptr<QFHTTPProxySocket> proxySocket(int port) {
        auto socket = QFHTTPProxySocket::socketWithProxyIPAddress(
            QFIPAddress(QStringLiteral("127.0.0.1")), port, m_credentials);
        // Shorter than the 5 s the tests give connectToHost, so a proxy that stalls in its reply
        // is given up after about 2 s.
        socket->setReplyTimeout(2);
        return socket;
    }
    // Returns a copy, so the lock is released before the caller searches the lines. The list grows
    // through the whole test and is never cleared.
    QStringList log() {
        std::scoped_lock lock(m_logLock);
        return m_log;
    }

    std::shared_ptr<Credentials> m_credentials;
    std::mutex m_logLock; // guards m_log
    QStringList m_log;
};

TEST_F(QFHTTPProxySocketTest, TunnelsTLSThroughTinyproxy) {
    ASSERT_FALSE(NetFixtures::folder().isEmpty());
    // With -rev the server sends each line back reversed, so a correct answer proves that data
    // passed through the tunnel in both directions and was not merely echoed.
    OpenSSLServer server({QStringLiteral("-cert"), NetFixtures::path(QStringLiteral("server.pem")),
                          QStringLiteral("-key"), NetFixtures::path(QStringLiteral("server.key")),
                          QStringLiteral("-rev")});
    ASSERT_TRUE(server.started());
    TinyProxy proxy;
    ASSERT_NE(proxy.port(), 0);
    QFHost proxyHost(QStringLiteral("127.0.0.1"));
    // The one place where the proxy is given as a host object; the fixture's helper takes an IP
    // address.
    auto socket = QFHTTPProxySocket::socketWithProxyHost(proxyHost, proxy.port(), m_credentials);
    ASSERT_TRUE(socket);
    ASSERT_TRUE(socket->connectToHost(QStringLiteral("127.0.0.1"), server.port(), 5));
    EXPECT_EQ(socket->proxyState(), QFHTTPProxySocket::kConnected);
    EXPECT_EQ(m_credentials->asked.load(), 0);
    EXPECT_TRUE(log().contains(QStringLiteral("HTTP proxy connection established")));

    auto delegate = std::make_shared<AcceptAll>();
    // TLS is laid over the tunnel that is already open, so its handshake is with the server behind
    // the proxy, not with the proxy.
    auto tls = QFTCPSSLSocket::socketWithTCPSocket(socket);
    tls->setDelegate(delegate);
    tls->performHandshakeWithTimeout(10);
    // The handshake call's outcome is read from the socket: it is still open only if the handshake
    // succeeded.
    ASSERT_TRUE(tls->isOpen());
    ASSERT_TRUE(tls->sendString(QStringLiteral("through the proxy\n"), 5));
    EXPECT_EQ(tls->readStringTerminatedBy(QStringLiteral("\n"), 5),
              QStringLiteral("yxorp eht hguorht\n"));
    tls->close();
    // Closing the TLS layer must also close the proxy socket beneath it.
    EXPECT_FALSE(socket->isOpen());
}

TEST_F(QFHTTPProxySocketTest, AsksOnceForBasicCredentials) {
    LoopbackPeer destination(
        [](int fd) {
            // The destination speaks first, so the greeting can be read without sending anything
            // and shows that the tunnel leads to it.
            LoopbackPeer::sendAll(fd, "hello\n");
            LoopbackPeer::readToEnd(fd, 5s);
        },
        2);
    TinyProxy proxy(QStringLiteral("alice s3cret"));
    ASSERT_NE(proxy.port(), 0);

    m_credentials->answer = login(QStringLiteral("alice"), QStringLiteral("s3cret"));
    auto socket = proxySocket(proxy.port());
    ASSERT_TRUE(socket->connectToHost(QStringLiteral("127.0.0.1"), destination.port(), 5));
    // One question serves the whole attempt, even though the first request went out without
    // credentials and had to be repeated.
    EXPECT_EQ(m_credentials->asked.load(), 1);
    EXPECT_EQ(socket->authenticationParams().value(QStringLiteral("realm")).toString(),
              QStringLiteral("Tinyproxy"));
    EXPECT_EQ(socket->readLineWithTimeout(5), QStringLiteral("hello\n"));
    socket->close();

    m_credentials->answer = login(QStringLiteral("alice"), QStringLiteral("wrong"));
    // A new socket for each attempt, so neither the proxy state nor the stored challenge of the
    // last one can influence it.
    auto rejected = proxySocket(proxy.port());
    EXPECT_FALSE(rejected->connectToHost(QStringLiteral("127.0.0.1"), destination.port(), 5));
    // Tinyproxy answers wrong credentials with 401, which is no proxy status: a plain refusal.
    EXPECT_EQ(rejected->proxyState(), QFHTTPProxySocket::kFailed);
    EXPECT_FALSE(rejected->isOpen());
    EXPECT_TRUE(
        log().contains(QStringLiteral("The HTTP proxy server returned an unknown status: 401.")));

    // The delegate is asked but declines, so the attempt ends with its own log line.
    m_credentials->answer = std::nullopt;
    auto unanswered = proxySocket(proxy.port());
    EXPECT_FALSE(unanswered->connectToHost(QStringLiteral("127.0.0.1"), destination.port(), 5));
    EXPECT_TRUE(log().contains(QStringLiteral(
        "The proxy server required authentication but no username/password provided.")));

    auto orphan = proxySocket(proxy.port());
    // With no delegate there is nobody to ask. The challenge has been understood, so the state
    // stays at Basic requested and does not move on to a failure.
    orphan->setDelegate(nullptr);
    EXPECT_FALSE(orphan->connectToHost(QStringLiteral("127.0.0.1"), destination.port(), 5));
    EXPECT_EQ(orphan->proxyState(), QFHTTPProxySocket::kBasicRequested);
}

/// A scripted proxy: answers each connection's request with the next reply and records requests.
struct ScriptedProxy {
    // Read by the peer's handler without the lock, which works because the list does not change
    // after construction.
    QList<QByteArray> replies;
    QList<QByteArray> requests;
    std::mutex lock; // guards requests
    // Declared last and therefore destroyed first, before the lists and the lock that its handler
    // uses.
    std::unique_ptr<LoopbackPeer> peer;

    explicit ScriptedProxy(QList<QByteArray> answers) : replies(std::move(answers)) {
        // Counts connections across handler calls. It is held through a shared pointer because an
        // atomic cannot be copied, whereas the handler that captures it can.
        auto index = std::make_shared<std::atomic<int>>(0);
        peer = std::make_unique<LoopbackPeer>(
            [this, index](int fd) {
                const QByteArray request = LoopbackPeer::readUntil(fd, "\r\n\r\n", 5s);
                {
                    // The request is recorded before the reply goes out, so a test that has seen
                    // connectToHost succeed will find it in seen().
                    std::scoped_lock guard(lock);
                    requests.append(request);
                }
                const int i = (*index)++;
                // A connection beyond the last scripted reply gets no answer at all.
                if (i < replies.size()) {
                    LoopbackPeer::sendAll(fd, replies.at(i));
                }
                // Keeps the connection open after the reply until the client closes it or 3 s
                // pass, so the client does not see an early end of stream.
                LoopbackPeer::readToEnd(fd, 3s);
            },
            static_cast<int>(replies.size()));
    }
    int port() const { return peer->port(); }
    QList<QByteArray> seen() {
        std::scoped_lock guard(lock);
        return requests;
    }
};

TEST_F(QFHTTPProxySocketTest, WritesTheRequestAndOneLineOfLongCredentials) {
    // The header name comes in capitals to show that it is matched without regard to case.
    ScriptedProxy proxy({"HTTP/1.1 407 Proxy Authentication Required\r\nPROXY-AUTHENTICATE: Basic "
                         "realm=\"corp net\"\r\n\r\n",
                         "HTTP/1.0 200 Connection established\r\n\r\n"});
    const QString user = QStringLiteral("someone.with.a.rather.long.name@example.test");
    m_credentials->answer = login(user, QStringLiteral("and a password with spaces"));
    auto socket = proxySocket(proxy.port());
    ASSERT_TRUE(socket->connectToHost(QStringLiteral("vpn.example.test"), 443, 5));
    // The request with credentials goes over a second connection; the one that brought the 407 is
    // not used again.
    EXPECT_EQ(proxy.peer->accepted(), 2);
    EXPECT_EQ(socket->authenticationParams().value(QStringLiteral("realm")).toString(),
              QStringLiteral("corp net"));
    const QList<QByteArray> requests = proxy.seen();
    ASSERT_EQ(requests.size(), 2);
    // Both requests share these lines; the first ends right after them and the second adds the
    // authorization header.
    const QByteArray head =
        "CONNECT vpn.example.test:443 HTTP/1.0\r\nUser-Agent: MacPathmoor/1.0\r\n"
        "Host: vpn.example.test\r\nConnection: Keep-Alive\r\nCache-Control: no-cache\r\n";
    EXPECT_EQ(requests.at(0), head + "\r\n");
    const QByteArray encoded =
        (user + QStringLiteral(":and a password with spaces")).toUtf8().toBase64();
    // Makes sure the case is long enough to matter: 71 bytes of user, colon and password become 96
    // characters. An encoder that breaks its output after 64 would split the header line.
    EXPECT_GT(encoded.size(), 64);
    EXPECT_EQ(requests.at(1), head + "Proxy-Authorization: Basic " + encoded + "\r\n\r\n");
}

// A host name is text in the request, whatever it holds: placeholders of the request's own
// formatting stay as they are; spaces and line breaks, which would change the request, are refused
// before anything is sent.
TEST_F(QFHTTPProxySocketTest, HostileHostNamesNeverChangeTheRequest) {
    // QString::arg would treat these as places to fill in. If the host were inserted by one call
    // and the port by the next, a host of "%2" could end up replaced by the port.
    const QString carried[] = {
        QStringLiteral("a%2b"),     QStringLiteral("%1"),          QStringLiteral("%2%1"),
        QStringLiteral("%L1.test"), QStringLiteral("h%3%4%5%6%7"), QStringLiteral("%%2"),
        QStringLiteral("x%99"),     QStringLiteral("%L2:%1"),
    };
    for (const QString& host : carried) {
        SCOPED_TRACE(host.toStdString());
        ScriptedProxy proxy({"HTTP/1.0 200 Connection established\r\n\r\n"});
        auto socket = proxySocket(proxy.port());
        ASSERT_TRUE(socket->connectToHost(host, 443, 5));
        const QList<QByteArray> requests = proxy.seen();
        ASSERT_EQ(requests.size(), 1);
        // The host must appear unaltered in both places, the CONNECT line and the Host header.
        EXPECT_EQ(requests.at(0),
                  "CONNECT " + host.toUtf8() +
                      ":443 HTTP/1.0\r\nUser-Agent: MacPathmoor/1.0\r\nHost: " + host.toUtf8() +
                      "\r\nConnection: Keep-Alive\r\nCache-Control: no-cache\r\n\r\n");
        socket->close();
    }
    // A line break would start a header of the host's choosing, and a space would end the target
    // in the CONNECT line early. Tabs, null characters, the no-break space and a missing name are
    // refused as well.
    const QString refused[] = {
        QString(),
        QStringLiteral("two words"),
        QStringLiteral("vpn.example.test\r\nX-Injected: 1"),
        QStringLiteral("tab\there"),
        QStringLiteral("nul") + QChar(0) + QStringLiteral("byte"),
        QStringLiteral("no-break\u00a0space"),
    };
    for (const QString& host : refused) {
        SCOPED_TRACE(host.toStdString());
        ScriptedProxy proxy({"HTTP/1.0 200 Connection established\r\n\r\n"});
        auto socket = proxySocket(proxy.port());
        EXPECT_FALSE(socket->connectToHost(host, 443, 5));
        EXPECT_FALSE(socket->isOpen());
        // Not even a connection to the proxy is made, so the name is checked before the network is
        // touched.
        EXPECT_EQ(proxy.peer->accepted(), 0);
    }
}

TEST_F(QFHTTPProxySocketTest, ASecond407RejectsTheCredentials) {
    // The same challenge twice: the first leads to the question for credentials, the second counts
    // as the answer to them.
    ScriptedProxy proxy({"HTTP/1.1 407 Auth\r\nProxy-Authenticate: Basic realm=\"x\"\r\n\r\n",
                         "HTTP/1.1 407 Auth\r\nProxy-Authenticate: Basic realm=\"x\"\r\n\r\n"});
    m_credentials->answer = login(QStringLiteral("alice"), QStringLiteral("wrong"));
    auto socket = proxySocket(proxy.port());
    EXPECT_FALSE(socket->connectToHost(QStringLiteral("vpn.example.test"), 443, 5));
    EXPECT_EQ(socket->proxyState(), QFHTTPProxySocket::kAuthenticationFailed);
    // After the rejection the delegate is not asked again, so connectToHost returns and does not
    // loop over wrong credentials.
    EXPECT_EQ(m_credentials->asked.load(), 1);
    EXPECT_TRUE(log().contains(QStringLiteral("The HTTP Proxy rejected the login credentials.")));
}

struct RefusalCase {
    QByteArray reply;
    // Compared with proxyState() as a plain number. The rows expect 4 for refused, unknown or
    // unreadable replies, 5 for an unsupported scheme and 3 for a Digest challenge.
    int state;
    const char* logLine;
};

TEST_F(QFHTTPProxySocketTest, RefusalsEndTheConnectionWithoutAskingForCredentials) {
    // A 407 alone is not enough to ask for credentials: the rows cover one without a challenge,
    // one with NTLM, which the log names in lower case, and one with Digest.
    const QList<RefusalCase> cases = {
        {"HTTP/1.1 403 Forbidden\r\n\r\n", 4,
         "HTTP Proxy returned the status 403 Forbidden. The proxy server is likely blocking the "
         "port number or server address you are trying to connect to."},
        {"HTTP/1.1 405 Method Not Allowed\r\n\r\n", 4,
         "HTTP Proxy returned the status 405 Method Not Allowed. The proxy server disallowed the "
         "use of the CONNECT method."},
        {"HTTP/1.1 502 Bad Gateway\r\n\r\n", 4,
         "HTTP Proxy returned the status 502 Bad Gateway. The proxy server received an invalid "
         "response from the VPN server."},
        {"HTTP/1.1 503 Service Unavailable\r\n\r\n", 4,
         "HTTP Proxy returned the status 503 Service Unavailable. The proxy server is currently "
         "unavailable. Please try again soon."},
        {"HTTP/1.1 302 Found\r\n\r\n", 4, "The HTTP proxy server returned an unknown status: 302."},
        {"HTTP/1.1 407 Auth\r\n\r\n", 4,
         "The HTTP Proxy requested authentication, however the proxy-authenticate header was "
         "invalid"},
        {"HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM\r\n\r\n", 5,
         "The HTTP Proxy server requires an unsupported authentication type of \"ntlm\"."},
        {"HTTP/1.1 407 Auth\r\nProxy-Authenticate: Digest realm=\"x\", nonce=\"abc\"\r\n\r\n", 3,
         "The HTTP Proxy requested Digest authentication."},
        {"GARBAGE\r\n\r\n", 4, "HTTP proxy reply was invalid"},
    };
    // Credentials are at hand, so a count of 0 at the end shows that the socket never asked, not
    // that it had nothing to gain from asking.
    m_credentials->answer = login(QStringLiteral("alice"), QStringLiteral("s3cret"));
    for (const RefusalCase& c : cases) {
        ScriptedProxy proxy({c.reply});
        auto socket = proxySocket(proxy.port());
        EXPECT_FALSE(socket->connectToHost(QStringLiteral("vpn.example.test"), 443, 5))
            << c.reply.toStdString();
        EXPECT_EQ(socket->proxyState(), c.state) << c.reply.toStdString();
        EXPECT_FALSE(socket->isOpen());
        // The log keeps the lines of earlier rows, but each row expects a different text, so a
        // match belongs to this row.
        EXPECT_TRUE(log().contains(QString::fromUtf8(c.logLine))) << c.logLine;
        // A refusal is final: no second connection is tried.
        EXPECT_EQ(proxy.peer->accepted(), 1);
    }
    EXPECT_EQ(m_credentials->asked.load(), 0);
}

TEST_F(QFHTTPProxySocketTest, SlowDroppedAndMissingProxiesFailWithoutLeaks) {
    // Counts the open descriptors of this process. QDir::System is needed because sockets and
    // pipes are not regular files and would be left out otherwise.
    const int before = static_cast<int>(
        QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size());
    {
        // The reply header never ends within the reply time.
        LoopbackPeer slow([](int fd) {
            LoopbackPeer::readUntil(fd, "\r\n\r\n", 5s);
            // Ends the status line but sends no blank line, so the header stays incomplete while
            // the connection remains open.
            LoopbackPeer::sendAll(fd, "HTTP/1.0 200 Connection established\r\n");
            LoopbackPeer::readToEnd(fd, 4s);
        });
        auto socket = proxySocket(slow.port());
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(socket->connectToHost(QStringLiteral("vpn.example.test"), 443, 5));
        // Below the 5 s passed to connectToHost, so it must be the reply limit of 2 s that ended
        // the wait.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
        EXPECT_EQ(socket->proxyState(), QFHTTPProxySocket::kFailed);

        // The proxy drops the connection in the middle of its reply.
        LoopbackPeer dropping([](int fd) {
            LoopbackPeer::readUntil(fd, "\r\n\r\n", 5s);
            LoopbackPeer::sendAll(fd, "HTTP/1.0 200 Conn");
        });
        auto dropped = proxySocket(dropping.port());
        EXPECT_FALSE(dropped->connectToHost(QStringLiteral("vpn.example.test"), 443, 5));
        EXPECT_TRUE(
            log().contains(QStringLiteral("The HTTP proxy server returned an invalid reply")));

        // Nothing listens on this port, so the attempt fails before any request is sent.
        auto nowhere = proxySocket(LoopbackPeer::unusedPort());
        EXPECT_FALSE(nowhere->connectToHost(QStringLiteral("vpn.example.test"), 443, 5));
        EXPECT_TRUE(log().contains(
            QStringLiteral("Could not establish a connection with the proxy server")));
    }
    // The sockets and peers have left their scope by now. The count is polled because a descriptor
    // may be closed a little later than that.
    EXPECT_TRUE(eventually([&] {
        return static_cast<int>(QDir(QStringLiteral("/proc/self/fd"))
                                    .entryList(QDir::Files | QDir::System)
                                    .size()) == before;
    }));
}

TEST(QFHTTPProxyReply, ParsesHeadersAndChallenges) {
    // The two X-A lines differ only in case and collapse into one lower-case key: the later value
    // wins and its surrounding spaces are trimmed. The line without a colon is skipped, and "a:b"
    // shows that only the first colon separates name from value.
    auto reply = QFHTTPProxySocket::parseHTTPReply(QStringLiteral(
        "HTTP/1.1 407 Go away\r\nX-A: 1\r\nx-a:  2 \r\nBare line\r\nVia: a:b\r\n\r\n"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value(QStringLiteral("status")).toString(), QStringLiteral("407"));
    EXPECT_EQ(reply->value(QStringLiteral("x-a")).toString(), QStringLiteral("2"));
    EXPECT_EQ(reply->value(QStringLiteral("via")).toString(), QStringLiteral("a:b"));
    // A status line without a code and a reply that breaks off before its line end both give no
    // result.
    EXPECT_FALSE(QFHTTPProxySocket::parseHTTPReply(QStringLiteral("HTTP/1.1\r\n\r\n")));
    EXPECT_FALSE(QFHTTPProxySocket::parseHTTPReply(QStringLiteral("HTTP/1.1 200")));

    // Names and the scheme are turned to lower case, while quoted values keep their case and
    // spaces and lose only the quotes.
    auto basic = QFHTTPProxySocket::parseAuthenticateHeader(
        QStringLiteral("Basic realm=\"Corp Proxy\", Charset=\"UTF 8\""));
    ASSERT_TRUE(basic);
    EXPECT_EQ(basic->value(QStringLiteral("type")).toString(), QStringLiteral("basic"));
    const QVariantMap params = basic->value(QStringLiteral("params")).toMap();
    EXPECT_EQ(params.value(QStringLiteral("realm")).toString(), QStringLiteral("Corp Proxy"));
    EXPECT_EQ(params.value(QStringLiteral("charset")).toString(), QStringLiteral("UTF 8"));
    // The scheme is whatever stands before the first space. With a leading space that is nothing,
    // so the call still succeeds but the type is empty.
    auto odd = QFHTTPProxySocket::parseAuthenticateHeader(QStringLiteral(" Basic"));
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->value(QStringLiteral("type")).toString(), QString());
    EXPECT_FALSE(QFHTTPProxySocket::parseAuthenticateHeader(QString()));
    EXPECT_FALSE(QFHTTPProxySocket::parseAuthenticateHeader(QStringLiteral("")));
}

} // namespace
