/*
 * Connects to and writes on unix-domain stream sockets, retrying calls that a signal interrupts
 * and turning other failures into errors that carry errno.
 */
#include "framework/ipc/QFIPCStream.h"

#include "framework/platform/process/QFStartGroup.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

QFResult<QFFileDescriptor> QFIPCStream::connectToPath(const QString& path) {
    const QByteArray encoded = path.toLocal8Bit();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave one byte for its terminating zero, which the zeroed address supplies:
    // with a 108-byte sun_path, 107 encoded bytes pass and 108 are refused. An empty path is
    // refused with the same error.
    if (encoded.isEmpty() || encoded.size() >= static_cast<qsizetype>(sizeof(address.sun_path))) {
        return QFError{QStringLiteral("posix"), ENAMETOOLONG,
                       QStringLiteral("connect ") + path + QStringLiteral(": invalid socket path")};
    }
    std::memcpy(address.sun_path, encoded.constData(), static_cast<size_t>(encoded.size()));
    QFFileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.isValid()) {
        return QFError::fromErrno(errno, QStringLiteral("socket"));
    }
    // A set-group-ID start's group goes with the connection: the helper admits only clients whose
    // credentials at connect() carry it.
    int result = 0;
    do {
        result = QFStartGroup::connectCarryingGroup(
            socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        return QFError::fromErrno(errno, QStringLiteral("connect ") + path);
    }
    return socket;
}

QFStatus QFIPCStream::writeAll(int fd, const QByteArray& bytes) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        // A stream socket may take only part of the bytes, so the next call starts after them: of
        // 10 with 6 taken, it offers the last 4.
        const ssize_t count = ::send(fd, bytes.constData() + done,
                                     static_cast<size_t>(bytes.size() - done), MSG_NOSIGNAL);
        if (count >= 0) {
            done += count;
        } else if (errno != EINTR) {
            return QFError::fromErrno(errno, QStringLiteral("send"));
        }
    }
    return {};
}
