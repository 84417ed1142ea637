/** @brief The user-space stack fetching pages through a real TUN device in a far namespace:
 *  names, HTTP and HTTPS, redirects, short and slow replies, the SYN's segment size, and the
 *  web-request child run by the helper's side. */
#include "helper/webrequest/QFVirtualHTTPSession.h"
#include "helper/webrequest/QFWebRequestProcess.h"
#include "helper/webrequest/virtualnet/QFVirtualNetworkInterface.h"
#include "tests/servers/ostrelle/support/TestCertificates.h"
#include "tests/servers/webrequest/TestDNSServer.h"
#include "tests/servers/webrequest/TestWebServer.h"
#include "tests/servers/webrequest/WebRequestTunnelRig.h"
#include "tests/support/Eventually.h"
#include "tests/support/system/accounts/UserDatabaseCopy.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <future>
#include <unistd.h>

namespace {

// Runs real fetches against test servers that live in a separate network namespace. The fixture
// builds the rig, name server and certificates; a test then calls serve() for the pages and either
// startStack() and get(), to fetch inside this process, or runChild(), to fetch through the helper
// program. Both ways take the stack's descriptor from the rig, and a test uses one of them. Checks
// look at the response and also at what the servers received, which tells a refusal before the
// request from one after it.
const QString kSuffix = QStringLiteral(PATHMOOR_WEB_REQUEST_DOMAIN_SUFFIX);
const QString kHost = QStringLiteral("www") + kSuffix;
const QString kOtherHost = QStringLiteral("www.elsewhere.test");

// Fills the %1 in the text with kHost. Parameter tables can therefore hold plain literals, with
// the host put in when the test runs.
QUrl url(const QString& text) {
    return QUrl(text.arg(kHost));
}

class VirtualHTTPSessionTunnelTest : public ::testing::Test {
protected:
    // The rig comes first because the name server is started in its far namespace. A skip or a
    // failed assertion here keeps the test body from running, so tests may use these members
    // without checking them.
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root for network namespaces and TUN devices";
        }
        m_rig = std::make_unique<WebRequestTunnelRig>();
        ASSERT_TRUE(m_rig->isReady());
        const QString far = WebRequestTunnelRig::farAddress();
        // Both names resolve to the same far address. A redirect to kOtherHost that fails is then
        // refused for its name, not because the lookup found nothing.
        m_dns = std::make_unique<TestDNSServer>(
            m_rig->farNamespace(), QStringLiteral("1.1.1.1"),
            QMap<QString, QStringList>{{kHost, {far}}, {kOtherHost, {far}}});
        ASSERT_TRUE(m_dns->isReady());
        // The server certificate is made for kHost, the host that the HTTPS tests ask for.
        m_certificates = std::make_unique<TestCertificates>(kHost);
        ASSERT_TRUE(m_certificates->isReady());
    }

    // An mss of 0 lets the interface derive the segment size from the MTU of 1500. A failed
    // assertion returns from this helper alone; the calling test carries on.
    void startStack(int mss = 0) {
        m_interface = QFVirtualNetworkInterface::virtualNetworkInterfaceWithFileDescriptor(
            m_rig->takeStackDescriptor(), QFIPNetwork(WebRequestTunnelRig::stackAddress(), 24),
            QFIPAddress(WebRequestTunnelRig::farAddress()), std::nullopt, std::nullopt,
            std::nullopt, 1500, mss);
        ASSERT_NE(m_interface, nullptr);
        ASSERT_TRUE(m_interface->start());
    }

    // Gives the same replies to port 80 and port 443, so a path answers alike under both schemes
    // and a redirect between them finds its target. Keys are the request target with its query,
    // such as "/a/b?x=1". Call it before fetching, as the servers start listening here.
    void serve(QMap<QString, TestWebReply> replies) {
        m_http = std::make_unique<TestWebServer>(m_rig->farNamespace(),
                                                 WebRequestTunnelRig::farAddress(), 80, replies);
        m_https = std::make_unique<TestWebServer>(
            m_rig->farNamespace(), WebRequestTunnelRig::farAddress(), 443, replies,
            m_certificates->serverCertificate(), m_certificates->serverKey());
        ASSERT_TRUE(m_http->isReady() && m_https->isReady());
    }

    // Fetches with the test CA as trust store and kSuffix as the allowed domain, and blocks until
    // there is a response or the timeout in seconds runs out. An empty result stands for every
    // kind of failure, so tests that expect one must rule out other causes by their set-up.
    std::optional<QFVirtualHTTPSessionResponse> get(const QUrl& address, int timeout = 20) {
        const auto session = QFVirtualHTTPSession::httpSessionWithURL(address);
        session->setTrustStore(m_certificates->caCertificate());
        session->setAllowedDomainSuffix(kSuffix);
        session->setIpVersion(4);
        m_session = session;
        return session->synchronousGETWithTimeout(timeout);
    }

    // Members are destroyed in reverse order: the session goes before the interface, then the
    // servers, and the rig with its namespaces last. Keep that order when adding one.
    std::unique_ptr<WebRequestTunnelRig> m_rig;
    std::unique_ptr<TestDNSServer> m_dns;
    std::unique_ptr<TestCertificates> m_certificates;
    std::unique_ptr<TestWebServer> m_http;
    std::unique_ptr<TestWebServer> m_https;
    std::unique_ptr<QFVirtualNetworkInterface> m_interface;
    std::shared_ptr<QFVirtualHTTPSession> m_session;
};

