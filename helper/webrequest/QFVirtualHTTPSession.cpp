/** @brief One HTTP/1.0 GET over the user-space TCP/IP stack, plain or TLS, following redirects. */
#include "helper/webrequest/QFVirtualHTTPSession.h"

#include "framework/core/QFBuffer.h"
#include "framework/net/QFCertificate.h"
#include "framework/net/tls/QFTCPSSLSocket.h"
#include "framework/platform/process/QFPlatform.h"
#include "helper/webrequest/virtualnet/QFVirtualHost.h"
#include "helper/webrequest/virtualnet/QFVirtualTCPSocket.h"

#include <QDateTime>

#include <cmath>

namespace {

// A reply's head is read a line at a time; a server that never ends it is cut off here.
constexpr int kMaximumHeaderLines = 200;

// Seconds with a millisecond fraction, so that limits given in whole seconds can be added
// directly.
double now() {
    return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

/// Closes the connection when the request ends, however it ends.
class ConnectionCloser {
public:
    explicit ConnectionCloser(std::shared_ptr<QFHTTPSocketClientProtocol> connection)
        : m_connection(std::move(connection)) {}
    ~ConnectionCloser() {
        if (m_connection) {
            m_connection->close();
        }
    }
    ConnectionCloser(const ConnectionCloser&) = delete;
    ConnectionCloser& operator=(const ConnectionCloser&) = delete;
    // Changes which object gets closed at the end without closing the former one, because the TLS
    // socket works on top of the TCP socket it replaces here.
    void replace(std::shared_ptr<QFHTTPSocketClientProtocol> connection) {
        m_connection = std::move(connection);
    }

private:
    std::shared_ptr<QFHTTPSocketClientProtocol> m_connection;
};

} // namespace

QFVirtualHTTPSession::QFVirtualHTTPSession(QUrl url)
    : m_url(std::move(url)), m_trustStore(QStringLiteral(PATHMOOR_WEB_REQUEST_TRUST_STORE)) {}

std::shared_ptr<QFVirtualHTTPSession> QFVirtualHTTPSession::httpSessionWithURL(const QUrl& url) {
    // Shared ownership is required for https: the request calls shared_from_this to become the TLS
    // delegate, which throws for a session not held by a shared_ptr.
    return std::make_shared<QFVirtualHTTPSession>(url);
}

QString QFVirtualHTTPSession::userAgent() {
    // The child has no bundle to name it: the program and version tokens are the fallbacks.
    const QString name = QStringLiteral("Tolvane");
    const QString version = QStringLiteral("0");
    return QStringLiteral("%1/%2 %3/%4 %5/%6 (%7)")
        .arg(name, version, QStringLiteral("TolvaneNetwork"), version, QFPlatform::platformName(),
             QFPlatform::platformVersion(), QFPlatform::systemArchitecture());
}

bool QFVirtualHTTPSession::hostIsUnderSuffix(const QString& host, const QString& suffix) {
    // The comparison is plain text, so the suffix's leading dot is what keeps it to whole labels:
    // with ".example.com", "a.example.com" passes and "myexample.com" does not.
    return host.size() > suffix.size() && host.endsWith(suffix, Qt::CaseInsensitive);
}

QString QFVirtualHTTPSession::requestText() {
    QString path = m_url.path(QUrl::FullyEncoded);
    if (path.isEmpty()) {
        path = QStringLiteral("/");
    }
    const QString query = m_url.query(QUrl::FullyEncoded);
    if (!query.isEmpty()) {
        path += QStringLiteral("?%1").arg(query);
    }
    if (!m_headers.contains(QStringLiteral("User-Agent"))) {
        m_headers.insert(QStringLiteral("User-Agent"), userAgent());
    }
    // Set afresh each time, unlike the two defaults around it, which yield to the caller's values:
    // the headers outlive a redirect, and the next hop may have another host.
    m_headers.insert(QStringLiteral("Host"), m_url.host(QUrl::FullyEncoded));
    if (!m_headers.contains(QStringLiteral("Cache-Control"))) {
        m_headers.insert(QStringLiteral("Cache-Control"), QStringLiteral("no-cache"));
    }
    QString lines;
    for (auto header = m_headers.cbegin(); header != m_headers.cend(); ++header) {
        lines += QStringLiteral("%1: %2\r\n").arg(header.key(), header.value());
    }
    // Both values go in through one arg call, so a percent escape in the path such as "%20" is not
    // taken for a place marker. Every header line brings its own line end, which makes the last
    // one here the empty line that closes the head.
    return QStringLiteral("GET %1 HTTP/1.0\r\n%2\r\n").arg(path, lines);
}

bool QFVirtualHTTPSession::verifySSLServerCertificate(const std::shared_ptr<QFCertificate>& chain) {
    const QString host = m_url.host();
    if (!chain || host.isEmpty()) {
        return false;
    }
    if (m_trustStore.isEmpty()) {
        // Zero is the verdict for a trusted chain, here and in the evaluation below.
        return chain->isTrustedBySystemForHostName(host) == 0;
    }
    const std::shared_ptr<QFCertificate> anchors =
        QFCertificate::certificateWithCertificateFile(m_trustStore);
    // When the store gives no anchors the chain is refused; there is no falling back to the
    // system's roots.
    return anchors &&
           chain->evaluateTrust(host, anchors->certificatesAsSecCertificateRef(), true) == 0;
}

std::optional<QFVirtualHTTPSessionResponse> QFVirtualHTTPSession::synchronousGET() {
    return synchronousGETWithTimeout(m_timeout);
}

std::optional<QFVirtualHTTPSessionResponse>
QFVirtualHTTPSession::synchronousGETWithTimeout(int seconds) {
    const QString scheme = m_url.scheme();
    const QString host = m_url.host();
    const bool secure = scheme == QStringLiteral("https");
    if ((!secure && scheme != QStringLiteral("http")) || host.isEmpty()) {
        return std::nullopt;
    }
    // Redirects come back through this method, so each hop is tested here, before its name is
    // looked up or a connection is opened.
    if (!m_allowedDomainSuffix.isEmpty() && !hostIsUnderSuffix(host, m_allowedDomainSuffix)) {
        return std::nullopt;
    }
    const int port = m_url.port(secure ? 443 : 80);
    const QString request = requestText();

    // A host that is already an IP address skips the look-up.
    std::optional<QFIPAddress> address = QFIPAddress::ipAddressWithAddress(host);
    if (!address) {
        address = QFVirtualHost(host, m_resolver).forcedLookupForIpVersion(m_ipVersion);
    }
    if (!address) {
        return std::nullopt;
    }

    const double start = now();
    const auto remaining = [start, seconds] {
        // Rounds down to whole seconds: with a limit of 10 and 3.2 seconds gone, 6 are left. Under
        // one second becomes 0, which the checks below treat as time used up.
        return static_cast<int>(std::trunc(start + seconds - now()));
    };
    const std::shared_ptr<QFVirtualTCPSocket> socket = QFVirtualTCPSocket::socket();
    if (!socket->connectTo(*address, port, seconds)) {
        return std::nullopt;
    }
    // Created right after the connection succeeds, so every later return closes it.
    ConnectionCloser closer(socket);
    std::shared_ptr<QFHTTPSocketClientProtocol> connection = socket;
    if (remaining() < 1) {
        return std::nullopt;
    }
    if (secure) {
        const std::shared_ptr<QFTCPSSLSocket> tls = QFTCPSSLSocket::socketWithTCPSocket(socket);
        if (!tls) {
            return std::nullopt;
        }
        closer.replace(tls);
        // The delegate and the server name have to be in place before the handshake, since this
        // session gives the verdict on the server's certificate.
        tls->setDelegate(shared_from_this());
        tls->setServerName(host);
        tls->performHandshakeWithTimeout(remaining());
        // The handshake's outcome is read from the socket's state: not open means it failed.
        if (!tls->isOpen()) {
            return std::nullopt;
        }
        connection = tls;
    }
    if (remaining() < 1 || !connection->sendString(request, remaining())) {
        return std::nullopt;
    }
    // The closer is still in scope during this call, so the connection stays open until the body
    // has been read.
    return readResponse(*connection, start, seconds);
}

std::optional<QFVirtualHTTPSessionResponse>
QFVirtualHTTPSession::readResponse(QFHTTPSocketClientProtocol& connection, double start,
                                   int seconds) {
    const auto remaining = [start, seconds] {
        return static_cast<int>(std::trunc(start + seconds - now()));
    };
    const QString crlf = QStringLiteral("\r\n");
    if (remaining() < 1) {
        return std::nullopt;
    }
    const QString statusLine = connection.readStringTerminatedBy(crlf, remaining());
    // A null string, as opposed to an empty one, marks a read that failed.
    if (statusLine.isNull()) {
        return std::nullopt;
    }
    // The head is read a line at a time to its empty line, so a reply without header fields
    // ends its head too.
    QString headerBlock;
    for (int lines = 0;; ++lines) {
        // Checked before each read, so at most 200 lines are read, the closing empty line among
        // them; that leaves room for 199 field lines.
        if (remaining() < 1 || lines == kMaximumHeaderLines) {
            return std::nullopt;
        }
        const QString line = connection.readStringTerminatedBy(crlf, remaining());
        if (line.isNull()) {
            return std::nullopt;
        }
        // Lines arrive with their terminator, so the empty line equals CR LF itself, and the
        // joined block keeps the line ends by which parseHeaders cuts it.
        if (line == crlf) {
            break;
        }
        headerBlock += line;
    }
    const std::optional<QFHTTPResponseHead> head =
        QFHTTPResponseHead::parseStatus(statusLine, headerBlock, m_url);
    if (!head || remaining() < 1) {
        return std::nullopt;
    }
    if (head->isRedirect()) {
        const QString location = head->headerFields.value(QStringLiteral("Location"));
        const QUrl next = m_url.resolved(QUrl(location));
        if (location.isEmpty() || !next.isValid()) {
            return std::nullopt;
        }
        // Holds the count before this hop: the first five redirects see 0 to 4 and pass, the sixth
        // sees 5 and is refused. The count is not reset between requests of one session.
        const qint64 before = m_numberOfRedirects++;
        // A page fetched over TLS never leads to one fetched in the clear.
        const bool downgrade =
            m_url.scheme() == QStringLiteral("https") && next.scheme() != QStringLiteral("https");
        if (before >= kMaximumRedirects || downgrade) {
            return std::nullopt;
        }
        // Must precede the nested request, which takes its host, request text and certificate
        // check from this member. The session keeps the new address afterwards, so a later GET
        // starts there.
        m_url = next;
        // Closed here because the closer runs only after the nested request returns, which would
        // keep every earlier hop's connection open until then.
        connection.close();
        // The next hop gets only what is left: with a limit of 120 and 30.5 seconds spent, it
        // starts with 89.
        return synchronousGETWithTimeout(remaining());
    }
    const qint64 expected = head->expectedContentLength();
    // A declared length counts only from 1 up to the download limit. With the default limit of
    // 1048576, a declared 2000000 is set aside and the limit itself is passed to the read.
    const bool useLength = expected >= 1 && expected <= m_maxDownloadSize;
    const std::unique_ptr<QFBuffer> body = connection.readDataUntilCloseWithTimeout(
        remaining(), useLength ? expected : m_maxDownloadSize);
    const QByteArray data = body ? body->rawData() : QByteArray();
    // A body that differs from a usable declared length is discarded whole: 300 bytes of a
    // declared 500 give no response. Without such a length, only an empty body fails.
    if ((useLength && data.size() != expected) || data.isEmpty()) {
        return std::nullopt;
    }
    return QFVirtualHTTPSessionResponse{*head, data};
}
