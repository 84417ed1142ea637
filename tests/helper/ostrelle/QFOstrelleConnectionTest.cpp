// The engine's session against the independent test server: the road to a tunnel, and every
// way the server can fail it, with the exact log lines and states.
#include "tests/helper/ostrelle/OstrelleEngineRig.h"
#include "tests/support/system/processes/RequireRoot.h"

#include "framework/net/sockets/QFTCPSocket.h"

#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// Builds the server's argument list: the accepted token comes first and any further options
// follow. The server takes this token whether or not the engine uses it, so a test can pair this
// list with tokenAnswers() or with default answers, which make the engine log in itself.
QStringList tokenArguments(const QStringList& more = {}) {
    return QStringList{QStringLiteral("--accept-token"), kToken} + more;
}

TEST(QFOstrelleConnectionTest, LoginRoadReachesATunnelAndLogsOutAtTheEnd) {
    OstrelleEngineRig rig({QStringLiteral("--dns"), QStringLiteral("10.213.0.53"),
                           QStringLiteral("--dns"), QStringLiteral("0.0.0.0"),
                           QStringLiteral("--wins"), QStringLiteral("10.213.0.54"),
                           QStringLiteral("--route"), QStringLiteral("10.30.0.0/255.255.0.0")});
    OSTRELLE_RIG_OR_SKIP(rig);
    rig.start(OstrelleAnswers{}, QStringLiteral("socket-flags TCP_NODELAY\n"));
    ASSERT_TRUE(rig.waitForState(QFVPNConnection::Connected))
        << rig.delegate->lines().join(QLatin1Char('\n')).toStdString();
    // Kept now because the name is needed twice later: for the Interface control line, and after
    // the end to ask whether the device is gone.
    const QString name = rig.connection->interfaceName();
    ASSERT_TRUE(name.startsWith(QStringLiteral("utun")));
    EXPECT_LE(rig.connection->getTimeConnected(), 60);

    // The whole list is compared, so an additional line or a changed order fails the test. Only
    // the interface name varies between runs, which is why it is appended rather than written out.
    EXPECT_EQ(
        rig.delegate->lines(QFVPNConnection::kLogControlLine),
        (QStringList{QStringLiteral("ServExternalIPv4Address, 198.18.7.1"),
                     QStringLiteral("IPv4Address, 10.213.0.2"),
                     QStringLiteral("IPv4Mask, 255.255.255.255"),
                     QStringLiteral("ServerIPv4Address, 10.213.0.1"),
                     QStringLiteral("IPv4Route, 10.30.0.0, 255.255.0.0"),
                     QStringLiteral("DNS, 10.213.0.53"), QStringLiteral("WINS, 10.213.0.54"),
                     QStringLiteral("DNSMode, split"), QStringLiteral("Interface, ") + name}));
    const QStringList information = rig.delegate->lines(QFVPNConnection::kLogInformation);
    // The login and the tunnel each open a connection of their own, so the attempt to reach port
    // 443 is listed twice. The socket flag from the configuration shows up only after the second
    // attempt, before that connection is reported as established.
    const QStringList expected{
        QStringLiteral("Attempting to resolve server address 198.18.7.1"),
        QStringLiteral("Server address resolved to IPv4 address 198.18.7.1"),
        QStringLiteral("Requesting authentication token from client"),
        QStringLiteral("No authentication token present, requesting authentication details"),
        QStringLiteral("Requesting authentication token from server"),
        QStringLiteral("Requesting token from 198.18.7.1"),
        QStringLiteral("Attempting to establish a connection to the remote server 198.18.7.1:443"),
        QStringLiteral("Waiting for reply from remote authentication server"),
        QStringLiteral("Authentication token present"),
        QStringLiteral("Starting connection negotiation with server"),
        QStringLiteral("Attempting to establish a connection to the remote server 198.18.7.1:443"),
        QStringLiteral("Setting socket flag: TCP_NODELAY"),
        QStringLiteral("Remote connection established 198.18.7.1:443"),
        QStringLiteral("Starting SSL/TLS negotiation"),
    };
    // Only the first 14 lines are held to an exact order. The later ones are checked for presence
    // alone, so other messages may stand between them.
    EXPECT_EQ(information.mid(0, expected.size()), expected);
    EXPECT_TRUE(information.contains(QStringLiteral("Requesting configuration")));
    EXPECT_TRUE(information.contains(QStringLiteral("Connection negotiation completed")));
    EXPECT_TRUE(information.contains(QStringLiteral("Bringing up VPN interface")));
    EXPECT_TRUE(information.contains(QStringLiteral("Interface up")));
    // The certificate question comes twice because the login and the tunnel each make a TLS
    // handshake, and an answer to the first does not count for the second.
    EXPECT_EQ(
        rig.delegate->requestReferences(),
        (QStringList{QStringLiteral("auth_token"), QStringLiteral("auth_token_login"),
                     QStringLiteral("server_cert_verify"), QStringLiteral("server_cert_verify")}));
    EXPECT_TRUE(rig.server->waitForEvent(QStringLiteral("LOGIN user=alice result=accepted")));
    EXPECT_TRUE(rig.server->waitForEvent(QStringLiteral("DONE token=")));
    EXPECT_TRUE(rig.server->eventLine(QStringLiteral("CONNECT "))
                    .contains(QStringLiteral("host=198.18.7.1")));
    // The remote is given as an IP address, and TLS does not allow a literal address as a server
    // name, so the handshake must carry none.
    EXPECT_TRUE(
        rig.server->eventLine(QStringLiteral("TLS_ACCEPTED")).contains(QStringLiteral("sni=none")));

    rig.inClient([&] { rig.connection->disconnect(); });
    ASSERT_TRUE(rig.waitForEnd());
    // The full history is compared, including the repeated 3. The 0 is there only because the
    // tunnel came up: a session that fails on the way gives 1, 2, and one that is disconnected
    // before it connects gives 1, 3, 2.
    EXPECT_EQ(rig.delegate->states(), (QList<qint64>{1, 0, 3, 3, 2}));
    EXPECT_TRUE(rig.server->waitForEvent(QStringLiteral("result=ended")));
    EXPECT_EQ(rig.delegate->lines().last(), QStringLiteral("VPN connection disconnected"));
    for (const QString& line : rig.delegate->lines(QFVPNConnection::kLogControlLine)) {
        EXPECT_FALSE(line.startsWith(QStringLiteral("EndReason"))) << "the user ended it";
    }
    // The ip tool exits with a non-zero code when the named device does not exist, so a result
    // other than 0 means that the tunnel interface went away with the session.
    EXPECT_NE(rig.inClientTool(
                  {QStringLiteral("ip"), QStringLiteral("link"), QStringLiteral("show"), name}),
              0);
}

