/*
 * Holds one unix-domain stream connection that a reader, a writer and a closing thread can share.
 * I/O borrows the descriptor through `Use`, backed by `enterUse` and `leaveUse` under
 * `m_stateLock`, so a close during a wait does not pull the number away from its user. Reads up to
 * a terminator and sends with a time limit run in the loops of QFStreamLoops, which call back
 * through `LoopStream` to `waitFor`, `readData` and `sendOnce`. Text and raw sends narrow down
 * through `sendWithinLimit` to `sendData`, which makes the system call. `connect` must succeed
 * before data can flow.
 */
#include "framework/net/sockets/QFBSDSocket.h"

#include "framework/core/QFBuffer.h"
#include "framework/core/QFError.h"
#include "framework/core/QFFileDescriptor.h"
#include "framework/core/QFLog.h"
#include "framework/net/sockets/QFSocketCalls.h"
#include "framework/net/sockets/QFStreamLoops.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace {

const QString kSubsystem = QStringLiteral("net");

void logWriteError(int error) {
    QFLog::error(kSubsystem,
                 QStringLiteral("Socket write error: %1").arg(QFError::errnoText(error)));
}

} // namespace

QFBSDSocket::QFBSDSocket(const QString& path) : m_path(path) {}

QFBSDSocket::~QFBSDSocket() {
    close();
}

std::shared_ptr<QFBSDSocket> QFBSDSocket::socketWithSocketPath(const QString& path) {
    return std::make_shared<QFBSDSocket>(path);
}

// The open flag is tested under the lock that `close` takes, so no close can slip in between the
// test and the claim. Without `requireOpen` the claim does not depend on the flag, and the caller
// must cope with an invalid descriptor.
int QFBSDSocket::enterUse(bool requireOpen) {
    std::scoped_lock lock(m_stateLock);
    return m_socket.enter(!requireOpen || m_open);
}

// Takes `m_stateLock` itself, and the mutex is not recursive, so a `Use` must not end while its
// thread holds that lock.
void QFBSDSocket::leaveUse() {
    std::scoped_lock lock(m_stateLock);
    m_socket.leave();
}

bool QFBSDSocket::connect() {
    if (isOpen()) {
        close(); // a second connect must not leak the first descriptor
    }
    const QByteArray path = m_path.toUtf8();
    sockaddr_un address = {};
    // A zero byte inside the path would cut it short for the kernel and connect to another name.
    // The length limit leaves room for the final zero, which the zeroed address already supplies.
    if (path.isEmpty() || path.size() > kMaxPathLength || path.contains('\0')) {
        return false;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
    // The local owner closes the descriptor on every early return below; only `release` hands it
    // to the socket.
    QFFileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.isValid()) {
        return false;
    }
    // A non-blocking unix-domain connect either completes or fails at once (EAGAIN only when the
    // listener's backlog is full, which is a failed try like any other).
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return false;
    }
    std::scoped_lock lock(m_stateLock);
    if (!m_socket.canAdopt()) {
        return false; // another thread still holds the old descriptor
    }
    // Descriptor and flags change under one lock, so other threads see either the old state or the
    // complete new one. The non-blocking flag matches SOCK_NONBLOCK above.
    m_socket.adopt(fd.release());
    m_open = true;
    m_nonBlocking = true;
    return true;
}

bool QFBSDSocket::isOpen() const {
    std::scoped_lock lock(m_stateLock);
    return m_open;
}

void QFBSDSocket::close() {
    std::scoped_lock lock(m_stateLock);
    // Makes repeated calls harmless, including the one from the destructor after an explicit
    // close.
    if (!m_open) {
        return;
    }
    m_open = false;
    m_socket.close();
}

QString QFBSDSocket::remotePath() const {
    return m_path;
}

int QFBSDSocket::fileDescriptor() const {
    std::scoped_lock lock(m_stateLock);
    return m_socket.get();
}