// The first address has no path, yet the request must ask for "/". In the second, the query is
// sent and the fragment "#part" is not. value(0) gives an empty string if no request came, so the
// check fails instead of reading past the list.
TEST_F(VirtualHTTPSessionTunnelTest, FetchesByNameOverHTTPAndHTTPS) {
    serve({{QStringLiteral("/a/b?x=1"), TestWebServer::page(QByteArrayLiteral("hello"))},
           {QStringLiteral("/"), TestWebServer::page(QByteArrayLiteral("root"))}});
    startStack();
    const auto plain = get(url(QStringLiteral("http://%1")));
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->data, QByteArrayLiteral("root"));
    EXPECT_EQ(plain->httpResponse.statusCode, 200);
    const QString request = m_http->requests().value(0);
    EXPECT_TRUE(request.startsWith(QStringLiteral("GET / HTTP/1.0\r\n"))) << qPrintable(request);
    EXPECT_TRUE(request.contains(QStringLiteral("Host: %1\r\n").arg(kHost)));
    EXPECT_TRUE(request.contains(QStringLiteral("Cache-Control: no-cache\r\n")));
    EXPECT_TRUE(request.contains(QStringLiteral("User-Agent: ")));

    const auto secure = get(url(QStringLiteral("https://%1/a/b?x=1#part")));
    ASSERT_TRUE(secure.has_value());
    EXPECT_EQ(secure->data, QByteArrayLiteral("hello"));
    EXPECT_TRUE(
        m_https->requests().value(0).startsWith(QStringLiteral("GET /a/b?x=1 HTTP/1.0\r\n")));
}

// Builds its own session because get() installs the right CA. The page exists and the server is
// the usual one, so the trust store is what makes the fetch fail.
TEST_F(VirtualHTTPSessionTunnelTest, RefusesAServerTheTrustStoreDoesNotVouchFor) {
    serve({{QStringLiteral("/"), TestWebServer::page(QByteArrayLiteral("root"))}});
    startStack();
    const auto session =
        QFVirtualHTTPSession::httpSessionWithURL(url(QStringLiteral("https://%1/")));
    session->setTrustStore(m_certificates->untrustedCertificate());
    EXPECT_FALSE(session->synchronousGETWithTimeout(20).has_value());
}

// The start address is a pattern for url(), with %1 for the host; fetched tells whether "/end"
// must be reached.
struct RedirectCase {
    const char* label;
    const char* start;
    bool fetched;
};

class RedirectTunnelTest : public VirtualHTTPSessionTunnelTest,
                           public ::testing::WithParamInterface<RedirectCase> {};