TEST(QFOstrelleConnectionTest, TokenFromTheApplicationSkipsTheLoginAndIsNeverLoggedOut) {
    OstrelleEngineRig rig(tokenArguments());
    OSTRELLE_RIG_OR_SKIP(rig);
    rig.start(tokenAnswers());
    ASSERT_TRUE(rig.waitForState(QFVPNConnection::Connected));
    // The token given by the application must settle the matter: asking for login details as well
    // would show that the engine had not used it.
    EXPECT_FALSE(rig.delegate->requestReferences().contains(QStringLiteral("auth_token_login")));
    rig.inClient([&] { rig.connection->disconnect(); });
    ASSERT_TRUE(rig.waitForEnd());
    EXPECT_FALSE(rig.server->events().contains(QStringLiteral("LOGOUT")));
    EXPECT_FALSE(rig.server->events().contains(QStringLiteral("LOGIN")));
}

// One row of the failure table. The login flag picks the answers the rig gives, and together with
// authFailed it decides whether a logout is expected: refuse-connect logs in and must log out,
// while reject-login never got a session to log out of.
struct FailureCase {
    const char* misbehaviour;
    bool login;              ///< the engine logs in itself (so it must log out)
    QStringList errors;      ///< level-2 lines, in order
    bool authFailed = false; ///< the control line "AUTH_FAILED" is written
};

