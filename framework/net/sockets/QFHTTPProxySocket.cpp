/*
 * Opens a tunnel by connecting to the proxy over plain TCP, sending a CONNECT request and turning
 * the reply's status into a proxy state. That state is shared by the steps and works both ways:
 * the request builder reads it to decide whether credentials go along, then overwrites it with the
 * outcome, which the connect call reads next. The destination must therefore be stored and the
 * state reset before the first request. One 407 asking for Basic leads to a second connection and
 * request; any other outcome but 200 closes the socket and records a failure.
 */
#include "framework/net/sockets/QFHTTPProxySocket.h"

#include "framework/core/QFBuffer.h"
#include "framework/core/QFLog.h"
#include "framework/core/addresses/QFHost.h"
#include "framework/core/codecs/QFBase64.h"
#include "framework/net/sockets/QFHTTPProxySocketDelegate.h"

#include <QRegularExpression>

namespace {

const QString kSubsystem = QStringLiteral("net");

void logLine(const QString& text) {
    QFLog::notice(kSubsystem, text);
}

// Statuses 403, 405, 502 and 503, an unknown status and an unreadable reply all end as `kFailed`
// and share the default text; only the log tells them apart.
QString refusalText(int proxyState) {
    switch (proxyState) {
    case QFHTTPProxySocket::kAuthenticationFailed:
        return QStringLiteral("the proxy rejected the credentials");
    case QFHTTPProxySocket::kDigestRequested:
        return QStringLiteral("the proxy asks for Digest authentication, which is not supported");
    case QFHTTPProxySocket::kBasicRequested:
        return QStringLiteral("the proxy asks for credentials and none were given");
    default:
        return QStringLiteral("the proxy refused the request or gave no valid reply");
    }
}

} // namespace

QFHTTPProxySocket::QFHTTPProxySocket(const QFIPAddress& proxyIPAddress, qint64 proxyPort)
    : m_proxyIPAddress(proxyIPAddress), m_proxyPort(proxyPort) {}

std::shared_ptr<QFHTTPProxySocket> QFHTTPProxySocket::socketWithProxyIPAddress(
    const QFIPAddress& proxyIPAddress, qint64 proxyPort,
    const std::shared_ptr<QFHTTPProxySocketDelegate>& delegate) {
    auto socket = std::make_shared<QFHTTPProxySocket>(proxyIPAddress, proxyPort);
    socket->setDelegate(delegate);
    return socket;
}

std::shared_ptr<QFHTTPProxySocket>
QFHTTPProxySocket::socketWithProxyHost(QFHost& proxyHost, qint64 proxyPort,
                                       const std::shared_ptr<QFHTTPProxySocketDelegate>& delegate) {
    // The lookup happens once, before the socket exists, so the retry with credentials in
    // `connectToHost` goes to the same proxy address as the first attempt.
    const std::optional<QFIPAddress> address = proxyHost.address();
    if (!address) {
        return nullptr;
    }
    return socketWithProxyIPAddress(*address, proxyPort, delegate);
}

bool QFHTTPProxySocket::connectToProxy(int timeout) {
    if (!QFTCPSocket::connectToHost(m_proxyIPAddress.address(), static_cast<int>(m_proxyPort),
                                    timeout)) {
        logLine(QStringLiteral("Could not establish a connection with the proxy server"));
        return false;
    }
    return true;
}

