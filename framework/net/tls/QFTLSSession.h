/** @brief An OpenSSL client session over memory BIOs, and the pump between it and a transport. */
#pragma once

#include "framework/core/QFError.h"
#include "framework/net/sockets/QFDeferredClose.h"
#include "framework/net/sockets/QFSocket.h"
#include "framework/net/tls/QFOpenSSL.h"

#include <QByteArray>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

/// Settings: client side, TLS 1.2 to TLS 1.3 at OpenSSL security level 2, the caller's verify and
/// certificate callbacks (both may pause the handshake). Records are moved to and from the
/// transport by its raw pair, so any QFTCPSocketClientProtocol carries the session.
///
/// Thread contract: one thread drives the session. `end` may be called from another thread: the
/// session is then freed by whichever thread stops using it last (see Use), so no thread ever
/// touches a freed session.
class QFTLSSession {
public:
    enum class IO { Done, WouldBlock, Closed, Failed };

    /// One operation's hold on the session; `get()` is null once the session has ended.
    using Use = QFDeferredCloseUse<QFTLSSession, SSL*, nullptr>;

    explicit QFTLSSession(std::shared_ptr<QFTCPSocketClientProtocol> transport);
    QFTLSSession(const QFTLSSession&) = delete;
    QFTLSSession& operator=(const QFTLSSession&) = delete;

    /// Creates the session; false when OpenSSL cannot. `argument` is passed to both callbacks.
    bool setUp(int (*verify)(X509_STORE_CTX*, void*), int (*certificate)(SSL*, void*),
               void* argument);

    /// Writes what the session produced to the transport without waiting.
    IO flushOutgoing();
    /// One attempt to move bytes from the transport into the session.
    IO pullIncoming();
    /// True while the session has bytes to give without the transport (decrypted, or received
    /// and not yet decrypted).
    bool holdsInput() const;
    bool hasPendingOutput() const { return !m_pendingOut.isEmpty(); }
    /// Waits for the transport: writable while output is pending, else readable; up to
    /// `milliseconds` (negative: no limit). False on a wait error.
    bool waitForTransport(int milliseconds);
    /// One TLS write: plaintext bytes taken (0 while the transport is full), or -1 on error.
    qint64 write(const char* bytes, qint64 length);
    /// One TLS read: bytes read (0 when none are ready), or -1 on error or end of stream.
    qint64 read(char* bytes, qint64 length);

    /// What broke the session, when something did: a "tls" error (a bad record, an alert from
    /// the peer, the peer's transport ending without a close notification) or a "posix" error of
    /// the transport (a reset). Nothing while it works, after the peer's close notification, and
    /// after this side ended the session or closed the transport.
    QFStatus failure() const;

    /// The protocol version the server's hello chose (an OpenSSL version constant; a TLS 1.3
    /// server's hello names TLS 1.2 here), 0 until one arrived. Handshake thread only.
    int serverHelloVersion() const { return m_serverHelloVersion; }
    /// True once the transport has given the session any byte.
    bool heardFromPeer() const { return m_heardFromPeer.load(std::memory_order_relaxed); }

    /// Ends the session once: sends the close notification when no operation is inside it and
    /// frees it, else leaves the free to the last user. The transport is left to the caller.
    void end();
    /// Not ended and the transport open.
    bool isOpen() const;
    std::shared_ptr<QFTCPSocketClientProtocol> transport() const;
    void setTransport(const std::shared_ptr<QFTCPSocketClientProtocol>& transport);

private:
    friend Use;
    SSL* enterUse();
    void leaveUse();
    /// Keeps the first failure; ignored once this side ended the session or closed the transport.
    void noteFailure(QFError failure);
    /// The transport's verdict on a failed raw read or write, errno as the transport left it.
    IO transportFailure(const char* operation);
    /// Moves what the session produced behind the output the transport has not taken yet;
    /// `chunk` is scratch space.
    void keepOutgoing(char* chunk, int chunkSize);
    /// The verdict on a raw write that took nothing (`written` 0 or -1, errno as it left it).
    IO sendRefused(qint64 written);
    /// OpenSSL's view of each protocol message: notes the version of the server's hello.
    static void messageCallback(int written, int version, int contentType, const void* bytes,
                                size_t length, SSL* ssl, void* argument);

    /// Guards m_ssl, m_incoming, m_outgoing, m_uses, m_transport, m_failure, m_endedHere.
    /// m_pendingOut and the BIOs' contents are touched only under a Use.
    mutable std::mutex m_lock;
    QFSSLCtxPtr m_context;
    QFSSLPtr m_ssl;
    BIO* m_incoming = nullptr; // owned by m_ssl
    BIO* m_outgoing = nullptr; // owned by m_ssl
    QByteArray m_pendingOut;   // ciphertext the transport has not taken yet
    QFDeferredClose m_uses;    ///< closed once the session has ended
    std::shared_ptr<QFTCPSocketClientProtocol> m_transport;
    QFStatus m_failure;
    bool m_endedHere = false;     ///< `end` ran, or the transport was closed on this side
    int m_serverHelloVersion = 0; ///< handshake thread only
    std::atomic<bool> m_heardFromPeer{false};
};
