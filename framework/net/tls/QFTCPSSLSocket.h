/** @brief A TLS client session over any connected byte stream, its trust judged by a delegate. */
#pragma once

#include "framework/net/sockets/QFSocket.h"
#include "framework/net/tls/QFOpenSSL.h"
#include "framework/net/tls/QFTLSSession.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <mutex>
#include <optional>

class QFBuffer;
class QFCertificate;
class QFIdentity;
class QFTCPSSLSocketDelegate;

/// OpenSSL runs the session over memory BIOs that this class fills from and drains into the
/// transport (`rawReadToData` / `rawWriteData`), so TLS works over a kernel socket, a proxy
/// tunnel or a user-space TCP socket alike. Protocol versions TLS 1.2 and TLS 1.3 at OpenSSL
/// security level 2. OpenSSL does not judge the server: the handshake pauses when the chain
/// arrives and asks the delegate (a chain with a weak key or signature is refused without
/// asking), and pauses when the server asks for a client certificate and asks the delegate for an
/// identity. Failures are not raised: a failed handshake closes the socket; reads and writes give
/// -1 or null.
///
/// Thread contract: one thread uses a socket at a time. `close` may be called from another thread
/// to end a session a reader is blocked in: it closes the transport (waking the reader, which then
/// fails); the TLS session itself is freed by whichever thread stops using it last.
class QFTCPSSLSocket : public QFSocket, public QFHTTPSocketClientProtocol {
public:
    static constexpr int kDefaultHandshakeTimeout = 300;
    static constexpr int kDefaultSendTimeout = 300;

    /// Keeps the transport, makes it non-blocking and sets up the session; null when that fails.
    static std::shared_ptr<QFTCPSSLSocket>
    socketWithTCPSocket(std::shared_ptr<QFTCPSocketClientProtocol> transport);
    ~QFTCPSSLSocket() override;
    QFTCPSSLSocket(const QFTCPSSLSocket&) = delete;
    QFTCPSSLSocket& operator=(const QFTCPSSLSocket&) = delete;

    /// The name the server's certificate is meant for, sent as the server name indication.
    void setServerName(const QString& hostName);
    void performHandshake() { performHandshakeWithTimeout(kDefaultHandshakeTimeout); }
    /// On failure the socket is closed: `isOpen` tells the outcome.
    void performHandshakeWithTimeout(int seconds);
    /// The server's chain, leaf first; null when not open or none was received.
    std::shared_ptr<QFCertificate> getPeerCertificates() const;

    qint64 sendRawData(const void* bytes, int length, bool waitForAll, int timeout);
    qint64 sendRawData(const void* bytes, int length, bool waitForAll) {
        return sendRawData(bytes, length, waitForAll, kDefaultSendTimeout);
    }
    qint64 sendBuffer(QFBuffer& buffer, bool waitForAll);
    qint64 sendBuffer(QFBuffer& buffer) { return sendBuffer(buffer, false); }
    bool sendString(const QString& text, int timeout) override;
    bool sendString(const QString& text) { return sendString(text, kDefaultSendTimeout); }
    /// One TLS read of at most `count` bytes appended to the buffer: the count, 0 when none are
    /// ready, -1 after a TLS error or end of stream (the socket is then closed).
    qint64 readData(quint32 count, QFBuffer& toBuffer);
    /// Reads while the session holds decrypted (or received, undecrypted) bytes and the buffer
    /// has room, without waiting on the transport; the total or -1.
    qint64 readDataWhileAvailable(quint32 maximum, QFBuffer& toBuffer);
    /// For packet pumps that keep their own memory: one TLS read of at most `length` bytes into
    /// `bytes`; the count, 0 when none are ready, -1 after a TLS error or end of stream (the
    /// socket is then closed).
    qint64 readRawData(char* bytes, qint64 length);
    /// True while the session holds bytes that a read gives without waiting on the transport.
    bool hasBufferedInput() const { return m_session->holdsInput(); }
    /// Pushes ciphertext that an earlier write left behind into the transport: 0 when none is
    /// left, 1 while some waits for the transport to take it, -1 when the transport failed.
    int flushPendingOutput();
    std::unique_ptr<QFBuffer> readDataTerminatedBy(const void* terminator, int terminalLength,
                                                   int timeout);
    std::unique_ptr<QFBuffer> readDataTerminatedByString(const QString& terminator, int timeout);
    QString readStringTerminatedBy(const QString& terminator, int timeout) override;
    /// `timeout` is a total limit; when it runs out, what was read so far is returned.
    std::unique_ptr<QFBuffer> readDataUntilCloseWithTimeout(int timeout, qint64 maxLength) override;

    bool isOpen() const override;
    /// What broke the session (a bad record, the peer's alert, a reset, the stream cut off
    /// without a close notification); nothing after a clean end on either side.
    QFStatus failure() const { return m_session->failure(); }
    /// Idempotent: ends the session (close notification when this thread is its only user),
    /// removes a client key that the handshake put into the key registry, closes the transport.
    void close() override;
    int fileDescriptor() const;
    QString cipher() const;
    QString sslProtcol() const;
    QString cipherSummary() const;
    static QString sslProtocolToString(int protocol);
    static QString cipherToString(quint16 cipher);

    std::shared_ptr<QFTCPSSLSocketDelegate> delegate() const;
    void setDelegate(const std::shared_ptr<QFTCPSSLSocketDelegate>& delegate);
    std::shared_ptr<QFTCPSocketClientProtocol> tcpSocket() const;
    void setTcpSocket(const std::shared_ptr<QFTCPSocketClientProtocol>& transport);
    /// The identity the delegate supplied during the handshake, if any.
    std::shared_ptr<QFIdentity> clientIdentity() const;

    explicit QFTCPSSLSocket(std::shared_ptr<QFTCPSocketClientProtocol> transport);

private:
    class LoopStream;

    bool setUp();
    void log(const QString& text) const;
    /// The words for the failure OpenSSL's error queue holds (which it empties into the system
    /// log).
    QString describeFailure();
    bool presentClientIdentity();

    static int verifyCallback(X509_STORE_CTX* store, void* argument);
    static int certificateCallback(SSL* ssl, void* argument);

    std::unique_ptr<QFTLSSession> m_session;
    std::weak_ptr<QFTCPSSLSocketDelegate> m_delegate;
    mutable std::mutex m_identityLock; // guards m_clientIdentity, m_identityRemoved
    std::shared_ptr<QFIdentity> m_clientIdentity;
    bool m_identityRemoved = false;

    // Handshake pauses, set by the OpenSSL callbacks and the handshake loop on the handshake's
    // thread.
    enum class ServerVerdict { NotAsked, Rejected, Accepted };
    enum class ClientCertificate { NotAsked, Asked, Answered }; ///< asked: the handshake pauses
    ServerVerdict m_serverVerdict = ServerVerdict::NotAsked;
    ClientCertificate m_clientCertificate = ClientCertificate::NotAsked;
};