bool QFHTTPProxySocket::connectToHost(const QString& host, int port, int timeout) {
    // The host goes into the request line and a header: a space or a line break in it would
    // change the request's meaning.
    static const QRegularExpression kSpaceOrControl(QStringLiteral("[\\s\\x00-\\x1f\\x7f]"),
                                                    QRegularExpression::UseUnicodePropertiesOption);
    if (host.isEmpty() || host.contains(kSpaceOrControl)) {
        logLine(QStringLiteral("The destination host name is empty or holds spaces or control "
                               "characters; not asking the proxy"));
        return false;
    }
    // `sendHTTPConnect` takes no arguments and reads the destination from these members, for the
    // first request and for the retry alike.
    m_serverAddress = host;
    m_serverPort = port;
    // Without this reset, a socket used before could still be in `kBasicRequested`; its first
    // request would then carry the old credentials, and a 407 would count as their rejection.
    m_proxyState = kNothingSent;
    if (!connectToProxy(timeout)) {
        return false;
    }
    sendHTTPConnect();
    // Digest is not supported: asking the user for credentials could not help.
    if (m_proxyState == kBasicRequested) {
        // The proxy may close after its 407; the credentials go on a fresh connection, and
        // connecting again closes the first one.
        const auto delegate = m_delegate.lock();
        if (!connectToProxy(timeout)) {
            close();
            return false;
        }
        // The strong pointer taken above keeps the delegate alive through the call below even if
        // its owner lets go meanwhile. With no delegate the state is still `kBasicRequested`, so
        // the recorded failure says that credentials were asked for and none were given.
        if (!delegate) {
            close();
            refuseTunnel(host, port);
            return false;
        }
        const std::optional<QVariantMap> answer =
            delegate->needUsernamePassword(QStringLiteral("http"), this);
        const QString username =
            answer ? answer->value(QStringLiteral("username")).toString() : QString();
        const QString password =
            answer ? answer->value(QStringLiteral("password")).toString() : QString();
        // A missing key and a null string both count as no answer. An empty string that is not
        // null passes, so a user with a blank password can still log in.
        if (!answer || !answer->contains(QStringLiteral("username")) ||
            !answer->contains(QStringLiteral("password")) || username.isNull() ||
            password.isNull()) {
            logLine(QStringLiteral(
                "The proxy server required authentication but no username/password provided."));
            close();
            refuseTunnel(host, port);
            return false;
        }
        m_username = username;
        m_password = password;
        // The state is still `kBasicRequested` here. That makes this request carry the credentials
        // just stored, and makes another 407 final.
        sendHTTPConnect();
    }
    // Serves both paths, the single exchange and the retry. `kBasicRequested` cannot arrive here
    // from the retry, because a second 407 becomes `kAuthenticationFailed`; Digest and every other
    // refusal end here.
    if (m_proxyState != kConnected) {
        close(); // nothing of a refused tunnel stays open
        refuseTunnel(host, port);
        return false;
    }
    return true;
}

// Takes the reason from `m_proxyState`, so it must run while that still holds the outcome.
// Rejected credentials for port 443 of host vpn give code 5 and "CONNECT vpn:443 through the HTTP
// proxy: the proxy rejected the credentials".
void QFHTTPProxySocket::refuseTunnel(const QString& host, int port) {
    setConnectFailure(QFError{QStringLiteral("proxy"), m_proxyState,
                              QStringLiteral("CONNECT %1:%2 through the HTTP proxy: %3")
                                  .arg(host)
                                  .arg(port)
                                  .arg(refusalText(m_proxyState))});
}

