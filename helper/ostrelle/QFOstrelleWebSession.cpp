/*
 * Runs the exchanges with the server's web port: a TCP connection, TLS on top of it, one request,
 * and the reply read up to the end of its header. `requestToken` and `logout` take the same path
 * through `connectToServer`, `startTLS` and `readReplyAndClose`, and differ in their purpose, time
 * limits and log lines. The endpoint has to be set before either is called. Session sockets are
 * listed under a lock with the cancelled flag, so that another thread can end a wait by closing
 * them. The outcome of a connection attempt is kept in `m_lastFailure` for the caller to ask about
 * afterwards.
 */
#include "helper/ostrelle/QFOstrelleWebSession.h"

#include "framework/net/sockets/QFHTTPProxySocket.h"
#include "framework/net/sockets/QFTCPSocket.h"
#include "framework/net/tls/QFTCPSSLSocket.h"
#include "framework/vpn/QFOstrelleRequests.h"
#include "helper/connections/QFVPNConnection.h"

#include <cerrno>
#include <utility>

namespace {

// The empty line that ends an HTTP header. Reading stops here, so what is taken from a reply has
// to stand in its header.
const QString kHeaderEnd = QStringLiteral("\r\n\r\n");
constexpr qint64 kLogInformation = QFVPNConnection::kLogInformation;
constexpr qint64 kLogError = QFVPNConnection::kLogError;
constexpr qint64 kLogControlLine = QFVPNConnection::kLogControlLine;

/// The line for a connection that could not be made, naming what happened. A time-out keeps
/// the words users know; a refusal, an unreachable network or a refusing proxy say so instead.
std::pair<qint64, QString> connectFailureLine(const QFStatus& failure, const QString& peer) {
    const QString timedOut = QStringLiteral("Connection timed out. Remote server did not respond.");
    if (failure.ok()) {
        return {kLogError, timedOut};
    }
    // Codes are compared with errno values only in the posix domain. Another domain's code could
    // equal ETIMEDOUT by chance, so such a failure is told by its own message.
    if (failure.error().domain != QStringLiteral("posix")) {
        return {kLogError,
                QStringLiteral("Connection to %1 failed: %2").arg(peer, failure.error().message)};
    }
    switch (failure.error().code) {
    case ETIMEDOUT:
        return {kLogError, timedOut};
    case ECONNREFUSED:
        return {kLogError, QStringLiteral("Connection refused by %1.").arg(peer)};
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENETDOWN:
        return {kLogError, QStringLiteral("Connection failed: %1 is unreachable (%2).")
                               .arg(peer, QFError::errnoText(failure.error().code))};
    // A cancelled attempt is an end that was asked for, so it is logged as information and not as
    // an error.
    case ECANCELED:
        return {kLogInformation, QStringLiteral("Connection attempt to %1 cancelled").arg(peer)};
    default:
        return {kLogError, QStringLiteral("Connection to %1 failed: %2")
                               .arg(peer, QFError::errnoText(failure.error().code))};
    }
}

/// What a failed connection to the web port says of the end: through a proxy every failure is the
/// proxy's (it refused the tunnel, or it could not be reached); directly, only a lost network's
/// failures name the end. Without a failure the connect timed out.
QFOstrelleWebSession::Failure failureKind(const QFStatus& failure, bool throughProxy) {
    using Failure = QFOstrelleWebSession::Failure;
    // Tested before the proxy case, so that an attempt cancelled on its way through a proxy is not
    // blamed on the proxy.
    if (failure.failed() && failure.error().domain == QStringLiteral("posix") &&
        failure.error().code == ECANCELED) {
        return Failure::None;
    }
    if (throughProxy) {
        return Failure::Proxy;
    }
    // The condition is read as (ok or network lost) ? Network : None. A direct ECONNREFUSED gives
    // None, since something answered and the network works; the same code through a proxy has
    // already given Proxy above.
    return failure.ok() || QFOstrelleWebSession::meansNetworkLost(failure) ? Failure::Network
                                                                           : Failure::None;
}

} // namespace

bool QFOstrelleWebSession::meansNetworkLost(const QFStatus& failure) {
    // A status without a failure is no lost network here; `failureKind` adds that case itself, as
    // a time-out.
    if (!failure.failed() || failure.error().domain != QStringLiteral("posix")) {
        return false;
    }
    switch (failure.error().code) {
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENETDOWN:
        return true;
    default:
        return false;
    }
}

QFOstrelleWebSession::QFOstrelleWebSession(Owner& owner, QFOstrelleTiming timing)
    : m_owner(owner), m_timing(timing) {}

