#include "framework/platform/files/QFRegularFileReader.h"

#include "framework/core/QFFileDescriptor.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QFError tooLarge(const QString& path, qint64 maxBytes) {
    return QFError{QStringLiteral("posix"), EFBIG,
                   QStringLiteral("read %1: larger than %2 bytes").arg(path).arg(maxBytes)};
}

} // namespace

QFResult<QByteArray> QFRegularFileReader::readRegularFile(const QString& path, qint64 maxBytes) {
    // O_PATH pins the item without opening it for I/O: no device driver's open runs and no FIFO
    // waits for a writer. With O_NOFOLLOW a final link is pinned as the link itself.
    const QFFileDescriptor item(
        ::open(QFile::encodeName(path).constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!item.isValid()) {
        return QFError::fromErrno(errno, QStringLiteral("open ") + path);
    }
    struct stat status {};
    if (::fstat(item.get(), &status) != 0) {
        return QFError::fromErrno(errno, QStringLiteral("stat ") + path);
    }
    if (!S_ISREG(status.st_mode)) {
        return QFError{QStringLiteral("posix"), EINVAL,
                       QStringLiteral("read ") + path + QStringLiteral(": not a regular file")};
    }
    if (status.st_size > maxBytes) {
        return tooLarge(path, maxBytes);
    }
    // Reopening the pinned item through its descriptor's own link reaches exactly that file,
    // whatever its path names meanwhile.
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(item.get());
    const QFFileDescriptor file(
        ::open(self.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.isValid()) {
        return QFError::fromErrno(errno, QStringLiteral("open ") + path);
    }
    QByteArray content;
    char chunk[65536];
    for (;;) {
        const ssize_t got = ::read(file.get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return QFError::fromErrno(errno, QStringLiteral("read ") + path);
        }
        if (got == 0) {
            return content;
        }
        if (content.size() + got > maxBytes) {
            return tooLarge(path, maxBytes);
        }
        content.append(chunk, got);
    }
}