// Every path out assigns `m_proxyState`, the value the next call starts from. On entry only
// `kBasicRequested` matters: it adds the credentials and changes the meaning of a 407.
int QFHTTPProxySocket::sendHTTPConnect() {
    // The last two placeholders stand for whole header lines that bring their own line break, or
    // for nothing. Either way the closing line break forms the blank line that ends the request.
    const QString request =
        QStringLiteral("CONNECT %1:%2 HTTP/1.0\r\nUser-Agent: %3\r\nHost: %4\r\n"
                       "Connection: Keep-Alive\r\nCache-Control: no-cache\r\n%5%6\r\n")
            // One step: a "%2" in a host name must stay text, never be filled in by a later arg.
            .arg(m_serverAddress, QString::number(m_serverPort), m_userAgent, m_serverAddress,
                 m_proxyState == kBasicRequested ? constructBasicAuthHeader() : QString(),
                 constructDigestAuthHeader());
    if (!sendString(request)) {
        logLine(QStringLiteral("HTTP proxy connection was terminated"));
        return m_proxyState = kFailed;
    }
    const std::optional<QVariantMap> reply = readHTTPReply();
    if (!reply) {
        logLine(QStringLiteral("The HTTP proxy server returned an invalid reply"));
        return m_proxyState = kFailed;
    }
    const QString status = reply->value(QStringLiteral("status")).toString();
    if (status == QStringLiteral("200")) {
        logLine(QStringLiteral("HTTP proxy connection established"));
        return m_proxyState = kConnected;
    }
    if (status == QStringLiteral("403")) {
        logLine(QStringLiteral(
            "HTTP Proxy returned the status 403 Forbidden. The proxy server is likely blocking the "
            "port number or server address you are trying to connect to."));
        return m_proxyState = kFailed;
    }
    if (status == QStringLiteral("405")) {
        logLine(QStringLiteral("HTTP Proxy returned the status 405 Method Not Allowed. The proxy "
                               "server disallowed the use of the CONNECT method."));
        return m_proxyState = kFailed;
    }
    if (status == QStringLiteral("407")) {
        // Tested before the challenge is parsed: this request already carried credentials, so a
        // new challenge means they were refused. It also limits a connect to two exchanges,
        // however often the proxy answers 407.
        if (m_proxyState == kBasicRequested) {
            logLine(QStringLiteral("The HTTP Proxy rejected the login credentials."));
            return m_proxyState = kAuthenticationFailed;
        }
        const std::optional<QVariantMap> challenge =
            parseAuthenticateHeader(reply->value(QStringLiteral("proxy-authenticate")).toString());
        if (!challenge) {
            logLine(QStringLiteral("The HTTP Proxy requested authentication, however the "
                                   "proxy-authenticate header was invalid"));
            return m_proxyState = kFailed;
        }
        // Kept before the scheme is looked at, so `authenticationParams` also shows the parameters
        // of a Digest or unsupported challenge.
        m_authenticationParams = challenge->value(QStringLiteral("params")).toMap();
        const QString scheme = challenge->value(QStringLiteral("type")).toString();
        // `parseAuthenticateHeader` has lower-cased the scheme, so "Basic" and "BASIC" match too.
        if (scheme == QStringLiteral("basic")) {
            logLine(QStringLiteral("The HTTP Proxy requested Basic authentication."));
            return m_proxyState = kBasicRequested;
        }
        if (scheme == QStringLiteral("digest")) {
            logLine(QStringLiteral("The HTTP Proxy requested Digest authentication."));
            return m_proxyState = kDigestRequested;
        }
        logLine(QStringLiteral(
                    "The HTTP Proxy server requires an unsupported authentication type of \"%1\".")
                    .arg(scheme));
        return m_proxyState = kAuthenticationFailed;
    }
    if (status == QStringLiteral("502")) {
        logLine(QStringLiteral("HTTP Proxy returned the status 502 Bad Gateway. The proxy server "
                               "received an invalid response from the VPN server."));
        return m_proxyState = kFailed;
    }
    if (status == QStringLiteral("503")) {
        logLine(QStringLiteral("HTTP Proxy returned the status 503 Service Unavailable. The proxy "
                               "server is currently unavailable. Please try again soon."));
        return m_proxyState = kFailed;
    }
    logLine(QStringLiteral("The HTTP proxy server returned an unknown status: %1.").arg(status));
    return m_proxyState = kFailed;
}

std::optional<QVariantMap> QFHTTPProxySocket::readHTTPReply() {
    // The blank line ends an HTTP header block. Getting no buffer and getting a header that does
    // not parse are treated alike: the caller receives nothing and sets `kFailed`.
    std::unique_ptr<QFBuffer> buffer =
        readDataTerminatedByString(QStringLiteral("\r\n\r\n"), m_replyTimeout);
    std::optional<QVariantMap> reply;
    if (buffer) {
        reply = parseHTTPReply(buffer->readString());
    }
    if (!reply) {
        logLine(QStringLiteral("HTTP proxy reply was invalid"));
    }
    return reply;
}