// From "/r1" the path runs r2, r3, r4, r5, end: five hops, each with a different redirect status,
// and allowed. "/r0" puts one more in front, and the sixth hop is refused. Every target is served,
// so a failure comes from the redirect rules and not from a missing page.
TEST_P(RedirectTunnelTest, FollowsOnlyAllowedHops) {
    const QString host = kHost;
    serve({{QStringLiteral("/r1"), TestWebServer::redirect(QStringLiteral("/r2"), 301)},
           {QStringLiteral("/r2"), TestWebServer::redirect(QStringLiteral("/r3"), 302)},
           {QStringLiteral("/r3"), TestWebServer::redirect(QStringLiteral("/r4"), 303)},
           {QStringLiteral("/r4"), TestWebServer::redirect(QStringLiteral("/r5"), 307)},
           {QStringLiteral("/r5"), TestWebServer::redirect(QStringLiteral("/end"), 308)},
           {QStringLiteral("/r0"), TestWebServer::redirect(QStringLiteral("/r1"))},
           {QStringLiteral("/off"),
            TestWebServer::redirect(QStringLiteral("http://%1/end").arg(kOtherHost))},
           {QStringLiteral("/down"),
            TestWebServer::redirect(QStringLiteral("http://%1/end").arg(host))},
           {QStringLiteral("/up"),
            TestWebServer::redirect(QStringLiteral("https://%1/end").arg(host))},
           {QStringLiteral("/end"), TestWebServer::page(QByteArrayLiteral("end"))}});
    startStack();
    const auto response = get(url(QString::fromLatin1(GetParam().start)));
    EXPECT_EQ(response.has_value(), GetParam().fetched);
    if (response) {
        EXPECT_EQ(response->data, QByteArrayLiteral("end"));
        // The response carries the address of the last hop, not the one first asked for.
        EXPECT_EQ(response->httpResponse.url.path(), QStringLiteral("/end"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Hops, RedirectTunnelTest,
    ::testing::Values(RedirectCase{"FiveInARow", "http://%1/r1", true},
                      RedirectCase{"SixInARow", "http://%1/r0", false},
                      RedirectCase{"OffTheSuffix", "http://%1/off", false},
                      RedirectCase{"DowngradeToHTTP", "https://%1/down", false},
                      RedirectCase{"UpgradeToHTTPS", "http://%1/up", true}),
    [](const ::testing::TestParamInfo<RedirectCase>& info) { return info.param.label; });

// The bytes are the whole raw reply, head included, while wantedSize counts the body alone.
struct ReplyCase {
    const char* label;
    QByteArray bytes;
    qint64 wantedSize; ///< -1: no response
};

class ReplyTunnelTest : public VirtualHTTPSessionTunnelTest,
                        public ::testing::WithParamInterface<ReplyCase> {};

// A stated length must be met: 8 bytes where 10 were promised give no response at all, not a
// partial one. Without a length, the body is what arrives before the server closes, as with the 11
// bytes of "until close".
TEST_P(ReplyTunnelTest, ReadsBodiesByTheirLength) {
    serve({{QStringLiteral("/"), TestWebReply{GetParam().bytes}}});
    startStack();
    const auto response = get(url(QStringLiteral("http://%1/")));
    if (GetParam().wantedSize < 0) {
        EXPECT_FALSE(response.has_value());
    } else {
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->data.size(), GetParam().wantedSize);
    }
}

// A body of 2000000 bytes is cut to 1048576 (1024 * 1024) and still counts as a response. An empty
// body does not: both the 204 reply and a length of 0 give nothing, even though their status lines
// are valid.
INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyTunnelTest,
    ::testing::Values(
        ReplyCase{"ShortBody", "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n12345678", -1},
        ReplyCase{"ExactBody", "HTTP/1.0 200 OK\r\nContent-Length: 8\r\n\r\n12345678", 8},
        ReplyCase{"NoLength", "HTTP/1.0 200 OK\r\nServer: t\r\n\r\nuntil close", 11},
        ReplyCase{"NoHeaderFields", "HTTP/1.0 200 OK\r\n\r\nbare", 4},
        ReplyCase{"LengthAboveTheLimit",
                  QByteArrayLiteral("HTTP/1.0 200 OK\r\nContent-Length: 2000000\r\n\r\n") +
                      QByteArray(2000000, 'x'),
                  1048576},
        ReplyCase{"NoContent", "HTTP/1.0 204 No Content\r\n\r\n", -1},
        ReplyCase{"ZeroLength", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", -1},
        ReplyCase{"NoReasonPhrase", "HTTP/1.0 200\r\nContent-Length: 2\r\n\r\nok", -1},
        ReplyCase{"NotHTTP", "SSH-2.0-OpenSSH\r\n\r\nok", -1},
        ReplyCase{"Code601", "HTTP/1.0 601 Odd\r\nContent-Length: 2\r\n\r\nok", -1}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return info.param.label; });

// The reply states no length, so a reader that took a pause for the end would return less than
// "slow body".
TEST_F(VirtualHTTPSessionTunnelTest, ADrippingServerIsReadWhileItKeepsSending) {
    TestWebReply drip{QByteArrayLiteral("HTTP/1.0 200 OK\r\nServer: drip\r\n\r\nslow body"), 20, 3};
    serve({{QStringLiteral("/"), drip}});
    startStack();
    const auto response = get(url(QStringLiteral("http://%1/")));
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->data, QByteArrayLiteral("slow body"));
}

// The limit is 3 seconds here instead of the default 20. The bound of 8 leaves room for a slow
// machine but still fails if the limit is ignored and the default applies. What was read by then
// is not handed out.
TEST_F(VirtualHTTPSessionTunnelTest, ADrippingServerIsCutOffByTheTimeLimit) {
    TestWebReply drip{QByteArrayLiteral("HTTP/1.0 200 OK\r\nServer: drip\r\n\r\nslow body"), 400,
                      1};
    serve({{QStringLiteral("/"), drip}});
    startStack();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(get(url(QStringLiteral("http://%1/")), 3).has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
}

// The name lies under the allowed suffix, so the suffix rule cannot be what stops it. The query
// count proves that the name server was really asked.
TEST_F(VirtualHTTPSessionTunnelTest, AnUnknownNameGivesNothing) {
    serve({});
    startStack();
    EXPECT_FALSE(get(QUrl(QStringLiteral("http://nothing") + kSuffix + QStringLiteral("/"))));
    EXPECT_GE(m_dns->queries(), 1);
}

// The mss goes to startStack(), where 0 means derive it; advertised is the value expected in the
// SYN.
struct SegmentCase {
    const char* label;
    int mss;
    int advertised;
};

class SegmentSizeTunnelTest : public VirtualHTTPSessionTunnelTest,
                              public ::testing::WithParamInterface<SegmentCase> {};

// Derived is the MTU less 20 bytes each of IP and TCP header: 1500 - 40 = 1460. A set value of
// 1300 or 1400 passes unchanged, and 400 is raised to 536. The fetch has to come first, since it
// is what makes the stack send a SYN.
TEST_P(SegmentSizeTunnelTest, TheSYNCarriesTheClampedSegmentSize) {
    serve({{QStringLiteral("/"), TestWebServer::page(QByteArrayLiteral("x"))}});
    startStack(GetParam().mss);
    ASSERT_TRUE(get(url(QStringLiteral("http://%1/"))).has_value());
    ASSERT_FALSE(m_rig->synSegmentSizes().isEmpty());
    EXPECT_EQ(m_rig->synSegmentSizes().first(), GetParam().advertised);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SegmentSizeTunnelTest,
    ::testing::Values(SegmentCase{"Derived", 0, 1460}, SegmentCase{"Mss1300", 1300, 1300},
                      SegmentCase{"Mss1400", 1400, 1400}, SegmentCase{"Mss400", 400, 536}),
    [](const ::testing::TestParamInfo<SegmentCase>& info) { return info.param.label; });

/// The helper's side runs the real program as the child, with a user database holding the
/// unprivileged account bound over the system's inside the child's namespaces.
class WebRequestChildTunnelTest : public VirtualHTTPSessionTunnelTest {
protected:
    // Runs the helper program as a child and returns its answer, or nothing if the preparation or
    // the request fails. Without withAccount, the user database the child sees lacks the account.
    // The deadline is the parent's limit on the whole run.
    std::optional<QJsonObject>
    runChild(const QUrl& address, bool withAccount,
             std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
        const QString passwd = m_folder.filePath(QStringLiteral("passwd"));
        const QString group = m_folder.filePath(QStringLiteral("group"));
        if (!writeUserDatabaseCopy(m_folder.path(), QStringLiteral("_tolvane"),
                                   withAccount ? std::optional<uint>(kAccountId) : std::nullopt)) {
            return std::nullopt;
        }
        // A wrapper enters the near namespace (with a mount namespace of its own), binds the
        // user database and executes the real program with the environment it was given.
        const QString wrapper = m_folder.filePath(QStringLiteral("com.ostrelle.PathmoorHelper"));
        QFile script(wrapper);
        if (!script.open(QIODevice::WriteOnly)) {
            return std::nullopt;
        }
        // After "sh -c", the program path becomes $0 and "-webRequest YES" becomes $@, so the last
        // exec starts the program with just those arguments. Each stage replaces the one before
        // it, which keeps the process a direct child of this one; childStatus() depends on that.
        // The four-argument arg() fills all markers in one pass, so a percent sign in a path is
        // not taken for a marker.
        script.write(
            // Root's supplementary groups are set first, so that the child must shed them.
            QStringLiteral("#!/bin/sh\nexec /usr/bin/setpriv --groups 4,27 /usr/sbin/ip netns exec "
                           "%1 /bin/sh -c "
                           "'mount --bind %2 /etc/passwd && mount --bind %3 /etc/group && "
                           "exec \"$0\" \"$@\"' %4 -webRequest YES\n")
                .arg(m_rig->nearNamespace(), passwd, group, QStringLiteral(PATHMOOR_HELPER_PROGRAM))
                .toUtf8());
        // Closing writes out the buffered text, and Linux refuses to execute a file that is still
        // open for writing.
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::ExeOwner);
        // The request gets just the number of the descriptor, so filter must stay in scope until
        // run() returns.
        QFFileDescriptor filter(m_rig->takeStackDescriptor());
        QFWebRequestProcess::Request request;
        request.program = wrapper;
        request.url = address;
        request.interfaceName = WebRequestTunnelRig::describedInterface();
        request.fd = filter.get();
        return QFWebRequestProcess::run(request, deadline);
    }

    /// /proc/<pid>/status of this process's running web-request child (other tests running
    /// beside it may have theirs); empty when there is none.
    static QString childStatus() {
        // The exe link in /proc names the resolved file, so the configured path is resolved too
        // before comparing. While the wrapper's shell is still running, the link names the shell
        // and the child is not found yet.
        const QString program =
            QFileInfo(QStringLiteral(PATHMOOR_HELPER_PROGRAM)).canonicalFilePath();
        for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            const QString base = QStringLiteral("/proc/") + entry;
            QFile commandLine(base + QStringLiteral("/cmdline"));
            if (QFileInfo(base + QStringLiteral("/exe")).symLinkTarget() != program ||
                !commandLine.open(QIODevice::ReadOnly) ||
                !commandLine.readAll().contains("-webRequest")) {
                continue;
            }
            QFile status(base + QStringLiteral("/status"));
            // A process may end between the listing and this open; it is then passed over.
            if (!status.open(QIODevice::ReadOnly)) {
                continue;
            }
            const QString text = QString::fromUtf8(status.readAll());
            // The line breaks on both sides make the number match whole: a parent 12 is not found
            // in "PPid: 123".
            if (text.contains(QStringLiteral("\nPPid:\t%1\n").arg(::getpid()))) {
                return text;
            }
        }
        return {};
    }

    // Serves as both user id and group id of the account in the copied database.
    static constexpr uint kAccountId = 64998;
    // Holds the database copies and the wrapper, and is removed with the fixture, so the child
    // must have ended by then.
    QTemporaryDir m_folder;
};