bool QFBSDSocket::setBlocking(bool blocking) {
    {
        // The inner block ends the `Use` before the lock below is taken; otherwise `leaveUse`
        // would wait for a mutex its own thread holds. The remembered flag changes only after the
        // descriptor's flags did.
        Use use(*this, false);
        if (!QFSocketCalls::setBlocking(use.get(), blocking)) {
            return false;
        }
    }
    std::scoped_lock lock(m_stateLock);
    m_nonBlocking = !blocking;
    return true;
}

bool QFBSDSocket::nonBlocking() const {
    std::scoped_lock lock(m_stateLock);
    return m_nonBlocking;
}

void QFBSDSocket::setSendTimeout(int seconds) {
    std::scoped_lock lock(m_stateLock);
    // Zero and negative values become 1. A send copies the limit when it starts, so a change
    // applies from the next send on.
    m_sendTimeout = std::max(1, seconds);
}

int QFBSDSocket::waitFor(short events, int seconds) {
    // The claim lasts for the whole wait, which keeps the descriptor number from being reused by
    // another file while poll watches it.
    Use use(*this, true);
    return QFSocketCalls::waitFor(use.get(), events, seconds);
}

qint64 QFBSDSocket::readData(quint32 count, char* toArray) {
    return QFSocketCalls::receiveOnce<Use>(*this, toArray, count, kSubsystem);
}

qint64 QFBSDSocket::readData(quint32 count, QFBuffer& toBuffer) {
    // Goes through the array overload, so both forms share one set of result rules.
    return QFSocketCalls::receiveInto(toBuffer, count, kSubsystem,
                                      [this](char* into, quint32 n) { return readData(n, into); });
}

// ---- the shared loops -----------------------------------------------------------------------

/// The socket as the shared read and send loops see it; a descriptor to pass rides on the first
/// write that takes bytes.
class QFBSDSocket::LoopStream final : public QFStreamLoops::Stream {
public:
    explicit LoopStream(QFBSDSocket& socket, int fileDescriptor = -1)
        : m_socket(socket), m_fileDescriptor(fileDescriptor) {}
    int waitReadable(int seconds) override { return m_socket.waitFor(POLLIN, seconds); }
    qint64 readInto(quint32 count, QFBuffer& buffer) override {
        return m_socket.readData(count, buffer);
    }
    qint64 write(const char* bytes, qint64 length) override {
        const qint64 sent = m_socket.sendOnce(bytes, length, m_fileDescriptor);
        // The descriptor is dropped only once bytes were taken. If tries for 10 bytes take 0, 4
        // and 6, the first two offer the descriptor and the third does not, so the peer gets one
        // copy.
        if (sent > 0) {
            m_fileDescriptor = -1;
        }
        return sent;
    }
    int waitWritable(int seconds) override { return m_socket.waitFor(POLLOUT, seconds); }

private:
    QFBSDSocket& m_socket;
    int m_fileDescriptor;
};