// For example, a first line "HTTP/1.1 407 Denied" followed by "Proxy-Authenticate: Basic" gives
// "status" = "407" and "proxy-authenticate" = "Basic".
std::optional<QVariantMap> QFHTTPProxySocket::parseHTTPReply(const QString& text) {
    static const QRegularExpression lineBreak(QStringLiteral("[\\r\\n]"));
    static const QRegularExpression whiteSpace(QStringLiteral("\\s+"));
    if (text.isNull()) {
        return std::nullopt;
    }
    // Splits at each CR and each LF, so a CRLF leaves an empty piece between two lines; having no
    // colon, it is skipped below. A text without any line break yields one piece and is refused.
    const QStringList pieces = text.split(lineBreak);
    if (pieces.size() < 2) {
        return std::nullopt;
    }
    // The status is the second word, so "HTTP/1.1 200 OK" gives "200". It stays text and is not
    // checked to be a number; an odd value ends in the unknown-status branch of `sendHTTPConnect`.
    const QStringList statusLine = pieces.first().trimmed().split(whiteSpace, Qt::SkipEmptyParts);
    if (statusLine.size() < 2) {
        return std::nullopt;
    }
    QVariantMap headers;
    headers.insert(QStringLiteral("status"), statusLine.at(1));
    for (qsizetype i = 1; i < pieces.size(); ++i) {
        const QString piece = pieces.at(i).trimmed();
        // Only the first colon separates name from value, so a value such as "10:30:00" stays
        // whole.
        const qsizetype colon = piece.indexOf(QLatin1Char(':'));
        if (colon < 0) {
            continue;
        }
        // HTTP header names ignore case, and `sendHTTPConnect` looks up "proxy-authenticate" in
        // lower case.
        headers.insert(piece.left(colon).toLower(), piece.mid(colon + 1).trimmed());
    }
    return headers;
}

std::optional<QVariantMap> QFHTTPProxySocket::parseAuthenticateHeader(const QString& value) {
    if (value.isEmpty()) {
        return std::nullopt;
    }
    // Matches the leading word: `Basic realm="Office Net"` gives type "basic" and params {"realm":
    // "Office Net"}. A value that starts with another character gives an empty type, which
    // `sendHTTPConnect` reports as unsupported.
    static const QRegularExpression scheme(QStringLiteral("(\\w*)"),
                                           QRegularExpression::UseUnicodePropertiesOption);
    static const QRegularExpression parameter(QStringLiteral("(\\w*?)=\"([\\w\\s]*?)\""),
                                              QRegularExpression::UseUnicodePropertiesOption);
    QVariantMap parameters;
    QRegularExpressionMatchIterator matches = parameter.globalMatch(value);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        parameters.insert(match.captured(1).toLower(), match.captured(2));
    }
    return QVariantMap{{QStringLiteral("type"), scheme.match(value).captured(1).toLower()},
                       {QStringLiteral("params"), parameters}};
}

QString QFHTTPProxySocket::constructBasicAuthHeader() const {
    // Null means never given, while empty is a valid value. The empty result drops the header line
    // from the request without disturbing its layout.
    if (m_username.isNull() || m_password.isNull()) {
        return QStringLiteral("");
    }
    // User "joe" with password "pw" becomes "joe:pw", sent as "am9lOnB3". The encoded text has to
    // stay on one line, since a break inside it would end the header early.
    const QByteArray credentials = (m_username + QLatin1Char(':') + m_password).toUtf8();
    return QStringLiteral("Proxy-Authorization: Basic %1\r\n")
        .arg(QFBase64::base64EncodedStringWithSeparateLines(credentials, false));
}
