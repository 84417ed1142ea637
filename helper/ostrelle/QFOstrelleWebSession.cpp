#include "helper/ostrelle/QFOstrelleWebSession.h"

#include "framework/net/QFHTTPProxySocket.h"
#include "framework/net/QFTCPSSLSocket.h"
#include "framework/net/QFTCPSocket.h"
#include "framework/vpn/QFOstrelleRequests.h"
#include "helper/connections/QFVPNConnection.h"

namespace {

const QString kHeaderEnd = QStringLiteral("\r\n\r\n");
constexpr qint64 kLogInformation = QFVPNConnection::kLogInformation;
constexpr qint64 kLogError = QFVPNConnection::kLogError;
constexpr qint64 kLogControlLine = QFVPNConnection::kLogControlLine;

} // namespace

QFOstrelleWebSession::QFOstrelleWebSession(Owner& owner, QFOstrelleTiming timing)
    : m_owner(owner), m_timing(timing) {}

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

void QFOstrelleWebSession::cancel() {
    QList<std::shared_ptr<QFSocket>> live;
    {
        std::scoped_lock lock(m_connectionsLock);
        m_cancelled = true;
        live = m_liveConnections;
    }
    for (const std::shared_ptr<QFSocket>& socket : live) {
        socket->close();
    }
}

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
    const int timeout = QFOstrelleTiming::wholeSeconds(forSession ? m_timing.connect
                                                                  : m_timing.logoutConnect);
    const int port = static_cast<int>(m_endpoint.serverPort);
    bool connected = false;
    if (socket && (!forSession || track(socket))) {
        // Straight to the address resolved at the start; through a proxy, the proxy's own
        // CONNECT names the configured host.
        connected = m_endpoint.useProxy
            ? socket->connectToHost(m_endpoint.serverAddress, port, timeout)
            : socket->connectTo(m_endpoint.externalIPAddress, port, timeout);
        if (connected && forSession && cancelled()) {
            socket->close();
            connected = false;
        }
    }
    if (!connected) {
        m_owner.appendToLog(kLogError, QStringLiteral("Connection timed out. Remote server did "
                                                      "not respond."));
        return nullptr;
    }
    return socket;
}

std::shared_ptr<QFTCPSSLSocket>
QFOstrelleWebSession::startTLS(const std::shared_ptr<QFTCPSocket>& transport) {
    std::shared_ptr<QFTCPSSLSocket> socket = QFTCPSSLSocket::socketWithTCPSocket(transport);
    if (!socket) {
        return nullptr;
    }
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
    if (!socket || !socket->isOpen()
        || !socket->sendString(QFOstrelleRequests::loginRequest(username, password))) {
        m_owner.appendToLog(kLogError, QStringLiteral("Sending login details to the remote "
                                                      "authentication server failed"));
        transport->close();
        return std::nullopt;
    }
    m_owner.appendToLog(kLogInformation, QStringLiteral("Waiting for reply from remote "
                                                        "authentication server"));
    const QString reply = readReplyAndClose(*socket, m_timing.loginReply);
    if (reply.isNull()) {
        return std::nullopt;
    }
    const std::optional<QString> token = QFOstrelleRequests::tokenFromLoginReply(reply);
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
    return !readReplyAndClose(*socket, m_timing.logoutReply).isNull();
}

QString QFOstrelleWebSession::readReplyAndClose(QFTCPSSLSocket& socket,
                                                std::chrono::seconds limit) {
    const QString reply =
        socket.readStringTerminatedBy(kHeaderEnd, QFOstrelleTiming::wholeSeconds(limit));
    socket.close();
    if (reply.isNull()) {
        m_owner.appendToLog(kLogError,
                            QStringLiteral("No reply from remote authentication server"));
    }
    return reply;
}
