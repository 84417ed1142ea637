/*
 * Composes the texts for logging in, opening a tunnel, fetching its configuration and logging out,
 * and tests the replies. The token that tokenFromLoginReply extracts links the steps: the tunnel
 * and logout requests carry it in a cookie, the two configuration requests in their request line.
 * Nothing is sent or kept here, so the caller holds the token and orders the exchange.
 */
#include "framework/vpn/QFOstrelleRequests.h"

#include "framework/core/codecs/QFURLEncoding.h"

#include <QRegularExpression>

QString QFOstrelleRequests::userAgent() {
    return QStringLiteral("MacPathmoor/1.0");
}

QString QFOstrelleRequests::loginBody(const QString& username, const QString& password) {
    // Built by concatenation: the values may hold "%1"-like text that arg() would substitute.
    return QStringLiteral("username=") + QFURLEncoding::URLEncodedString(username) +
           QStringLiteral("&password=") + QFURLEncoding::URLEncodedString(password) +
           QStringLiteral("&loginTosslvpn=true");
}

QString QFOstrelleRequests::loginRequest(const QString& username, const QString& password) {
    // Built once, so that the bytes counted for Content-Length are the ones appended after the
    // blank line.
    const QString body = loginBody(username, password);
    return QStringLiteral("POST / HTTP/1.0\r\nUser-Agent: ") + userAgent() +
           QStringLiteral(
               "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: ") +
           QString::number(body.toUtf8().size()) + QStringLiteral("\r\n\r\n") + body;
}

std::optional<QString> QFOstrelleRequests::tokenFromLoginReply(const QString& header) {
    // "authtok=ab12; path=/" gives "ab12". The ";" must stand on the same line as the token, since
    // "." does not match a line break.
    static const QRegularExpression pattern(QStringLiteral("authtok=(.+?);"));
    const QRegularExpressionMatch match = pattern.match(header);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    return match.captured(1);
}

QString QFOstrelleRequests::tunnelRequest(qint64 tunnelPort, const QString& host,
                                          const QString& token) {
    return QStringLiteral("CONNECT 127.0.0.1:") + QString::number(tunnelPort) +
           QStringLiteral(" HTTP/1.1\r\nUser-Agent: ") + userAgent() +
           QStringLiteral("\r\nHost: ") + host +
           QStringLiteral("\r\nContent-Length: 0\r\nConnection: Keep-Alive\r\n"
                          "Cache-Control: no-cache\r\nCookie: authtok=") +
           token + QStringLiteral("\r\n\r\n");
}

// The match is case-sensitive and includes the reason phrase, so a plain "200 OK" does not count
// as acceptance.
bool QFOstrelleRequests::tunnelReplyAccepted(const QString& header) {
    return header.contains(QStringLiteral("200 Connection Established"));
}

QString QFOstrelleRequests::configurationRequest(const QString& token) {
    return QStringLiteral("GET /PathmoorInit ") + token + QStringLiteral("\r\n\r\n");
}

QString QFOstrelleRequests::configurationDoneRequest(const QString& token) {
    return QStringLiteral("GET /PathmoorDone ") + token + QStringLiteral("\r\n\r\n");
}

// Tests presence only; an empty element passes here and is still refused by
// QFOstrelleTunnelConfiguration::parse.
bool QFOstrelleRequests::configurationReplyHasMarkers(const QString& reply) {
    return reply.contains(QStringLiteral("<configuration>")) &&
           reply.contains(QStringLiteral("</configuration>"));
}

QString QFOstrelleRequests::logoutRequest(const QString& token) {
    // Plain ASCII, so the character count used for Content-Length, 14, is also the byte count.
    const QString body = QStringLiteral("perform=logout");
    return QStringLiteral("POST /setuser.cgi HTTP/1.0\r\nCookie: authtok=") + token +
           QStringLiteral(";\r\nUser-Agent: ") + userAgent() +
           QStringLiteral(
               "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: ") +
           QString::number(body.size()) + QStringLiteral("\r\n\r\n") + body;
}
