/** @brief An IPv4 TCP client socket with whole-second time limits. */
#pragma once

#include "framework/core/QFError.h"
#include "framework/core/addresses/QFIPAddress.h"
#include "framework/net/sockets/QFDeferredClose.h"
#include "framework/net/sockets/QFSocket.h"
#include "framework/net/sockets/QFSocketDescriptor.h"
#include "framework/net/sockets/QFStreamLoops.h"

#include <QString>

#include <sys/socket.h>

#include <memory>
#include <mutex>
#include <optional>
#include <thread>

class QFBuffer;
class QFTCPSocketServerDelegate;

/// Connects with a bounded wait, reads up to a terminator byte by byte (so nothing after the
/// terminator leaves the kernel), reads until the peer closes, and writes with or without waiting
/// for the whole block. The descriptor stays non-blocking once connected.
///
/// Thread contract: one thread uses a socket at a time, except `close`, which any thread may call
/// to end the connection: it shuts the connection down so that a reader blocked in a wait wakes
/// and fails, and the descriptor itself is closed by whichever thread stops using it last — a
/// descriptor number is never used after it was closed.
class QFTCPSocket : public QFSocket,
                    public QFTCPSocketClientProtocol,
                    public QFHTTPSocketClientProtocol {
public:
    enum class SocketState { NotConnected, Open, Closed };

    static constexpr int kDefaultConnectTimeout = 30;
    static constexpr int kDefaultSendTimeout = 300;

    /// Not connected.
    QFTCPSocket();
    /// Wraps an already connected descriptor (owned from now on): open, no host name.
    QFTCPSocket(int existingSocket, int port);
    ~QFTCPSocket() override;
    QFTCPSocket(const QFTCPSocket&) = delete;
    QFTCPSocket& operator=(const QFTCPSocket&) = delete;

    static std::shared_ptr<QFTCPSocket> socket();
    static std::shared_ptr<QFTCPSocket> socketWithExistingSocket(int existingSocket, int port);

    // Connecting and closing. Connecting an open socket closes the old connection first.
    bool connectToHost(const QString& host, int port) {
        return connectToHost(host, port, kDefaultConnectTimeout);
    }
    /// Resolves an IPv4 address for `host` and connects within `timeout` seconds (0: only a
    /// connection that completes at once).
    virtual bool connectToHost(const QString& host, int port, int timeout);
    /// IPv4 only; the stored host name is left as it was.
    bool connectTo(const QFIPAddress& address, int port, int withTimeout);
    /// Why the last connect failed, naming the operation: a "posix" error with the cause the
    /// kernel gave (ECONNREFUSED, EHOSTUNREACH, ...), ETIMEDOUT when the limit ran out,
    /// ECANCELED when `close` aborted it; a "resolve" error for a name without an IPv4 address;
    /// a subclass's own domain for its own exchange. Nothing after a connect that succeeded.
    QFStatus connectFailure() const;
    bool isOpen() const override;
    void close() override;
    QString remoteHost() const;
    int remotePort() const;
    int fileDescriptor() const override;
    bool setBlocking(bool blocking) override;
    void setNoDelay();
    int socketReadSelectWithTimeout(int seconds) override;
    int socketWriteSelectWithTimeout(int seconds) override;
    SocketState socketState() const;

    // Reading.
    qint64 rawReadToData(void* data, quint64 length) override;
    /// Bytes read; 0 when none are ready; -1 on end of stream (the socket is then closed) or error.
    qint64 readData(quint32 count, char* toArray) override;
    /// As above, the bytes appended to `buffer` (dropped, with a log line, when it lacks room).
    qint64 readData(quint32 count, QFBuffer& toBuffer);
    std::unique_ptr<QFBuffer> readDataTerminatedBy(const void* terminator, int terminalLength,
                                                   int timeout);
    std::unique_ptr<QFBuffer> readDataTerminatedByString(const QString& terminator, int timeout);
    QString readLineWithTimeout(int timeout);
    QString readStringTerminatedBy(const QString& terminator, int timeout) override;
    /// `timeout` is an idle limit: each wait for more bytes gets it afresh.
    std::unique_ptr<QFBuffer> readDataUntilCloseWithTimeout(int timeout, qint64 maxLength) override;

    // Writing.
    qint64 rawWriteData(const void* data, quint64 length) override;
    qint64 sendRawData(const void* bytes, int length, bool waitForAll, int timeout);
    qint64 sendRawData(const void* bytes, int length, bool waitForAll) override {
        return sendRawData(bytes, length, waitForAll, kDefaultSendTimeout);
    }
    bool sendString(const QString& text, int timeout) override;
    bool sendString(const QString& text) { return sendString(text, kDefaultSendTimeout); }
    /// What was sent is removed from the buffer; -1 on error.
    qint64 sendBuffer(QFBuffer& buffer, bool waitForAll);
    qint64 sendBuffer(QFBuffer& buffer) { return sendBuffer(buffer, false); }

    // Server half (QFTCPSocketServer.cpp): listen, and hand each accepted connection to a
    // delegate.
    /// A non-blocking IPv4 listener on the address (any when null) and port, backlog 5; the
    /// port stored is the one bound (so 0 picks a free port). False on failure.
    bool listenOnAddress(const QFIPAddress* address, qint64 port);
    /// Listens and accepts until `shutdownServer`, on a new thread (joined when this object
    /// goes away) or, when `newThread` is false, on the calling thread.
    void serveOnAddress(const std::optional<QFIPAddress>& address, qint64 port,
                        const std::shared_ptr<QFTCPSocketServerDelegate>& delegate,
                        bool newThread = true);
    /// Once only: ends the serve loop, which then closes the listener.
    void shutdownServer();

protected:
    /// For a subclass whose connect goes on with an exchange of its own.
    void setConnectFailure(QFStatus failure);

private:
    friend QFDeferredCloseUse<QFTCPSocket, int, -1>;
    /// One operation's use of the descriptor: `close` from another thread leaves the actual
    /// close to the last such use. With `requireOpen`, a socket already closed gives none.
    using Use = QFDeferredCloseUse<QFTCPSocket, int, -1>;
    int enterUse(bool requireOpen);
    void leaveUse();
    friend class QFSocketLoopStream<QFTCPSocket>;
    using LoopStream = QFSocketLoopStream<QFTCPSocket>;
    /// One non-blocking send: the bytes taken, 0 while the kernel's buffer is full, -1 on error.
    qint64 sendOnce(const char* bytes, qint64 length);
    /// A read's limit: for the whole read, or without limit below 1 second.
    static QFStreamLoops::Limit readLimit(int timeout);

    void internalServe(const std::optional<QFIPAddress>& address, qint64 port,
                       const std::weak_ptr<QFTCPSocketServerDelegate>& delegate);

    bool connectAddress(const sockaddr* address, socklen_t length, int timeout, const QString& host,
                        int port, bool setHost);
    int waitFor(short events, int seconds);

    mutable std::mutex m_stateLock; // guards every field below
    QFSocketDescriptor m_socket;
    int m_port = 0;
    QString m_host;
    SocketState m_socketState = SocketState::NotConnected;
    int m_connecting = -1; ///< descriptor of a connect in progress, for close to abort
    bool m_connectAborted = false;
    QFStatus m_connectFailure;
    int m_wakePipe[2] = {-1, -1}; ///< wakes the serve loop; written by shutdownServer
    bool m_shutdown = false;
    std::thread m_serveThread;
};
