/** @brief The test server's HTTPS side: login, CONNECT answers, logout, certificates. */
#include "tests/servers/ostrelle/tests/OstrelleTestServerFixture.h"

#include "tests/support/Eventually.h"

#include <openssl/x509_vfy.h>

using namespace ostrelletest;
using namespace std::chrono_literals;

namespace {

// Drives a running server over TLS connections and compares two views of it: the bytes a client
// gets back and the event lines the server logs. A test starts the server, connects a client,
// writes a raw request and reads the reply up to the blank line. Faults and delays are switched on
// by control text while the server runs, or by options at its start. A log line can trail the
// reply it belongs to, so such lines are waited for rather than read at once. The last two tests
// turn to the certificates of both sides.
TEST_F(OstrelleTestServerTest, WholeRoadFromLoginToLogout) {
    startServer();
    const QByteArray header = loginHeader(kUser, kPassword);
    EXPECT_TRUE(header.startsWith("HTTP/1.0 200 OK\r\n")) << header.toStdString();
    const auto token = tokenIn(header);
    ASSERT_TRUE(token.has_value()) << header.toStdString();
    EXPECT_EQ(token->size(), 32);
    // The logged token must be the very one the client took from the header, which ties this line
    // to this login.
    EXPECT_TRUE(m_server->waitForEvent(QStringLiteral("LOGIN user=alice result=accepted token=") +
                                       QString::fromLatin1(*token)));
    // The client sends no server name.
    EXPECT_TRUE(m_server->events().contains(QStringLiteral("sni=none")));

    QByteArray document;
    auto tunnel = openTunnel(*token, &document);
    EXPECT_EQ(document, kExpectedDocument);
    EXPECT_TRUE(m_server->events().contains(QStringLiteral("CONNECT host=198.18.7.1 token=") +
                                            QString::fromLatin1(*token) +
                                            QStringLiteral(" result=accepted")));
    EXPECT_TRUE(m_server->waitForEvent(QStringLiteral("INIT token=") + QString::fromLatin1(*token) +
                                       QStringLiteral(" result=sent")));
    // Two pings make two client frames, the number that TUNNEL_DOWN reports further down. Another
    // ping on this tunnel would change that count.
    EXPECT_TRUE(pingThrough(*tunnel, 1));
    EXPECT_TRUE(pingThrough(*tunnel, 2));
    // Exit status 0 shows that the device exists while the tunnel is up. Without this check, the
    // opposite one at the end would also pass if the device had never been there.
    EXPECT_EQ(runTool(QStringLiteral("/usr/sbin/ip"),
                      {QStringLiteral("-n"), m_rig->serverNamespace(), QStringLiteral("link"),
                       QStringLiteral("show"), QStringLiteral("ostsrv0")}),
              0);
    tunnel.reset(); // the client's end of the stream goes away
    // The line has to be in the log before eventLine can pick it out and its frame count can be
    // checked.
    EXPECT_TRUE(m_server->waitForEvent(QStringLiteral("TUNNEL_DOWN")));
    EXPECT_TRUE(m_server->eventLine(QStringLiteral("TUNNEL_DOWN"))
                    .contains(QStringLiteral("frames_from_client=2")))
        << m_server->events().toStdString();

    // Logout needs a connection of its own, since the stream that carried the tunnel is already
    // closed.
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
    // This is the same CONNECT form and token as a working tunnel would use, so a refusal can be
    // put down to the logout.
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

// Rejected logins answer 200 OK just like accepted ones, so the status tells a client nothing.
// What differs between the cases is the cookie and whether a complete token can be read from it.
TEST_F(OstrelleTestServerTest, LoginRepliesCarryTheTokenOnlyWhenTheyShould) {
    startServer();
    struct Case {
        const char* name;
        QString control;
        QByteArray password;
        bool tokenExpected;
        // Kept apart from tokenExpected because of the unterminated-token case: "authtok=" is in
        // the header there, yet tokenIn finds no token.
        bool cookieExpected;
        QString event;
    };
    const Case cases[] = {
        {"good credentials", {}, kPassword, true, true, QStringLiteral("result=accepted token=")},
        {"wrong password",
         {},
         "wrong",
         false,
         false,
         QStringLiteral("result=rejected reason=credentials")},
        {"password sent unencoded",
         {},
         "s3cret & =x+",
         false,
         false,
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
        // The text is written for the plain cases too, where it is empty. A failed write ends the
        // test, as the login would otherwise run under settings that don't belong to its case.
        ASSERT_TRUE(m_server->writeControl(test.control));
        const QByteArray header = loginHeader(kUser, test.password);
        EXPECT_TRUE(header.startsWith("HTTP/1.0 200 OK\r\n")) << header.toStdString();
        EXPECT_EQ(tokenIn(header).has_value(), test.tokenExpected) << header.toStdString();
        EXPECT_EQ(header.contains("authtok="), test.cookieExpected) << header.toStdString();
        EXPECT_TRUE(m_server->waitForEvent(test.event)) << m_server->events().toStdString();
    }
}

// A slow authentication back end: the refusal is held, and only then sent.
TEST_F(OstrelleTestServerTest, AHeldLoginIsAnsweredOnlyAfterItsDelay) {
    startServer();
    ASSERT_TRUE(m_server->writeControl(QStringLiteral("login-delay-ms 1500\n")));
    auto client = connectClient();
    ASSERT_TRUE(client->write(loginRequest(kUser, "wrong")));
    // Waiting for this line first shows that the server has read the request and begun its hold.
    // The silence checked next then can't be mere slowness in reading the request.
    ASSERT_TRUE(m_server->waitForEvent(QStringLiteral("LOGIN_HELD ms=1500")))
        << m_server->events().toStdString();
    // 200 ms lies well inside the 1500 ms hold. The read that times out must leave the connection
    // usable, because the same client reads the real answer next.
    EXPECT_FALSE(client->readThrough("\r\n\r\n", 200ms).has_value())
        << "the answer came while it was held";
    const auto header = client->readThrough("\r\n\r\n", 10s);
    ASSERT_TRUE(header.has_value());
    EXPECT_TRUE(header->startsWith("HTTP/1.0 200 OK\r\n")) << header->toStdString();
    // The late answer is a refusal although its status is 200 OK; the missing token is what shows
    // it.
    EXPECT_FALSE(tokenIn(*header).has_value());
    EXPECT_TRUE(m_server->waitForEvent(QStringLiteral("result=rejected reason=credentials")));
}

// A slow logout: the held answer is logged as held, and as ended only once it goes.
TEST_F(OstrelleTestServerTest, AHeldLogoutIsAnsweredOnlyAfterItsDelay) {
    // The token is accepted from the start, so logout can be tested without a login before it.
    startServer({QStringLiteral("--accept-token"), QString::fromLatin1(kFixedToken),
                 QStringLiteral("--logout-delay-ms"), QStringLiteral("1500")});
    auto client = connectClient();
    ASSERT_TRUE(client->write(logoutRequest(kFixedToken)));
    ASSERT_TRUE(m_server->waitForEvent(QStringLiteral("LOGOUT_HELD ms=1500")))
        << m_server->events().toStdString();
    EXPECT_FALSE(client->readThrough("\r\n\r\n", 200ms).has_value())
        << "the answer came while it was held";
    // The space matters: "LOGOUT token" doesn't match the LOGOUT_HELD line that is already in the
    // log, so an empty result means that the logout hasn't been logged as ended.
    EXPECT_TRUE(m_server->eventLine(QStringLiteral("LOGOUT token")).isEmpty());
    const auto header = client->readThrough("\r\n\r\n", 10s);
    ASSERT_TRUE(header.has_value());
    EXPECT_TRUE(header->startsWith("HTTP/1.0 200 OK\r\n")) << header->toStdString();
    EXPECT_TRUE(m_server->waitForEvent(QStringLiteral("LOGOUT token=")));
}

// Sends requests that each depart from the expected form and expects a refusal for every one. At
// the end, one of them is repeated in lenient mode, where it has to pass.
TEST_F(OstrelleTestServerTest, RequestsNotShapedAsTheClientSendsThemAreRefused) {
    // A short read timeout, so the body that never comes is refused quickly.
    startServer({QStringLiteral("--accept-token"), QString::fromLatin1(kFixedToken),
                 QStringLiteral("--read-timeout"), QStringLiteral("1")});
    const QByteArray host = serverHost();
    const QByteArray form = "application/x-www-form-urlencoded";
    // Content-Length is computed from the body, so a case fails for its intended flaw and not for
    // a wrong length: "username=alice&password=x" gives 25. The headers passed in must end in
    // their own line break, because Content-Length follows directly.
    auto login = [&](const QByteArray& headers, const QByteArray& body) {
        return "POST / HTTP/1.0\r\n" + headers +
               "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    };
    QByteArray noCacheControl = connectRequest(kFixedToken, host);
    // Replacing text that isn't found leaves the request as it was. If connectRequest changed its
    // wording, this case would send a valid request and fail at the refusal check.
    noCacheControl.replace("Cache-Control: no-cache\r\n", "");
    QByteArray logoutWithoutSemicolon = logoutRequest(kFixedToken);
    logoutWithoutSemicolon.replace(kFixedToken + ";", kFixedToken);
    QByteArray otherLogoutBody = logoutRequest(kFixedToken);
    // "logoff" is as long as "logout", so the body still fits its announced length and the wording
    // alone is wrong.
    otherLogoutBody.replace("perform=logout", "perform=logoff");
    // The short body announces 99 bytes and delivers the 14 of "username=alice". The server waits
    // for the other 85 until its one-second read timeout, which is why that case takes longer than
    // the others.
    const struct {
        const char* name;
        QByteArray request;
    } cases[] = {
        {"space as plus", login("User-Agent: MacPathmoor/1.0\r\nContent-Type: " + form + "\r\n",
                                "username=alice&password=a+b&loginTosslvpn=true")},
        {"lower-case hexadecimal",
         login("User-Agent: MacPathmoor/1.0\r\nContent-Type: " + form + "\r\n",
               "username=alice&password=a%2ab&loginTosslvpn=true")},
        {"unreserved character encoded",
         login("User-Agent: MacPathmoor/1.0\r\nContent-Type: " + form + "\r\n",
               "username=%41lice&password=x&loginTosslvpn=true")},
        {"field missing", login("User-Agent: MacPathmoor/1.0\r\nContent-Type: " + form + "\r\n",
                                "username=alice&password=x")},
        {"other user agent", login("User-Agent: curl/7.88\r\nContent-Type: " + form + "\r\n",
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
    // Running total of refused requests, compared with the number of BAD_REQUEST lines in a log
    // that keeps the lines of earlier cases.
    int refusals = 0;
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        auto client = connectClient();
        ASSERT_TRUE(client->write(test.request));
        // Five seconds leave room for the server's one-second read timeout, which has to expire
        // before the short body is answered.
        const auto reply = client->readThrough("\r\n\r\n", 5s);
        ASSERT_TRUE(reply.has_value());
        // The leading space ties the match to the text after the protocol version, so replies in
        // HTTP/1.0 and HTTP/1.1 form both pass.
        EXPECT_TRUE(reply->contains(" 400 Bad Request\r\n") ||
                    reply->contains(" 404 Not Found\r\n"))
            << reply->toStdString();
        EXPECT_FALSE(reply->contains("200"));
        ++refusals;
        // The total is polled, since the line may appear after the reply. After the third case it
        // must be 3, so a request refused without being logged shows up at once.
        EXPECT_TRUE(eventually([&] {
            return m_server->events().count(QStringLiteral("BAD_REQUEST")) == refusals;
        })) << m_server->events().toStdString();
    }
    // None of them reached a tunnel or ended the session.
    EXPECT_FALSE(m_server->events().contains(QStringLiteral("TUNNEL_UP")));
    EXPECT_FALSE(m_server->events().contains(QStringLiteral("LOGOUT")));

    SCOPED_TRACE("lenient");
    // Switched on after the loop, because the strict cases above need the server's default
    // behaviour.
    ASSERT_TRUE(m_server->writeControl(QStringLiteral("lenient\n")));
    auto client = connectClient();
    // Picked by position: index 4 is the fifth entry, "other user agent". Inserting a case before
    // it means changing this index as well.
    ASSERT_TRUE(client->write(cases[4].request)); // the other user agent
    const auto reply = client->readThrough("\r\n\r\n", 5s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->startsWith("HTTP/1.0 200 OK\r\n"));
    // Leniency lets the request through but still records that it departed from the expected form.
    EXPECT_TRUE(m_server->waitForEvent(QStringLiteral("NONSTANDARD request=login")));
}

TEST_F(OstrelleTestServerTest, ConnectRefusalsNeverSayConnectionEstablished) {
    startServer({QStringLiteral("--accept-token"), QString::fromLatin1(kFixedToken)});
    const struct {
        const char* name;
        QString control;
        // The first case fails by its token. The other two send the accepted token, so their
        // outcome comes from the control text.
        QByteArray token;
        // Compared as a prefix. In the connect-plain-200 case it includes the blank line, so that
        // reply must consist of the status line with no headers at all.
        QByteArray statusLine;
        QString event;
    } cases[] = {
        {"unknown token",
         {},
         "bogus",
         "HTTP/1.1 401 Unauthorized\r\n",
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
        // The whole phrase is tested, not the number: the plain 200 reply passes here because it
        // says "OK" instead.
        EXPECT_FALSE(reply->contains("200 Connection Established"));
        EXPECT_TRUE(m_server->waitForEvent(test.event)) << m_server->events().toStdString();
    }
    EXPECT_FALSE(m_server->events().contains(QStringLiteral("TUNNEL_UP")));
}

TEST_F(OstrelleTestServerTest, CertificatesAreTheOnesTheTestPasses) {
    startServer();
    auto trusted = connectClient();
    EXPECT_EQ(trusted->verifyResult(), X509_V_OK);
    trusted.reset();
    // The first server is gone before the second starts, so the next client can't reach the one
    // with the other certificate.
    m_server.reset();

    startServer({}, true);
    auto untrusted = connectClient();
    // OpenSSL gives this result when the peer's own certificate, at depth zero of the chain, is
    // self-signed and not among the trusted ones.
    EXPECT_EQ(untrusted->verifyResult(), X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
    // The handshake itself goes through: judging the chain is the client's business.
    EXPECT_TRUE(untrusted->write(loginRequest(kUser, kPassword)));
    const auto header = untrusted->readThrough("\r\n\r\n", 5s);
    ASSERT_TRUE(header.has_value());
    EXPECT_TRUE(tokenIn(*header).has_value());
}

TEST_F(OstrelleTestServerTest, ClientCertificateIsAskedForWhenConfigured) {
    startServer({QStringLiteral("--client-ca"), m_certificates->caCertificate(),
                 QStringLiteral("--require-client-cert")});
    // Built by hand because this client has to present a certificate and key in its handshake,
    // unlike the one from connectClient below.
    TlsTestClient withIdentity;
    ASSERT_TRUE(
        withIdentity.connect(m_rig->clientNamespace(), TestNamespacePair::serverAddress(), 443));
    ASSERT_TRUE(withIdentity.handshake(m_certificates->caCertificate(),
                                       m_certificates->clientCertificate(),
                                       m_certificates->clientKey()));
    ASSERT_TRUE(withIdentity.write(loginRequest(kUser, kPassword)));
    EXPECT_TRUE(withIdentity.readThrough("\r\n\r\n", 5s).has_value());
    EXPECT_TRUE(m_server->waitForEvent(QStringLiteral("client_cert=/CN=pathmoor-test-client")));

    auto without = connectClient();
    // The result of the write is left open. Under TLS 1.3 a client can finish its side of the
    // handshake before the server has rejected the missing certificate, so the write may still
    // succeed. The absent reply and the TLS_FAILED line are what count.
    without->write(loginRequest(kUser, kPassword));
    EXPECT_FALSE(without->readThrough("\r\n\r\n", 5s).has_value());
    EXPECT_TRUE(m_server->waitForEvent(QStringLiteral("TLS_FAILED")));
}

} // namespace
