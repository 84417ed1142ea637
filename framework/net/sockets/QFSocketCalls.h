/** @brief How the sockets read one non-blocking call's result, written once. */
#pragma once

#include <QString>

#include <sys/socket.h>

#include <cerrno>
#include <vector>

class QFBuffer;

/// Class operations only. Every socket of the framework (kernel, unix-domain and the helper's
/// virtual TCP) reports a call the same way: the bytes moved; 0 when the call would have waited
/// or a signal came, so the caller waits and tries again keeping what it has; -1 once the stream
/// ended or failed, a failure logged under the socket's subsystem.
class QFSocketCalls {
public:
    QFSocketCalls() = delete;

    /// True for the errors after which the same call may simply be made again later.
    static bool retryable(int error);
    /// A receive's `received` and its `error` (errno right after it). `peerClosed` becomes true
    /// at the end of stream, which the caller answers by closing the socket.
    static qint64 receiveResult(qint64 received, int error, bool& peerClosed,
                                const QString& subsystem);
    /// A send's `sent` and its `error`.
    static qint64 sendResult(qint64 sent, int error, const QString& subsystem);
    /// Sets or clears O_NONBLOCK on a descriptor (-1 for none: false).
    static bool setBlocking(int descriptor, bool blocking);
    /// Waits for `events` on a descriptor, `seconds` at most (0 or less: without limit); poll's
    /// result, -1 with EBADF for no descriptor.
    static int waitFor(int descriptor, short events, int seconds);
    /// One receive of at most `count` bytes on `socket`'s descriptor, held for the call through
    /// `Use` (the socket's QFDeferredCloseUse, which fails once the socket is closed). The end of
    /// stream closes the socket.
    template <typename Use, typename Socket>
    static qint64 receiveOnce(Socket& socket, char* into, quint32 count, const QString& subsystem) {
        if (count == 0) {
            return 0; // a receive of nothing would look like the peer's end of stream
        }
        qint64 received = 0;
        int error = 0;
        {
            Use use(socket, true);
            if (use.get() < 0) {
                return -1;
            }
            received = ::recv(use.get(), into, count, MSG_DONTWAIT);
            error = errno;
        }
        bool peerClosed = false;
        const qint64 result = receiveResult(received, error, peerClosed, subsystem);
        if (peerClosed) {
            socket.close();
        }
        return result;
    }
    /// Receives at most `count` bytes through `receive(char*, count)` (a socket's own one-call
    /// read) and appends them to `buffer`. -1, before anything is read, when the buffer has no
    /// room for `count` bytes: received bytes are never dropped on the way.
    template <typename Receive>
    static qint64 receiveInto(QFBuffer& buffer, quint32 count, const QString& subsystem,
                              Receive receive) {
        if (!hasRoom(buffer, count, subsystem)) {
            return -1;
        }
        std::vector<char> scratch(count);
        const qint64 received = receive(scratch.data(), count);
        if (received > 0 && !append(buffer, scratch.data(), received)) {
            return -1;
        }
        return received;
    }

private:
    static bool hasRoom(const QFBuffer& buffer, quint32 count, const QString& subsystem);
    /// False (logged by the buffer) when another producer took the room meanwhile.
    static bool append(QFBuffer& buffer, const char* bytes, qint64 count);
};