// The flag is tested and the socket listed under one lock. A concurrent `cancel` therefore either
// finds the socket in the list and closes it, or has set the flag first and the socket is closed
// here; none slips between.
bool QFOstrelleWebSession::track(const std::shared_ptr<QFSocket>& socket) {
    std::scoped_lock lock(m_connectionsLock);
    if (m_cancelled) {
        socket->close();
        return false;
    }
    m_liveConnections.append(socket);
    return true;
}

bool QFOstrelleWebSession::cancelled() const {
    std::scoped_lock lock(m_connectionsLock);
    return m_cancelled;
}

// Nothing sets the flag back, so one object serves one session.
void QFOstrelleWebSession::cancel() {
    QList<std::shared_ptr<QFSocket>> live;
    {
        std::scoped_lock lock(m_connectionsLock);
        m_cancelled = true;
        // The copy lets the sockets be closed without holding the lock, and its shared pointers
        // keep them alive even if `forgetConnections` empties the list meanwhile.
        live = m_liveConnections;
    }
    for (const std::shared_ptr<QFSocket>& socket : live) {
        socket->close();
    }
}

// Only drops the references: no socket is closed, and a cancelled session stays cancelled.
void QFOstrelleWebSession::forgetConnections() {
    std::scoped_lock lock(m_connectionsLock);
    m_liveConnections.clear();
}

std::shared_ptr<QFTCPSocket> QFOstrelleWebSession::connectToServer(Purpose purpose) {
    const bool forSession = purpose == Purpose::Session;
    std::shared_ptr<QFTCPSocket> socket;
    if (m_endpoint.useProxy) {
        if (m_endpoint.proxyAddress.isEmpty() || m_endpoint.proxyPort < 1) {
            m_owner.appendToLog(kLogError, QStringLiteral("Invalid HTTP proxy server or port"));
            return nullptr;
        }
        socket = QFHTTPProxySocket::socketWithProxyIPAddress(
            m_endpoint.proxyIPAddress, m_endpoint.proxyPort, m_owner.proxyDelegate());
    } else {
        socket = QFTCPSocket::socket();
    }
    m_owner.appendToLog(
        kLogInformation,
        QStringLiteral("Attempting to establish a connection to the remote server %1:%2")
            .arg(m_endpoint.serverAddress)
            .arg(m_endpoint.serverPort));
    // With the default limits this is 30 s for a session connection and 5 s for the logout's.
    const int timeout =
        QFOstrelleTiming::wholeSeconds(forSession ? m_timing.connect : m_timing.logoutConnect);
    const int port = static_cast<int>(m_endpoint.serverPort);
    bool connected = false;
    QFStatus failure;
    // A logout skips `track`, which would refuse it once `cancel` has set the flag.
    if (socket && (!forSession || track(socket))) {
        // Straight to the address resolved at the start; through a proxy, the proxy's own
        // CONNECT names the configured host.
        connected = m_endpoint.useProxy
                        ? socket->connectToHost(m_endpoint.serverAddress, port, timeout)
                        : socket->connectTo(m_endpoint.externalIPAddress, port, timeout);
        failure = socket->connectFailure();
        // `cancel` may come just as the connect succeeds. Asking again keeps a closed connection
        // from being handed on, and ECANCELED makes the log line and `failureKind` treat it as a
        // cancellation.
        if (connected && forSession && cancelled()) {
            socket->close();
            connected = false;
            failure = QFError::fromErrno(ECANCELED, QStringLiteral("connect"));
        }
    } else if (socket) {
        // `track` refused the socket and has already closed it, so no connect was tried and the
        // reason is supplied here.
        failure = QFError::fromErrno(ECANCELED, QStringLiteral("connect"));
    }
    if (!connected) {
        // A refused or unreachable proxy is named as the proxy; its refusal of the tunnel, as
        // the proxy's answer about the server.
        const bool atProxy = m_endpoint.useProxy && failure.failed() &&
                             failure.error().domain == QStringLiteral("posix");
        // The peer is fitted into the failure's line: ECONNREFUSED through a proxy reads
        // "Connection refused by HTTP proxy host:port."
        const QString peer =
            atProxy ? QStringLiteral("HTTP proxy %1:%2")
                          .arg(m_endpoint.proxyAddress)
                          .arg(m_endpoint.proxyPort)
                    : QStringLiteral("remote server %1:%2").arg(m_endpoint.serverAddress).arg(port);
        const auto [level, line] = connectFailureLine(failure, peer);
        m_owner.appendToLog(level, line);
        m_lastFailure = failureKind(failure, m_endpoint.useProxy);
        return nullptr;
    }
    // Clears what an earlier attempt left. A later TLS or login failure does not change it, so it
    // speaks of the TCP connection alone.
    m_lastFailure = Failure::None;
    return socket;
}