TEST_F(WebRequestChildTunnelTest, ChildFetchesOverTheTunnelAndPrintsTheAnswer) {
    serve({{QStringLiteral("/page"), TestWebServer::page(QByteArrayLiteral("child page"))}});
    // The child trusts only the build's trust store, which does not hold the test CA: plain HTTP
    // shows the whole road, and HTTPS must then be refused.
    const auto answer = runChild(url(QStringLiteral("http://%1/page")), true);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->value(QStringLiteral("statusCode")).toInt(), 200);
    EXPECT_EQ(answer->value(QStringLiteral("data")).toString(), QStringLiteral("child page"));
    EXPECT_EQ(answer->value(QStringLiteral("url")).toString(),
              url(QStringLiteral("http://%1/page")).toString());
}

TEST_F(WebRequestChildTunnelTest, ChildTouchesTheNetworkOnlyAsTheAccountWithoutOtherGroups) {
    // A slow answer keeps the child there to be looked at once the server has its request.
    TestWebReply drip{QByteArrayLiteral("HTTP/1.0 200 OK\r\nServer: drip\r\n\r\nslow body"), 500,
                      1};
    serve({{QStringLiteral("/page"), drip}});
    // runChild() blocks, so it runs on another thread while this one inspects the child. If an
    // assertion below ends the test early, the future's destructor still waits, which keeps the
    // captured references valid.
    auto answer = std::async(std::launch::async, [&] {
        return runChild(url(QStringLiteral("http://%1/page")), true, std::chrono::seconds(10));
    });
    // Once the server holds a request, the child has already used the network, so the ids read
    // next are the ones it used it with.
    ASSERT_TRUE(
        eventually([&] { return !m_http->requests().isEmpty(); }, std::chrono::seconds(20)));
    const QString status = childStatus();
    const auto field = [&status](const QString& name) {
        for (const QString& line : status.split(QLatin1Char('\n'))) {
            if (line.startsWith(name + QLatin1Char(':'))) {
                return line.mid(name.size() + 1).simplified();
            }
        }
        // A missing line must not look like an empty one: if the child was not found, "(none)"
        // makes the Groups check fail, where an empty string would pass.
        return QStringLiteral("(none)");
    };
    // The Uid and Gid lines list the real, effective, saved and file system ids. arg() fills every
    // %1, giving "64998 64998 64998 64998", and simplified() turns the tabs into the same single
    // spaces.
    const QString ids = QStringLiteral("%1 %1 %1 %1").arg(kAccountId);
    EXPECT_EQ(field(QStringLiteral("Uid")), ids);
    EXPECT_EQ(field(QStringLiteral("Gid")), ids);
    EXPECT_EQ(field(QStringLiteral("Groups")), QString()) << "root's groups were kept";
    answer.wait();
}

