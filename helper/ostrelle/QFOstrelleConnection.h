/** @brief The vendor SSL VPN engine: login, tunnel request, configuration, interface, routes and
 *  the packet pump of one connection. */
#pragma once

#include "framework/config/QFOstrelleConfiguration.h"
#include "framework/net/sockets/QFHTTPProxySocketDelegate.h"
#include "framework/net/tls/QFTCPSSLSocketDelegate.h"
#include "framework/vpn/QFOstrelleTunnelConfiguration.h"
#include "helper/connections/QFHelperConnections.h"
#include "helper/connections/QFVPNConnection.h"
#include "helper/ostrelle/QFOstrellePacketPump.h"
#include "helper/ostrelle/QFOstrelleRoutes.h"
#include "helper/ostrelle/QFOstrelleTiming.h"
#include "helper/ostrelle/QFOstrelleWebSession.h"

#include <QString>
#include <QVariantMap>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

class QFLinkWatch;
class QFTCPSSLSocket;
class QFTCPSocket;

/// One session per object, made with std::make_shared and started with `connect`:
///
///   state 1 → resolve the server (IPv4, once) → "auth_token" from the application, or
///   "auth_token_login" and a form login → TLS to the web port → CONNECT with the token →
///   configuration document → utun interface, host and tunnel routes (each with its blackhole
///   twin) → state 0 → packet pump → state 3 → the tunnel's DNS withdrawn (the delegate's
///   `tunnelEnding`) → routes and interface removed → logout when the engine logged in →
///   state 2 → twins and the server's host route removed.
///
/// The exchanges with the server's web port (connection, TLS start, login, logout) are made by
/// a QFOstrelleWebSession; this class runs the stages in order, asks the application, and keeps
/// the tunnel.
///
/// The delegate hears every state, every log line (level 3 lines are the engine control lines
/// the application applies) and every request; each request blocks the session until the
/// owner answers it by reference through `sendString` or `sendUsername`, or until `disconnect`.
///
/// Thread contract: `disconnect`, `sendString`, `sendUsername`, `suspend` and `resume` may be
/// called from any thread at any time; everything else runs on the session thread.
class QFOstrelleConnection : public QFVPNConnection,
                             public QFTCPSSLSocketDelegate,
                             public QFHTTPProxySocketDelegate,
                             private QFOstrelleWebSession::Owner {
public:
    static constexpr qint64 kMTU = 1380;
    using Timing = QFOstrelleTiming;

    /// What the connection list makes its connections with: this engine with the given limits
    /// (the production ones by default).
    static QFHelperConnections::Factory factory(QFOstrelleTiming timing = {});

    explicit QFOstrelleConnection(std::unique_ptr<QFOstrelleConfiguration> configuration,
                                  Timing timing = {});
    ~QFOstrelleConnection() override;

    /// Reports state 3, wakes a waiting request and ends the exchange or the pump in progress;
    /// the session then tears down and reports state 2.
    void disconnect() override;
    /// An answer to "auth_token_login" (or, through a proxy, "http_proxy").
    void sendUsername(const QString& username, const QString& password,
                      const QString& reference) override;
    /// An answer to "auth_token", "server_cert_verify" or "client_identity".
    void sendString(const QString& string, const QString& reference) override;
    /// Takes the tunnel's routes away while the pump keeps running; ignored unless the tunnel is
    /// up and not suspended.
    void suspend() override;
    /// Puts them back; ignored unless suspended.
    void resume() override;

    // QFTCPSSLSocketDelegate: called on the session thread during a handshake (also the web
    // session's log).
    bool verifySSLServerCertificate(const std::shared_ptr<QFCertificate>& chain) override;
    std::shared_ptr<QFIdentity> clientSSLIdentityNeeded() override;
    void appendToLog(qint64 level, const QString& text) override;
    // QFHTTPProxySocketDelegate: called on the session thread while the proxy is connected.
    std::optional<QVariantMap> needUsernamePassword(const QString& proxyKind,
                                                    QFHTTPProxySocket* socket) override;

    // For tests and the owner's diagnostics.
    QString interfaceName() const;
    QList<QFOstrelleRoutes::Entry> recordedRoutes() const { return m_routes.entries(); }
    bool isSuspended() const { return m_routes.isSuspended(); }
    QFOstrellePacketPump::Counters lastPumpCounters() const;

protected:
    void connectionProcessing() override;

private:
    using Credentials = std::pair<QString, QString>;

    // Session stages.
    /// Steps up to the tunnel's configuration; false when the session already ended.
    bool negotiate();
    void runTunnel();
    /// The error line for a tunnel that ended by failing: its framing lost or its TLS broken;
    /// and, unless the application ended it, whose end it was.
    void reportTunnelEnd(QFOstrellePacketPump::EndReason reason, qint64 lostFramingLength);
    /// Tells the application why the session ends, as the control line "EndReason, <word>":
    /// "proxy", "server", "network" (lost during the session) or "unreachable" (before it).
    void reportEnd(const QString& word);
    /// The error line naming what broke the tunnel's TLS stream, when something did.
    void logStreamFailure();
    /// The error line of a tunnel whose interface someone else took down, renamed or removed, or
    /// whose address or routes someone took away.
    void reportLinkLost(QFLinkWatch& linkWatch);
    /// Writes the message, logs out when asked and the engine logged in, reports state 2.
    void fail(const QString& message, bool withLogout, qint64 level = kLogError);

    /// Resolves the server (or its proxy) once and gives the web session its endpoint.
    bool resolveServer();
    bool obtainToken();
    std::optional<QString> getXMLConfiguration();
    bool logout();

    // QFOstrelleWebSession::Owner
    std::shared_ptr<QFTCPSSLSocketDelegate> tlsDelegate() override;
    std::shared_ptr<QFHTTPProxySocketDelegate> proxyDelegate() override;

    // Requests to the application. Each clears the previous answer first; nothing when the wait
    // ended because the connection is going down.
    std::optional<QString> askString(const QString& reference, const QString& data);
    std::optional<Credentials> askUsernamePassword(const QString& reference);

    std::shared_ptr<QFOstrelleConnection> self();

    const QFOstrelleConfiguration& m_configuration;
    const Timing m_timing;

    QFOstrelleWebSession m_web;
    /// Set by the session before it asks anything; read by the answer operations on any thread.
    std::atomic<bool> m_useProxy{false};

    // Session thread only.
    qint64 m_serverTunnelPort = 0;
    std::shared_ptr<QFTCPSocket> m_tcpSocket;
    std::shared_ptr<QFTCPSSLSocket> m_sslSocket;
    QString m_authenticationToken;
    bool m_logOffSession = false;
    QFOstrelleTunnelConfiguration m_tunnel;
    /// The chain accepted and the identity given earlier in this session: used only by the
    /// logout, when its handshake's request goes unanswered because the connection is going
    /// down, so that the logout still reaches the server the application judged.
    QString m_acceptedChainPEM;
    QString m_givenIdentityPEM;
    bool m_loggingOut = false;

    QFOstrelleRoutes m_routes;

    mutable std::mutex m_answerLock; ///< guards the answer fields below
    std::optional<QString> m_stringReply;
    std::optional<QString> m_username;
    std::optional<QString> m_password;
    std::optional<QString> m_proxyUsername;
    std::optional<QString> m_proxyPassword;

    mutable std::mutex m_pumpLock;          ///< guards m_pump, m_interfaceName, m_counters
    QFOstrellePacketPump* m_pump = nullptr; ///< owned by runTunnel's frame while it runs
    QString m_interfaceName;
    QFOstrellePacketPump::Counters m_counters;
};
