/*
 * Wraps the system calls the sockets share and reduces their results to a few outcomes a read or
 * write loop can act on. The receive templates in the header make the call, save errno and pass
 * both here, since a later call could change errno. Only real failures are logged.
 */
#include "framework/net/sockets/QFSocketCalls.h"

#include "framework/core/QFBuffer.h"
#include "framework/core/QFError.h"
#include "framework/core/QFLog.h"

#include <fcntl.h>
#include <poll.h>

#include <cerrno>

bool QFSocketCalls::setBlocking(int descriptor, bool blocking) {
    if (descriptor < 0) {
        return false;
    }
    const int flags = ::fcntl(descriptor, F_GETFL);
    if (flags < 0) {
        return false;
    }
    // Changes one bit and keeps the descriptor's other status flags, because F_SETFL replaces the
    // whole set.
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return ::fcntl(descriptor, F_SETFL, wanted) == 0;
}

int QFSocketCalls::waitFor(int descriptor, short events, int seconds) {
    if (descriptor < 0) {
        errno = EBADF;
        return -1;
    }
    pollfd waiter = {descriptor, events, 0};
    // poll counts milliseconds: 5 becomes 5000, while 0 becomes -1, since a plain 0 would return
    // at once.
    return ::poll(&waiter, 1, seconds > 0 ? seconds * 1000 : -1);
}

bool QFSocketCalls::retryable(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

qint64 QFSocketCalls::receiveResult(qint64 received, int error, bool& peerClosed,
                                    const QString& subsystem) {
    // Set on every path, so the caller never reads a stale flag. An orderly close returns -1
    // unlogged.
    peerClosed = received == 0;
    if (received > 0) {
        return received;
    }
    if (peerClosed) {
        return -1;
    }
    // A signal is no failure: the caller waits and reads again, keeping what it has.
    if (retryable(error)) {
        return 0;
    }
    QFLog::error(subsystem, QStringLiteral("Socket read error: %1").arg(QFError::errnoText(error)));
    return -1;
}

qint64 QFSocketCalls::sendResult(qint64 sent, int error, const QString& subsystem) {
    if (sent >= 0) {
        return sent;
    }
    if (retryable(error)) {
        return 0;
    }
    QFLog::error(subsystem,
                 QStringLiteral("Socket write error: %1").arg(QFError::errnoText(error)));
    return -1;
}

bool QFSocketCalls::hasRoom(const QFBuffer& buffer, quint32 count, const QString& subsystem) {
    if (buffer.availableLength() >= count) {
        return true;
    }
    QFLog::error(subsystem,
                 QStringLiteral("Error: Insufficient available space in buffer for socket read"));
    return false;
}

bool QFSocketCalls::append(QFBuffer& buffer, const char* bytes, qint64 count) {
    return buffer.writeRawData(bytes, count);
}