// The empty request list shows that the child gave up during the TLS handshake, before it sent the
// path or any header.
TEST_F(WebRequestChildTunnelTest, ChildRefusesAnUntrustedServer) {
    serve({{QStringLiteral("/page"), TestWebServer::page(QByteArrayLiteral("child page"))}});
    EXPECT_FALSE(runChild(url(QStringLiteral("https://%1/page")), true).has_value());
    EXPECT_TRUE(m_https->requests().isEmpty());
}

// Same page and address as in the successful run, with the account as the one difference. The
// child must stop before it sends a request, not fetch under another user.
TEST_F(WebRequestChildTunnelTest, ChildWithoutTheAccountPrintsNothing) {
    serve({{QStringLiteral("/page"), TestWebServer::page(QByteArrayLiteral("child page"))}});
    EXPECT_FALSE(runChild(url(QStringLiteral("http://%1/page")), false).has_value());
    EXPECT_TRUE(m_http->requests().isEmpty());
}

// The 3 seconds are given to run() in the parent. The bound of 8 allows for starting and ending
// the child, yet is far below the default deadline of 60.
TEST_F(WebRequestChildTunnelTest, ASlowServerIsCutOffByTheParentsDeadline) {
    TestWebReply drip{QByteArrayLiteral("HTTP/1.0 200 OK\r\nServer: drip\r\n\r\nslow body"), 1000,
                      1};
    serve({{QStringLiteral("/page"), drip}});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(runChild(url(QStringLiteral("http://%1/page")), true, std::chrono::seconds(3)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
}

} // namespace