TEST(QFOstrelleConnectionTest, EveryServerFailureEndsInStateTwoWithItsMessages) {
    const QString notEstablished = QStringLiteral("SSL/TLS tunnel could not be established");
    const QString mayBeInvalid =
        QStringLiteral("SSL/TLS tunnel could not be established. Token may be invalid.");
    // The error lists are compared as a whole, so an empty one is a demand too: xml-multiline,
    // xml-bad-address and xml-no-node must end the session without writing a single error line.
    // The hint about the token belongs to the rows where the server answers the tunnel request
    // with something other than a tunnel.
    const FailureCase cases[] = {
        {"reject-login",
         true,
         {QStringLiteral("Login details rejected by remote authentication server"),
          QStringLiteral("Authentication attempt aborted")},
         true},
        {"unterminated-token",
         true,
         {QStringLiteral("Login details rejected by remote authentication server"),
          QStringLiteral("Authentication attempt aborted")},
         true},
        {"refuse-connect", true, {mayBeInvalid}},
        {"connect-plain-200", false, {mayBeInvalid}},
        {"xml-no-start", true, {QStringLiteral("An invalid configuration was downloaded")}},
        {"xml-truncated", false, {QStringLiteral("Configuration could not be downloaded")}},
        {"xml-multiline", true, {}},
        {"xml-bad-address", false, {}},
        {"xml-no-node", false, {}},
    };
    // Asked once, before the first rig is built. Inside the loop a rig that is not ready counts as
    // a failure of the test, not as a reason to pass over the case.
    REQUIRE_ROOT() << "needs root for network namespaces and TUN devices";
    (void)notEstablished;
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.misbehaviour);
        // A new rig for each row gives it a new server and a new record of states and lines, so
        // nothing from an earlier row can satisfy or spoil the checks.
        OstrelleEngineRig rig(
            tokenArguments({QStringLiteral("--misbehave"), QString::fromLatin1(c.misbehaviour)}));
        ASSERT_TRUE(rig.ready());
        rig.start(c.login ? OstrelleAnswers{} : tokenAnswers());
        ASSERT_TRUE(rig.waitForEnd());
        EXPECT_EQ(rig.delegate->states(), (QList<qint64>{1, 2}));
        EXPECT_EQ(rig.delegate->lines(QFVPNConnection::kLogError), c.errors);
        EXPECT_EQ(rig.delegate->lines(QFVPNConnection::kLogControlLine)
                      .contains(QStringLiteral("AUTH_FAILED")),
                  c.authFailed);
        EXPECT_FALSE(
            rig.delegate->lines().contains(QStringLiteral("Connection negotiation completed")));
        // Logged in, then failed: the session logs out. Rejected or given token: never.
        const bool loggedIn = c.login && !c.authFailed;
        // An expected logout ends the wait as soon as it is seen, so a generous limit costs
        // nothing. Proving that none comes takes the full wait, hence the short one: three of the
        // nine rows expect a logout, and the other six spend 300 ms each, about 1.8 s in all.
        EXPECT_EQ(rig.server->waitForEvent(QStringLiteral("LOGOUT"), loggedIn ? 5000ms : 300ms),
                  loggedIn);
    }
}

TEST(QFOstrelleConnectionTest, ServerCertificateNotAcceptedGetsNoToken) {
    struct Case {
        bool untrustedServer;
        std::optional<QString> verdict;
    };
    // Two ways of not accepting. In the first the server is made untrusted and no verdict is set.
    // In the second the server is an ordinary one, but the verdict is "OK" in capitals, while the
    // accepting word is "ok": a near match must not pass.
    const Case cases[] = {{true, std::nullopt}, {false, QStringLiteral("OK")}};
    REQUIRE_ROOT() << "needs root for network namespaces and TUN devices";
    for (const Case& c : cases) {
        OstrelleEngineRig rig(tokenArguments(), c.untrustedServer);
        ASSERT_TRUE(rig.ready());
        OstrelleAnswers answers = tokenAnswers();
        answers.certificateVerdict = c.verdict;
        rig.start(answers);
        ASSERT_TRUE(rig.waitForEnd());
        EXPECT_EQ(rig.delegate->states(), (QList<qint64>{1, 2}));
        // The message has no hint about the token here, since the token was never put to the
        // server.
        EXPECT_EQ(rig.delegate->lines(QFVPNConnection::kLogError),
                  (QStringList{QStringLiteral("SSL/TLS tunnel could not be established")}));
        // The token travels with the CONNECT request, so the absence of that event is what shows
        // that it was not given away.
        EXPECT_FALSE(rig.server->events().contains(QStringLiteral("CONNECT ")));
    }
}

