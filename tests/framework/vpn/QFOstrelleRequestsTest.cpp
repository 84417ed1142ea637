/*
 * Checks the texts exchanged with the gateway and what is read from its replies. The login reply
 * yields a token, which the tunnel, configuration and logout requests then carry. Requests are
 * compared as whole strings, since a changed header or line ending would change what is sent.
 * Replies are checked by the parts that must be present in them.
 */
#include "framework/vpn/QFOstrelleRequests.h"

#include <gtest/gtest.h>

namespace {

TEST(QFOstrelleRequestsTest, LoginRequestEncodesTheFormAndCountsEncodedBytes) {
    const QString request =
        QFOstrelleRequests::loginRequest(QStringLiteral("a&b c"), QStringLiteral("p=w%1ü"));
    // A reserved character in a name or password would otherwise split the form, so "&" becomes
    // %26 and "=" becomes %3D. The "ü" is two bytes in UTF-8 and takes six characters, %C3%BC.
    const QString body =
        QStringLiteral("username=a%26b%20c&password=p%3Dw%251%C3%BC&loginTosslvpn=true");
    // The body is appended after arg() has run, so its percent sequences are not taken for
    // placeholders. It is pure ASCII by then, so size() in characters equals the length in bytes.
    EXPECT_EQ(request, QStringLiteral("POST / HTTP/1.0\r\nUser-Agent: MacPathmoor/1.0\r\n"
                                      "Content-Type: application/x-www-form-urlencoded\r\n"
                                      "Content-Length: %1\r\n\r\n")
                               .arg(body.size()) +
                           body);
}

TEST(QFOstrelleRequestsTest, TunnelConfigurationAndLogoutRequestsAreExact) {
    // The port goes into the CONNECT target on the loopback address, while the gateway address
    // appears in the Host header. The "%1" inside the token must come through unchanged.
    EXPECT_EQ(QFOstrelleRequests::tunnelRequest(10444, QStringLiteral("198.18.7.1"),
                                                QStringLiteral("tok%1")),
              QStringLiteral("CONNECT 127.0.0.1:10444 HTTP/1.1\r\nUser-Agent: MacPathmoor/1.0\r\n"
                             "Host: 198.18.7.1\r\nContent-Length: 0\r\nConnection: Keep-Alive\r\n"
                             "Cache-Control: no-cache\r\nCookie: authtok=tok%1\r\n\r\n"));
    EXPECT_EQ(QFOstrelleRequests::configurationRequest(QStringLiteral("T")),
              QStringLiteral("GET /PathmoorInit T\r\n\r\n"));
    EXPECT_EQ(QFOstrelleRequests::configurationDoneRequest(QStringLiteral("T")),
              QStringLiteral("GET /PathmoorDone T\r\n\r\n"));
    // A token holding "%3" must not be taken for a placeholder.
    EXPECT_EQ(QFOstrelleRequests::logoutRequest(QStringLiteral("x%3y")),
              QStringLiteral("POST /setuser.cgi HTTP/1.0\r\nCookie: authtok=x%3y;\r\n"
                             "User-Agent: MacPathmoor/1.0\r\n"
                             "Content-Type: application/x-www-form-urlencoded\r\n"
                             "Content-Length: 14\r\n\r\nperform=logout"));
}

TEST(QFOstrelleRequestsTest, TokenIsTheShortestRunBeforeASemicolon) {
    struct Case {
        const char* header;
        // An empty optional means that no token may be found, which differs from finding an empty
        // one.
        std::optional<const char*> token;
    };
    const Case cases[] = {
        {"HTTP/1.0 200 OK\r\nSet-Cookie: authtok=abc123; path=/; secure\r\n\r\n", "abc123"},
        {"Set-Cookie: authtok=a;b;\r\n\r\n", "a"},
        {"Set-Cookie: authtok=abc\r\n\r\n", std::nullopt}, // no ";" after the value
        {"Set-Cookie: authtok=;x;\r\n\r\n", ";x"},         // at least one character
        {"HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n", std::nullopt},
        {"Set-Cookie: authtok=ab\r\ncd;\r\n\r\n", std::nullopt}, // "." stops at a line break
    };
    for (const Case& c : cases) {
        const std::optional<QString> token =
            QFOstrelleRequests::tokenFromLoginReply(QString::fromLatin1(c.header));
        SCOPED_TRACE(c.header);
        // Stops the test on a mismatch, because the comparison below dereferences the expected
        // token whenever one was found.
        ASSERT_EQ(token.has_value(), c.token.has_value());
        if (token) {
            EXPECT_EQ(*token, QString::fromLatin1(*c.token));
        }
    }
}

// The status code alone does not decide: "200 OK" is refused. The accepted replies differ in HTTP
// version and in the headers that follow.
TEST(QFOstrelleRequestsTest, TunnelReplyNeedsConnectionEstablishedAnywhere) {
    EXPECT_TRUE(QFOstrelleRequests::tunnelReplyAccepted(
        QStringLiteral("HTTP/1.1 200 Connection Established\r\n\r\n")));
    EXPECT_TRUE(QFOstrelleRequests::tunnelReplyAccepted(
        QStringLiteral("HTTP/1.0 200 Connection Established\r\nX: y\r\n\r\n")));
    EXPECT_FALSE(
        QFOstrelleRequests::tunnelReplyAccepted(QStringLiteral("HTTP/1.1 200 OK\r\n\r\n")));
    EXPECT_FALSE(
        QFOstrelleRequests::tunnelReplyAccepted(QStringLiteral("HTTP/1.1 403 Forbidden\r\n\r\n")));
}

// This check looks for the opening and closing configuration tags alone. A reply with both but no
// node passes here, though the tunnel configuration parser needs a node.
TEST(QFOstrelleRequestsTest, ConfigurationReplyNeedsBothMarkers) {
    EXPECT_TRUE(QFOstrelleRequests::configurationReplyHasMarkers(
        QStringLiteral("<configuration></configuration>")));
    EXPECT_FALSE(QFOstrelleRequests::configurationReplyHasMarkers(
        QStringLiteral("<config></configuration>")));
    EXPECT_FALSE(
        QFOstrelleRequests::configurationReplyHasMarkers(QStringLiteral("<configuration><node>")));
}

} // namespace
