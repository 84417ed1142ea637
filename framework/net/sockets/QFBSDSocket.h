/** @brief A client of a unix-domain stream socket named by a path, with descriptor passing. */
#pragma once

#include "framework/net/sockets/QFDeferredClose.h"
#include "framework/net/sockets/QFSocket.h"
#include "framework/net/sockets/QFSocketDescriptor.h"

#include <QString>

#include <memory>
#include <mutex>

class QFBuffer;

/// Connects to a socket path, reads up to a terminator byte by byte (so nothing after it leaves
/// the kernel), writes with or without waiting for the whole block, and can pass one open
/// descriptor to the peer beside a block of bytes (SCM_RIGHTS). The descriptor is non-blocking
/// once connected; waits use `poll`, so descriptor numbers are not limited to FD_SETSIZE.
///
/// Writes never spin on a full peer: a write that waits for all its bytes waits for room at most
/// the send limit (`setSendTimeout`), then fails. Writes use MSG_NOSIGNAL, so a closed peer gives
/// an error, never SIGPIPE.
///
/// Thread contract: one thread reads and one (other) thread writes at a time; `close` may come
/// from any thread: it shuts the connection down so that a reader blocked in a wait wakes and
/// fails, and the descriptor is closed by whichever thread stops using it last.
class QFBSDSocket : public QFSocket {
public:
    /// The longest path, in UTF-8 bytes, that fits the unix-domain address with its zero.
    static constexpr int kMaxPathLength = 103;
    static constexpr int kDefaultSendTimeout = 30;

    explicit QFBSDSocket(const QString& path);
    ~QFBSDSocket() override;
    QFBSDSocket(const QFBSDSocket&) = delete;
    QFBSDSocket& operator=(const QFBSDSocket&) = delete;

    static std::shared_ptr<QFBSDSocket> socketWithSocketPath(const QString& path);

    /// A new non-blocking socket connected to the path; false (and no descriptor kept) when the
    /// path is too long, missing or refuses. An open socket is closed first.
    bool connect();
    bool isOpen() const override;
    void close() override;
    QString remotePath() const;
    int fileDescriptor() const;
    /// True when the descriptor's flags were read and written; the value is then remembered.
    bool setBlocking(bool blocking);
    bool nonBlocking() const;
    /// The longest wait for room while sending everything (whole seconds, at least 1).
    void setSendTimeout(int seconds);

    // Reading: a read needs the socket open; the end of stream closes it.
    /// One read that does not wait: the bytes read; 0 when none are ready (or a signal came);
    /// -1 when not open, at the end of stream or on error.
    qint64 readData(quint32 count, char* toArray);
    /// As above, appended to the buffer; -1 when the buffer has less room than `count`.
    qint64 readData(quint32 count, QFBuffer& toBuffer);
    /// Everything through the terminator, terminator included; null on failure. `timeout`
    /// seconds apply afresh to every byte; 0 or less waits without limit. A signal during a
    /// wait does not lose what was read.
    std::unique_ptr<QFBuffer> readDataTerminatedBy(const void* terminator, int terminalLength,
                                                   int timeout);
    std::unique_ptr<QFBuffer> readDataTerminatedByString(const QString& terminator, int timeout);
    /// The text through the next line feed, line feed included; null on failure (also when the
    /// bytes are not UTF-8: callers that must survive that read the bytes instead).
    QString readLineWithTimeout(int timeout);
    QString readStringTerminatedBy(const QString& terminator, int timeout);

    // Writing: attempted in any state; a descriptor of 0 or less is not passed.
    /// True when every UTF-8 byte of the text went out (an empty text: true, nothing sent).
    bool sendString(const QString& text);
    bool sendString(const QString& text, int fileDescriptor);
    /// Bytes sent, 0 for absent bytes, -1 on error or when `waitForAll` could not send all
    /// within the send limit. The descriptor travels with the first part only, so the peer
    /// receives exactly one copy.
    qint64 sendRawData(const void* bytes, int length, bool waitForAll, int fileDescriptor = -1);
    /// One message with the bytes and the descriptor's control message: the send's result.
    qint64 sendData(const void* bytes, qint64 length, int fileDescriptor);
    /// What was sent is removed from the buffer; -1 on error.
    qint64 sendBuffer(QFBuffer& buffer, bool waitForAll = false);

private:
    friend QFDeferredCloseUse<QFBSDSocket, int, -1>;
    using Use = QFDeferredCloseUse<QFBSDSocket, int, -1>;
    int enterUse(bool requireOpen);
    void leaveUse();
    class LoopStream;
    /// One non-blocking send (with the descriptor when it is above 0): the bytes taken, 0 while
    /// the peer's buffer is full, -1 on error.
    qint64 sendOnce(const char* bytes, qint64 length, int fileDescriptor);
    int waitFor(short events, int seconds);
    /// The bytes sent before the send limit passed (all of them when in time), -1 on error.
    qint64 sendWithinLimit(const void* bytes, qint64 length, bool waitForAll, int fileDescriptor);

    const QString m_path;
    mutable std::mutex m_stateLock; // guards every field below
    QFSocketDescriptor m_socket;
    bool m_open = false;
    bool m_nonBlocking = false;
    int m_sendTimeout = kDefaultSendTimeout;
};
