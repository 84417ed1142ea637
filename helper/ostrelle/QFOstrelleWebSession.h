/** @brief The vendor engine's HTTPS exchanges with the server's web port: the TCP connection
 *  (direct or through an HTTP proxy), the TLS start, the form login for a token and the logout. */
#pragma once

#include "framework/core/QFError.h"
#include "framework/core/addresses/QFIPAddress.h"
#include "helper/ostrelle/QFOstrelleTiming.h"

#include <QList>
#include <QString>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

class QFHTTPProxySocketDelegate;
class QFSocket;
class QFTCPSSLSocket;
class QFTCPSSLSocketDelegate;
class QFTCPSocket;

/// The split: this class speaks to the server, and the connection decides. The connection keeps
/// the order of the stages, every request to the application (credentials, the server's
/// certificate, the client identity, the proxy's credentials, through the delegates below) and
/// the tunnel with its interface, routes and pump. Here live only the exchanges themselves, each
/// one a short TCP and TLS conversation that logs what failed and answers a value or nothing. A
/// further protocol takes the same shape: its wire exchanges in a class of their own beside the
/// connection that runs its stages.
///
/// Thread contract: everything runs on the connection's session thread, except `cancel`, which
/// any thread may call.
class QFOstrelleWebSession {
public:
    /// Where the exchanges go; set once the connection has resolved the server.
    struct Endpoint {
        QString serverAddress; ///< as configured: for log lines and the proxy's CONNECT
        qint64 serverPort = 0; ///< the web port
        /// Resolved once: the server's address, or through a proxy the proxy's. Direct
        /// connections go exactly here, and the tunnel keeps it outside itself.
        QFIPAddress externalIPAddress;
        bool useProxy = false;
        QString proxyAddress;
        QFIPAddress proxyIPAddress;
        qint64 proxyPort = 0;
    };

    /// What the exchanges need of the connection that runs them.
    class Owner {
    public:
        virtual ~Owner() = default;
        virtual void appendToLog(qint64 level, const QString& text) = 0;
        /// Judges the server's chain and gives a client identity during each handshake.
        virtual std::shared_ptr<QFTCPSSLSocketDelegate> tlsDelegate() = 0;
        /// Gives a proxy that asks for them its credentials.
        virtual std::shared_ptr<QFHTTPProxySocketDelegate> proxyDelegate() = 0;
    };

    /// A session connection can be ended by `cancel`; the logout's runs after a disconnect and
    /// must not be cut short by it.
    enum class Purpose { Session, Logout };

    /// `owner` owns this object and outlives it.
    QFOstrelleWebSession(Owner& owner, QFOstrelleTiming timing);
    QFOstrelleWebSession(const QFOstrelleWebSession&) = delete;
    QFOstrelleWebSession& operator=(const QFOstrelleWebSession&) = delete;

    void setEndpoint(const Endpoint& endpoint) { m_endpoint = endpoint; }
    const Endpoint& endpoint() const { return m_endpoint; }

    /// A TCP connection to the web port within the connect limit of `purpose`; null, the reason
    /// logged, when none was made or the session was cancelled meanwhile.
    std::shared_ptr<QFTCPSocket> connectToServer(Purpose purpose);
    /// A TLS session over `transport` with the owner's delegate, handshake done (check `isOpen`:
    /// a failed handshake closes it); null when it could not be made.
    std::shared_ptr<QFTCPSSLSocket> startTLS(const std::shared_ptr<QFTCPSocket>& transport);
    /// The form login: the server's token, or nothing after logging why (a rejection also logs
    /// the "AUTH_FAILED" control line).
    std::optional<QString> requestToken(const QString& username, const QString& password);
    /// Ends the server's session of `token`; true when the server replied.
    bool logout(const QString& token);

    /// Where the last connection to the web port failed, when it did: the proxy refused or could
    /// not be reached, or the network did not reach the server. The session's end is named by it.
    enum class Failure { None, Proxy, Network };
    Failure lastFailure() const { return m_lastFailure; }
    /// A socket's failure that a lost network makes: a time-out, or a host or network that
    /// cannot be reached.
    static bool meansNetworkLost(const QFStatus& failure);

    /// Closes every session connection open now and refuses later ones.
    void cancel();
    /// Forgets the session connections once the session is over with them.
    void forgetConnections();

private:
    /// Lets `cancel` close `socket`; false, the socket closed, once the session was cancelled.
    bool track(const std::shared_ptr<QFSocket>& socket);
    bool cancelled() const;
    /// The reply's header within `limit`; null, logged, when none came. Closes the socket.
    QString readReplyAndClose(QFTCPSSLSocket& socket, std::chrono::seconds limit);

    Owner& m_owner;
    const QFOstrelleTiming m_timing;
    Endpoint m_endpoint;                   ///< session thread only
    Failure m_lastFailure = Failure::None; ///< session thread only

    mutable std::mutex m_connectionsLock; ///< guards m_liveConnections, m_cancelled
    QList<std::shared_ptr<QFSocket>> m_liveConnections;
    bool m_cancelled = false;
};