qint64 QFBSDSocket::sendData(const void* bytes, qint64 length, int fileDescriptor) {
    Use use(*this, false);
    // Nothing has set errno at this point, and `sendOnce` reads it after a -1.
    if (use.get() < 0) {
        errno = EBADF;
        return -1;
    }
    iovec block = {const_cast<void*>(bytes), static_cast<size_t>(length)};
    msghdr message = {};
    message.msg_iov = &block;
    message.msg_iovlen = 1;
    // CMSG_SPACE counts the trailing padding and sizes the buffer, while CMSG_LEN below leaves it
    // out. The alignment is needed because the bytes are accessed as a cmsghdr.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (fileDescriptor > 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &fileDescriptor, sizeof(int));
    }
    // MSG_DONTWAIT keeps this one try from blocking even after `setBlocking(true)`; waiting is
    // left to the loops, which can then keep their time limit.
    return ::sendmsg(use.get(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
}

qint64 QFBSDSocket::sendOnce(const char* bytes, qint64 length, int fileDescriptor) {
    const qint64 sent = sendData(bytes, length, fileDescriptor);
    return QFSocketCalls::sendResult(sent, errno, kSubsystem);
}

std::unique_ptr<QFBuffer> QFBSDSocket::readDataTerminatedBy(const void* terminator,
                                                            int terminalLength, int timeout) {
    // Only an early exit: a close after this point shows up in the loop, whose waits require the
    // socket to be open.
    if (!isOpen()) {
        return nullptr;
    }
    LoopStream stream(*this);
    return QFStreamLoops::readTerminatedBy(stream, terminator, terminalLength,
                                           QFStreamLoops::Limit::idle(timeout));
}

std::unique_ptr<QFBuffer> QFBSDSocket::readDataTerminatedByString(const QString& terminator,
                                                                  int timeout) {
    if (!isOpen()) {
        return nullptr;
    }
    LoopStream stream(*this);
    return QFStreamLoops::readTerminatedByString(stream, terminator,
                                                 QFStreamLoops::Limit::idle(timeout));
}

QString QFBSDSocket::readLineWithTimeout(int timeout) {
    return readStringTerminatedBy(QStringLiteral("\n"), timeout);
}

QString QFBSDSocket::readStringTerminatedBy(const QString& terminator, int timeout) {
    std::unique_ptr<QFBuffer> buffer = readDataTerminatedByString(terminator, timeout);
    return buffer ? buffer->readString() : QString();
}

bool QFBSDSocket::sendString(const QString& text) {
    return sendString(text, -1);
}

bool QFBSDSocket::sendString(const QString& text, int fileDescriptor) {
    const QByteArray bytes = text.toUtf8();
    // Without a byte to carry it, a descriptor given with an empty text is not passed.
    if (bytes.isEmpty()) {
        return true;
    }
    // Compares UTF-8 bytes, not characters: "é" is one character but two bytes.
    return sendRawData(bytes.constData(), static_cast<int>(bytes.size()), true, fileDescriptor) ==
           bytes.size();
}

qint64 QFBSDSocket::sendRawData(const void* bytes, int length, bool waitForAll,
                                int fileDescriptor) {
    if (bytes == nullptr || length <= 0) {
        return 0;
    }
    const qint64 sent = sendWithinLimit(bytes, length, waitForAll, fileDescriptor);
    // Hides a partial count from callers who asked for everything: 60 of 100 bytes gives -1 here,
    // while `sendWithinLimit` still reports 60.
    return sent >= 0 && waitForAll && sent < length ? -1 : sent;
}

qint64 QFBSDSocket::sendWithinLimit(const void* bytes, qint64 length, bool waitForAll,
                                    int fileDescriptor) {
    if (bytes == nullptr || length <= 0) {
        return 0;
    }
    int limit = kDefaultSendTimeout;
    {
        // The limit is copied and the lock released before the loop, because each wait and send in
        // it takes the same lock.
        std::scoped_lock lock(m_stateLock);
        limit = m_sendTimeout;
    }
    LoopStream stream(*this, fileDescriptor);
    const qint64 sent = QFStreamLoops::sendBytes(stream, bytes, length, waitForAll,
                                                 QFStreamLoops::Limit::total(limit));
    if (sent >= 0 && waitForAll && sent < length) {
        // The peer stopped reading: give up rather than wait for ever or spin.
        logWriteError(ETIMEDOUT);
    }
    return sent;
}

qint64 QFBSDSocket::sendBuffer(QFBuffer& buffer, bool waitForAll) {
    const QByteArray copy = buffer.rawData();
    if (copy.isEmpty()) {
        return 0;
    }
    const qint64 sent = sendWithinLimit(copy.constData(), copy.size(), waitForAll, -1);
    if (sent > 0) {
        // This needs the true count, hence the call to `sendWithinLimit` and not `sendRawData`. If
        // 60 of 100 bytes went out, 40 remain for a later call, though the result is -1 when all
        // were asked for.
        buffer.removeData(sent); // what went out is gone from the buffer, even on a late failure
    }
    return sent >= 0 && waitForAll && sent < copy.size() ? -1 : sent;
}
