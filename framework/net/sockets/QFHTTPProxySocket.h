/** @brief A TCP client socket that reaches its destination through an HTTP CONNECT proxy. */
#pragma once

#include "framework/core/addresses/QFIPAddress.h"
#include "framework/net/sockets/QFTCPSocket.h"

#include <QString>
#include <QVariantMap>

#include <memory>
#include <optional>

class QFHost;
class QFHTTPProxySocketDelegate;

/// Connects to the proxy, asks it with `CONNECT` for a tunnel to the destination and, when the
/// proxy demands Basic authentication, asks the delegate once for credentials and tries once more
/// on a fresh connection. After success it is an ordinary connected QFTCPSocket carrying the
/// destination's bytes. Everything it reports goes to the system log.
///
/// Thread contract: as QFTCPSocket; the delegate is called on the connecting thread.
class QFHTTPProxySocket : public QFTCPSocket {
public:
    /// Results of the last `CONNECT` exchange.
    enum ProxyState : int {
        kNothingSent = 0,
        kConnected = 1,
        kBasicRequested = 2,
        kDigestRequested = 3, ///< not supported
        kFailed = 4,
        kAuthenticationFailed = 5,
    };

    QFHTTPProxySocket(const QFIPAddress& proxyIPAddress, qint64 proxyPort);
    static std::shared_ptr<QFHTTPProxySocket>
    socketWithProxyIPAddress(const QFIPAddress& proxyIPAddress, qint64 proxyPort,
                             const std::shared_ptr<QFHTTPProxySocketDelegate>& delegate = nullptr);
    /// The host's first address; null when it has none.
    static std::shared_ptr<QFHTTPProxySocket>
    socketWithProxyHost(QFHost& proxyHost, qint64 proxyPort,
                        const std::shared_ptr<QFHTTPProxySocketDelegate>& delegate = nullptr);

    /// True when the tunnel through the proxy is open. On failure the connection to the proxy is
    /// closed.
    bool connectToHost(const QString& host, int port, int timeout) override;
    using QFTCPSocket::connectToHost;
    /// Sends the request, reads the reply and returns (and keeps) the new state.
    int sendHTTPConnect();
    /// The reply's header dictionary ("status" and lower-case header names), or nothing.
    std::optional<QVariantMap> readHTTPReply();
    /// The header dictionary of a reply's header block, or nothing when it is invalid.
    static std::optional<QVariantMap> parseHTTPReply(const QString& text);
    /// {"type": lower-case scheme, "params": {lower-case name: value}}, or nothing for an absent
    /// or empty value.
    static std::optional<QVariantMap> parseAuthenticateHeader(const QString& value);
    QString constructBasicAuthHeader() const;
    QString constructDigestAuthHeader() const { return QStringLiteral(""); }

    int proxyState() const { return m_proxyState; }
    QString userAgent() const { return m_userAgent; }
    QVariantMap authenticationParams() const { return m_authenticationParams; }
    std::shared_ptr<QFHTTPProxySocketDelegate> delegate() const { return m_delegate.lock(); }
    void setDelegate(const std::shared_ptr<QFHTTPProxySocketDelegate>& delegate) {
        m_delegate = delegate;
    }
    /// How long the proxy has to finish its reply header (5 s; tests shorten it).
    void setReplyTimeout(int seconds) { m_replyTimeout = seconds; }

private:
    bool connectToProxy(int timeout);
    /// Records why the proxy gave no tunnel, as the connect's failure.
    void refuseTunnel(const QString& host, int port);

    QFIPAddress m_proxyIPAddress;
    qint64 m_proxyPort = 0;
    int m_proxyState = kNothingSent;
    QString m_userAgent = QStringLiteral("MacPathmoor/1.0");
    QString m_serverAddress;
    qint64 m_serverPort = 0;
    QVariantMap m_authenticationParams;
    QString m_username;
    QString m_password;
    std::weak_ptr<QFHTTPProxySocketDelegate> m_delegate;
    int m_replyTimeout = 5;
};
