/** @brief One HTTP/1.0 GET over the user-space TCP/IP stack, plain or TLS, following redirects. */
#pragma once

#include "framework/net/tls/QFTCPSSLSocketDelegate.h"
#include "helper/webrequest/QFHTTPResponseHead.h"
#include "helper/webrequest/virtualnet/QFVirtualResolver.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QUrl>

#include <memory>
#include <optional>

class QFHTTPSocketClientProtocol;

/// What a GET gave: the reply's head and its body (at least one byte).
struct QFVirtualHTTPSessionResponse {
    QFHTTPResponseHead httpResponse;
    QByteArray data;
};

/// Synchronous: the caller's thread does every step. Each request and each redirect opens its
/// own connection and closes it before returning. The name look-up is not counted against the
/// time limit; every later step is, and the body read uses what is left as an idle limit.
///
/// Redirects: at most 5 in the session's lifetime. When an allowed domain suffix is set, every
/// hop's host must end with it; a hop from https to http is refused.
///
/// Thread contract: one thread; the session is also the TLS socket's delegate on that thread.
class QFVirtualHTTPSession : public QFTCPSSLSocketDelegate,
                             public std::enable_shared_from_this<QFVirtualHTTPSession> {
public:
    static constexpr int kDefaultTimeout = 120;
    static constexpr qint64 kDefaultMaxDownloadSize = 1048576;
    static constexpr qint64 kMaximumRedirects = 5;

    explicit QFVirtualHTTPSession(QUrl url);
    static std::shared_ptr<QFVirtualHTTPSession> httpSessionWithURL(const QUrl& url);

    std::optional<QFVirtualHTTPSessionResponse> synchronousGET();
    std::optional<QFVirtualHTTPSessionResponse> synchronousGETWithTimeout(int seconds);

    /// The User-Agent text: program, product and platform tokens.
    static QString userAgent();
    /// The request text for the current URL and headers (adds the default headers).
    QString requestText();

    // QFTCPSSLSocketDelegate
    /// True only when the chain is trusted for the URL's host by the trust store.
    bool verifySSLServerCertificate(const std::shared_ptr<QFCertificate>& chain) override;
    std::shared_ptr<QFIdentity> clientSSLIdentityNeeded() override { return nullptr; }
    void appendToLog(qint64, const QString&) override {}

    int timeout() const { return m_timeout; }
    void setTimeout(int seconds) { m_timeout = seconds; }
    const QUrl& url() const { return m_url; }
    QMap<QString, QString>& headers() { return m_headers; }
    qint64 maxDownloadSize() const { return m_maxDownloadSize; }
    void setMaxDownloadSize(qint64 size) { m_maxDownloadSize = size; }
    qint64 numberOfRedirects() const { return m_numberOfRedirects; }
    qint64 ipVersion() const { return m_ipVersion; }
    void setIpVersion(qint64 version) { m_ipVersion = version; }
    /// Hosts every hop must lie under (for example ".example.com"); empty allows any host.
    void setAllowedDomainSuffix(const QString& suffix) { m_allowedDomainSuffix = suffix; }
    /// A PEM file of the only trusted roots; empty means the system's.
    void setTrustStore(const QString& path) { m_trustStore = path; }
    void setResolver(QFVirtualResolver resolver) { m_resolver = std::move(resolver); }

    /// True when `host` ends with `suffix` after at least one character (".a.b" never matches
    /// "a.b" itself).
    static bool hostIsUnderSuffix(const QString& host, const QString& suffix);

private:
    std::optional<QFVirtualHTTPSessionResponse> readResponse(QFHTTPSocketClientProtocol& connection,
                                                             double start, int seconds);

    int m_timeout = kDefaultTimeout;
    QUrl m_url;
    QMap<QString, QString> m_headers;
    qint64 m_maxDownloadSize = kDefaultMaxDownloadSize;
    qint64 m_numberOfRedirects = 0;
    qint64 m_ipVersion = 0;
    QString m_allowedDomainSuffix;
    QString m_trustStore;
    QFVirtualResolver m_resolver;
};