std::shared_ptr<QFTCPSSLSocket>
QFOstrelleWebSession::startTLS(const std::shared_ptr<QFTCPSocket>& transport) {
    std::shared_ptr<QFTCPSSLSocket> socket = QFTCPSSLSocket::socketWithTCPSocket(transport);
    if (!socket) {
        return nullptr;
    }
    // The delegate has to be set before the handshake, which consults it about the server's chain
    // and the client identity.
    socket->setDelegate(m_owner.tlsDelegate());
    socket->performHandshake();
    return socket;
}

std::optional<QString> QFOstrelleWebSession::requestToken(const QString& username,
                                                          const QString& password) {
    m_owner.appendToLog(kLogInformation,
                        QStringLiteral("Requesting token from ") + m_endpoint.serverAddress);
    const std::shared_ptr<QFTCPSocket> transport = connectToServer(Purpose::Session);
    if (!transport) {
        return std::nullopt;
    }
    const std::shared_ptr<QFTCPSSLSocket> socket = startTLS(transport);
    // `startTLS` can return a socket whose handshake failed, so a non-null pointer alone does not
    // allow sending.
    if (!socket || !socket->isOpen()) {
        // Nothing was sent: the handshake's own line said why it ended, unless a disconnect
        // ended it.
        if (!cancelled()) {
            m_owner.appendToLog(kLogError, QStringLiteral("SSL/TLS negotiation failed with remote "
                                                          "authentication server"));
        }
        transport->close();
        return std::nullopt;
    }
    if (!socket->sendString(QFOstrelleRequests::loginRequest(username, password))) {
        m_owner.appendToLog(kLogError, QStringLiteral("Sending login details to the remote "
                                                      "authentication server failed"));
        transport->close();
        return std::nullopt;
    }
    m_owner.appendToLog(kLogInformation, QStringLiteral("Waiting for reply from remote "
                                                        "authentication server"));
    const QString reply = readReplyAndClose(*socket, m_timing.loginReply);
    // `readReplyAndClose` has already logged the missing reply and closed the socket.
    if (reply.isNull()) {
        return std::nullopt;
    }
    const std::optional<QString> token = QFOstrelleRequests::tokenFromLoginReply(reply);
    // A reply without a token counts as a rejection. Failures before this point return without the
    // control line, so a lost connection is not reported as wrong credentials.
    if (!token) {
        m_owner.appendToLog(kLogError, QStringLiteral("Login details rejected by remote "
                                                      "authentication server"));
        m_owner.appendToLog(kLogControlLine, QStringLiteral("AUTH_FAILED"));
    }
    return token;
}

bool QFOstrelleWebSession::logout(const QString& token) {
    m_owner.appendToLog(kLogInformation,
                        QStringLiteral("Logging out from ") + m_endpoint.serverAddress);
    const std::shared_ptr<QFTCPSocket> transport = connectToServer(Purpose::Logout);
    if (!transport) {
        return false;
    }
    const std::shared_ptr<QFTCPSSLSocket> socket = startTLS(transport);
    // Without a TLS socket the transport is closed directly; further down, closing goes through
    // the TLS socket.
    if (!socket) {
        m_owner.appendToLog(kLogError, QStringLiteral("SSL/TLS negotiation failed with remote "
                                                      "authentication server"));
        transport->close();
        return false;
    }
    if (!socket->isOpen() || !socket->sendString(QFOstrelleRequests::logoutRequest(token))) {
        m_owner.appendToLog(kLogError, QStringLiteral("Logging out from the remote "
                                                      "authentication server failed"));
        socket->close();
        return false;
    }
    // The reply's content is not examined: a header that arrived in time is enough, whatever its
    // status.
    return !readReplyAndClose(*socket, m_timing.logoutReply).isNull();
}

QString QFOstrelleWebSession::readReplyAndClose(QFTCPSSLSocket& socket,
                                                std::chrono::seconds limit) {
    const QString reply =
        socket.readStringTerminatedBy(kHeaderEnd, QFOstrelleTiming::wholeSeconds(limit));
    // Closed before the result is tested, so the connection ends on both outcomes and callers need
    // not close it.
    socket.close();
    if (reply.isNull()) {
        m_owner.appendToLog(kLogError,
                            QStringLiteral("No reply from remote authentication server"));
    }
    return reply;
}
