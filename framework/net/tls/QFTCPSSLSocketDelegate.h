/** @brief What a TLS client socket asks of its owner: trust decisions and its log. */
#pragma once

#include <QString>

#include <memory>

class QFCertificate;
class QFIdentity;

/// Called on the thread that runs the handshake; the answers may take as long as the owner needs
/// (the time counts against the handshake's limit).
class QFTCPSSLSocketDelegate {
public:
    virtual ~QFTCPSSLSocketDelegate() = default;
    /// The server's chain, leaf first; true accepts the server.
    virtual bool verifySSLServerCertificate(const std::shared_ptr<QFCertificate>& chain) = 0;
    /// The client identity to present, or null.
    virtual std::shared_ptr<QFIdentity> clientSSLIdentityNeeded() = 0;
    /// One line of the connection's log; the socket writes level 0 only.
    virtual void appendToLog(qint64 level, const QString& text) = 0;
};