TEST(QFOstrelleConnectionTest, UnjudgedCertificateAfterADisconnectIsRefusedYetLogoutStillRuns) {
    // The login's handshake is judged "ok"; the tunnel's question is never answered. The
    // disconnect ends that wait: the earlier "ok" must not count for it, so no CONNECT (and no
    // token) reaches the server. The logout that follows reaches the chain already accepted.
    OstrelleEngineRig rig({});
    OSTRELLE_RIG_OR_SKIP(rig);
    OstrelleAnswers answers;
    // One answer covers the login's handshake; the second question, the tunnel's, is left open on
    // purpose.
    answers.certificateAnswers = 1;
    rig.start(answers);
    // The second question marks the moment when the login is done and the tunnel's handshake waits
    // for its verdict. A disconnect sent before that would end an earlier stage and test something
    // else.
    ASSERT_TRUE(eventually(
        [&] {
            return rig.delegate->requestReferences().count(QStringLiteral("server_cert_verify")) ==
                   2;
        },
        20000ms));
    rig.inClient([&] { rig.connection->disconnect(); });
    ASSERT_TRUE(rig.waitForEnd());
    // There is no 0 in the list because the tunnel never came up, although the login before it had
    // succeeded.
    EXPECT_EQ(rig.delegate->states(), (QList<qint64>{1, 3, 2}));
    EXPECT_FALSE(rig.server->events().contains(QStringLiteral("CONNECT ")));
    EXPECT_TRUE(rig.delegate->lines(QFVPNConnection::kLogError)
                    .contains(QStringLiteral("SSL/TLS tunnel could not be established")));
    EXPECT_TRUE(rig.server->waitForEvent(QStringLiteral("result=ended")));
}

TEST(QFOstrelleConnectionTest, DisconnectWhileWaitingForAnswersAbortsTheAuthentication) {
    REQUIRE_ROOT() << "needs root for network namespaces and TUN devices";
    // Waiting for the token: one further request for credentials, whose wait ends at once.
    // Waiting for the credentials: the session ends there.
    for (const bool answerToken : {false, true}) {
        SCOPED_TRACE(answerToken ? "waiting for credentials" : "waiting for the token");
        OstrelleEngineRig rig({});
        ASSERT_TRUE(rig.ready());
        OstrelleAnswers answers;
        // The two kinds of nothing differ. An optional holding an empty string is an answer,
        // namely that there is no token, and moves the engine on to the credentials. An empty
        // optional leaves the question unanswered, so the engine stays in its first wait.
        answers.token = answerToken ? std::optional(QString()) : std::nullopt;
        // The default answers contain working credentials, so they have to be removed or the login
        // would go ahead.
        answers.credentials.reset();
        rig.start(answers);
        const QString waitingFor =
            answerToken ? QStringLiteral("auth_token_login") : QStringLiteral("auth_token");
        // The disconnect must fall into the wait under test, so it is held back until the question
        // in hand has been put to the delegate.
        ASSERT_TRUE(
            eventually([&] { return rig.delegate->requestReferences().contains(waitingFor); }));
        rig.inClient([&] { rig.connection->disconnect(); });
        ASSERT_TRUE(rig.waitForEnd());
        // Both rounds end with the same two requests. In the first round only auth_token had to be
        // outstanding when the disconnect came, so the request for credentials may still follow
        // it; in the second both had been made already.
        EXPECT_EQ(rig.delegate->requestReferences(),
                  (QStringList{QStringLiteral("auth_token"), QStringLiteral("auth_token_login")}));
        EXPECT_EQ(rig.delegate->states(), (QList<qint64>{1, 3, 2}));
        EXPECT_EQ(rig.delegate->lines(QFVPNConnection::kLogError),
                  (QStringList{QStringLiteral("Authentication attempt aborted")}));
        EXPECT_FALSE(rig.server->events().contains(QStringLiteral("LOGIN")));
    }
}

TEST(QFOstrelleConnectionTest, EmptyUserNameAbortsWithoutContactingTheServer) {
    OstrelleEngineRig rig({});
    OSTRELLE_RIG_OR_SKIP(rig);
    OstrelleAnswers answers;
    // Only the user name is empty. The password is filled in, so the abort can be due to nothing
    // but the missing name.
    answers.credentials = std::pair{QString(), QStringLiteral("pw")};
    rig.start(answers);
    ASSERT_TRUE(rig.waitForEnd());
    EXPECT_EQ(rig.delegate->lines(QFVPNConnection::kLogError),
              (QStringList{QStringLiteral("Authentication attempt aborted")}));
    EXPECT_FALSE(rig.server->events().contains(QStringLiteral("ACCEPTED")));
}

// The counterpart to the xml rows in the failure table: this misbehaviour leaves the configuration
// usable, so the engine has to bear it and still connect.
TEST(QFOstrelleConnectionTest, SplitDocumentStillGivesATunnel) {
    OstrelleEngineRig rig(
        tokenArguments({QStringLiteral("--misbehave"), QStringLiteral("xml-split")}));
    OSTRELLE_RIG_OR_SKIP(rig);
    rig.start(tokenAnswers());
    EXPECT_TRUE(rig.waitForState(QFVPNConnection::Connected));
}

TEST(QFOstrelleConnectionTest, StalledTunnelRequestTimesOut) {
    OstrelleEngineRig rig(
        tokenArguments({QStringLiteral("--misbehave"), QStringLiteral("stall-connect")}));
    OSTRELLE_RIG_OR_SKIP(rig);
    // The shortest whole-second limit: the reply is given up as soon as none is there.
    rig.timing.tunnelReply = 1s;
    rig.start(tokenAnswers());
    // The limit for the whole run is well above the one second allowed for the reply, which leaves
    // time for the connection and the handshake that come before it.
    ASSERT_TRUE(rig.waitForEnd(10000ms));
    // Silence says nothing about the token, so the message lacks the hint that it may be invalid,
    // unlike the one for a request the server refuses.
    EXPECT_EQ(rig.delegate->lines(QFVPNConnection::kLogError),
              (QStringList{QStringLiteral("SSL/TLS tunnel could not be established")}));
}

// A connection that cannot be made says why: only a connection that got no answer in time is
// "timed out"; a refusal and an unreachable network are named as such.
TEST(QFOstrelleConnectionTest, ConnectionFailuresAreNamedForWhatHappened) {
    REQUIRE_ROOT() << "needs root for network namespaces and TUN devices";
    struct Case {
        const char* name;
        QString remote;
        int webPort;
        QString error;
    };
    const QString server = TestNamespacePair::serverAddress();
    // Set up below: the client has no route to 198.18.98.1, and packets to 198.18.99.1 go to the
    // server's namespace, which drops them without a word.
    const Case cases[] = {
        {"closed port", server, 444,
         QStringLiteral("Connection refused by remote server %1:444.").arg(server)},
        {"unreachable host", QStringLiteral("198.18.98.1"), 443,
         QStringLiteral("Connection failed: remote server 198.18.98.1:443 is unreachable (No "
                        "route to host).")},
        {"port that drops packets", QStringLiteral("198.18.99.1"), 443,
         QStringLiteral("Connection timed out. Remote server did not respond.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OstrelleEngineRig rig(tokenArguments());
        ASSERT_TRUE(rig.ready());
        // A route of type unreachable makes the kernel fail a local connect at once with "No route
        // to host", the text expected in the error line. No packet has to leave the client for it.
        ASSERT_EQ(
            rig.inClientTool({QStringLiteral("ip"), QStringLiteral("route"), QStringLiteral("add"),
                              QStringLiteral("unreachable"), QStringLiteral("198.18.98.1/32")}),
            0);
        ASSERT_EQ(
            rig.inClientTool({QStringLiteral("ip"), QStringLiteral("route"), QStringLiteral("add"),
                              QStringLiteral("198.18.99.1/32"), QStringLiteral("via"), server}),
            0);
        // The drop has to happen in the server's namespace. A blackhole route discards forwarded
        // packets silently, but a local sender gets an error at once, so in the client's own table
        // it would give an immediate failure and not a timeout.
        ASSERT_EQ(runTool(QStringLiteral("/usr/sbin/ip"),
                          {QStringLiteral("-n"), rig.namespaces.serverNamespace(),
                           QStringLiteral("route"), QStringLiteral("add"),
                           QStringLiteral("blackhole"), QStringLiteral("198.18.99.1/32")}),
                  0);
        // Keeps the case with the dropped packets short; the kernel by itself would go on
        // repeating its connection attempt for far longer. Like the address and the port, it is
        // set before the start.
        rig.timing.connect = 1s;
        rig.remote = c.remote;
        rig.webPort = c.webPort;
        rig.start(tokenAnswers());
        ASSERT_TRUE(rig.waitForEnd());
        EXPECT_EQ(rig.delegate->states(), (QList<qint64>{1, 2}));
        EXPECT_EQ(rig.delegate->lines(QFVPNConnection::kLogError), QStringList{c.error});
    }
}

// Needs neither root nor namespaces: both configurations fail before there is a server to talk to,
// so the connection and its recording delegate are used without a rig.
TEST(QFOstrelleConnectionTest, UnresolvableServerAndBadPortsFailEarly) {
    struct Case {
        QString configuration;
        QString error;
    };
    // The first configuration has a port but no remote at all. The second names a host under
    // .invalid, a domain reserved so that it never resolves.
    const Case cases[] = {
        {QStringLiteral("webport 443\n"),
         QStringLiteral("Invalid or missing remote server address")},
        {QStringLiteral("remote no-such-host.invalid\n"),
         QStringLiteral("IPv4 address of server could not be resolved")},
    };
    for (const Case& c : cases) {
        auto delegate = std::make_shared<RecordingVPNDelegate>();
        auto connection = std::make_shared<QFOstrelleConnection>(
            QFVPNConfiguration::configurationWithData<QFOstrelleConfiguration>(c.configuration));
        connection->setDelegate(delegate);
        connection->connect();
        ASSERT_TRUE(eventually([&] { return delegate->ended(); }, 20000ms));
        // The delegate can hear of the end while the session's thread is still finishing, so the
        // thread is waited for before the records are read and the objects go out of scope.
        connection->waitForSessionThread();
        EXPECT_EQ(delegate->lines(QFVPNConnection::kLogError), QStringList{c.error});
        EXPECT_EQ(delegate->states(), (QList<qint64>{1, 2}));
    }
}

} // namespace

namespace {

/// tinyproxy inside the client namespace on 127.0.0.1:8888, demanding Basic credentials.
class NamespacedTinyProxy {
public:
    // Starts the proxy and waits until it accepts connections. If the configuration cannot be
    // written or the proxy does not come up, m_ready stays false, so a test has to check ready()
    // before it relies on the proxy.
    explicit NamespacedTinyProxy(OstrelleEngineRig& rig) {
        QFile config(m_folder.filePath(QStringLiteral("tinyproxy.conf")));
        if (!config.open(QIODevice::WriteOnly)) {
            return;
        }
        config.write("Port 8888\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\n"
                     "BasicAuth proxyuser proxypass\n");
        // Closing writes out what QFile still holds in its buffer; the proxy reads the file by
        // name right afterwards and could otherwise find it incomplete.
        config.close();
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        // The option -d keeps tinyproxy in the foreground. If it went into the background, the
        // process held here would exit and the destructor's kill would miss the real one.
        m_process.start(QStringLiteral("ip"),
                        {QStringLiteral("netns"), QStringLiteral("exec"),
                         rig.namespaces.clientNamespace(), QStringLiteral("tinyproxy"),
                         QStringLiteral("-d"), QStringLiteral("-c"), config.fileName()});
        // A started process is not yet a listening one, so the port is tried until a connection
        // succeeds, with a limit of one second for each try. The probe runs in the client's
        // namespace because every network namespace has its own 127.0.0.1.
        m_ready = m_process.waitForStarted(5000) && eventually([&] {
                      bool listening = false;
                      rig.inClient([&] {
                          QFTCPSocket probe;
                          listening = probe.connectToHost(QStringLiteral("127.0.0.1"), 8888, 1);
                      });
                      return listening;
                  });
    }
    // Waiting after the kill collects the process, so that it no longer runs when its
    // configuration folder is removed.
    ~NamespacedTinyProxy() {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    bool ready() const { return m_ready; }

private:
    // Members are destroyed in reverse order, so the folder, declared first, outlives the process
    // that reads from it.
    QTemporaryDir m_folder;
    QProcess m_process;
    bool m_ready = false;
};

TEST(QFOstrelleConnectionTest, ThroughAnAuthenticatingProxyTheHostIsTheProxysAddress) {
    OstrelleEngineRig rig(
        tokenArguments({QStringLiteral("--expect-host"), QStringLiteral("127.0.0.1")}));
    OSTRELLE_RIG_OR_SKIP(rig);
    // Declared after the rig and therefore destroyed before it, so the proxy is stopped while the
    // namespace it runs in still belongs to a living rig.
    NamespacedTinyProxy proxy(rig);
    ASSERT_TRUE(proxy.ready());
    OstrelleAnswers answers = tokenAnswers();
    // These must match the BasicAuth line in the proxy's configuration. They reach the engine as
    // the answer to its http_proxy request, not through the configuration text, which names only
    // the method.
    answers.proxyCredentials = std::pair{QStringLiteral("proxyuser"), QStringLiteral("proxypass")};
    rig.start(answers, QStringLiteral("http-proxy 127.0.0.1 8888 basic\n"));
    ASSERT_TRUE(rig.waitForState(QFVPNConnection::Connected))
        << rig.delegate->lines().join(QLatin1Char('\n')).toStdString();
    const QStringList information = rig.delegate->lines(QFVPNConnection::kLogInformation);
    EXPECT_EQ(information.mid(0, 2),
              (QStringList{QStringLiteral("Attempting to resolve proxy server address 127.0.0.1"),
                           QStringLiteral("Proxy server address resolved to IPv4 address "
                                          "127.0.0.1")}));
    EXPECT_EQ(rig.delegate->lines(QFVPNConnection::kLogControlLine).first(),
              QStringLiteral("ServExternalIPv4Address, 127.0.0.1"));
    EXPECT_TRUE(rig.delegate->requestReferences().contains(QStringLiteral("http_proxy")));
    EXPECT_TRUE(rig.server->eventLine(QStringLiteral("CONNECT "))
                    .contains(QStringLiteral("host=127.0.0.1")));
}

TEST(QFOstrelleConnectionTest, AProxysRefusalIsNamedAsTheEndOfTheSession) {
    // The login never reaches the server: the proxy refuses the credentials it is given. The
    // stage that failed keeps its words; the application is told whose refusal ended it.
    OstrelleEngineRig rig({});
    OSTRELLE_RIG_OR_SKIP(rig);
    NamespacedTinyProxy proxy(rig);
    ASSERT_TRUE(proxy.ready());
    OstrelleAnswers answers = tokenAnswers();
    answers.token = QString(); // none: the engine logs in
    // The user name is the right one and only the password differs from the proxy's configuration,
    // so the refusal comes from the proxy's check of the credentials.
    answers.proxyCredentials = std::pair{QStringLiteral("proxyuser"), QStringLiteral("wrong")};
    rig.start(answers, QStringLiteral("http-proxy 127.0.0.1 8888 basic\n"));
    ASSERT_TRUE(rig.waitForEnd());
    EXPECT_EQ(rig.delegate->states(), (QList<qint64>{1, 2}));
    EXPECT_TRUE(rig.delegate->lines(QFVPNConnection::kLogError)
                    .contains(QStringLiteral("Authentication attempt aborted")));
    // The reason has to be the last control line, written after whatever else the session
    // reported.
    EXPECT_EQ(rig.delegate->lines(QFVPNConnection::kLogControlLine).last(),
              QStringLiteral("EndReason, proxy"))
        << rig.delegate->lines().join(QLatin1Char('\n')).toStdString();
    EXPECT_FALSE(rig.server->events().contains(QStringLiteral("LOGIN")));
}

} // namespace

namespace {

// Gives the text without surrounding white space, or an empty string when the file cannot be
// opened. A caller sees no error, so a missing key or certificate shows only later, as an identity
// that does not work.
QString fileText(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()).trimmed()
                                          : QString();
}

TEST(QFOstrelleConnectionTest, ServerAskingForAClientCertificateGetsTheAnsweredIdentity) {
    REQUIRE_ROOT() << "needs root for network namespaces and TUN devices";
    // TLS 1.3 asks for the certificate after the server's Finished; the identity step and a
    // refusal for want of one end the same way as with TLS 1.2.
    for (const QString& tlsMaximum : {QStringLiteral("1.2"), QStringLiteral("1.3")}) {
        for (const bool answerIdentity : {true, false}) {
            SCOPED_TRACE(answerIdentity ? "identity given" : "no identity");
            SCOPED_TRACE(tlsMaximum.toStdString());
            // The rig makes its certificates before the server starts; the CA path is known then.
            TestCertificates probe(TestNamespacePair::serverAddress());
            // The server is told to accept client certificates from the probe's authority, and the
            // identity answered below is taken from the same probe, so the two fit together. The
            // probe is declared first and so outlives the rig that uses its files.
            OstrelleEngineRig rig(
                tokenArguments({QStringLiteral("--client-ca"), probe.caCertificate(),
                                QStringLiteral("--require-client-cert"),
                                QStringLiteral("--tls-max"), tlsMaximum}));
            ASSERT_TRUE(rig.ready());
            OstrelleAnswers answers = tokenAnswers();
            if (answerIdentity) {
                // Key and certificate go into one text. The line break has to be put back between
                // them because fileText trims it, and a PEM block must begin on a line of its own.
                answers.identityPEM = fileText(probe.clientKey()) + QStringLiteral("\n") +
                                      fileText(probe.clientCertificate());
            }
            rig.start(answers);
            if (answerIdentity) {
                ASSERT_TRUE(rig.waitForState(QFVPNConnection::Connected));
                EXPECT_TRUE(rig.server->eventLine(QStringLiteral("TLS_ACCEPTED"))
                                .contains(QStringLiteral("client_cert=")));
                // The check before this one would also pass for "client_cert=none", which contains
                // the same beginning, so that value is ruled out separately.
                EXPECT_FALSE(rig.server->eventLine(QStringLiteral("TLS_ACCEPTED"))
                                 .contains(QStringLiteral("client_cert=none")));
            } else {
                ASSERT_TRUE(rig.waitForEnd());
                // With TLS 1.3 a client can complete its side of the handshake before the server's
                // refusal arrives, with TLS 1.2 it cannot. The message must be the same for both.
                EXPECT_EQ(rig.delegate->lines(QFVPNConnection::kLogError),
                          (QStringList{QStringLiteral("SSL/TLS tunnel could not be established")}));
                EXPECT_FALSE(rig.server->events().contains(QStringLiteral("CONNECT ")));
            }
            // Checked for both outcomes: without an identity the session has to fail after the
            // application was asked, not because the question was left out.
            EXPECT_TRUE(
                rig.delegate->requestReferences().contains(QStringLiteral("client_identity")));
        }
    }
}

} // namespace
