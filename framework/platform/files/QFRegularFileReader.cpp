/*
 * Reads a regular file in two steps: an item is pinned by a descriptor that allows no I/O, its
 * type is judged from the status taken then, and only a regular file is reopened for reading.
 * `readRegularFile` chains the steps for a path, while a caller that holds a folder open can pin,
 * inspect and read separately. After the pin nothing goes by name again, so a path that comes to
 * name something else does not change what is read.
 */
#include "framework/platform/files/QFRegularFileReader.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

QFError tooLarge(const QString& path, qint64 maxBytes) {
    return QFError{QStringLiteral("posix"), EFBIG,
                   QStringLiteral("read %1: larger than %2 bytes").arg(path).arg(maxBytes)};
}

} // namespace

QFResult<QByteArray> QFRegularFileReader::readRegularFile(const QString& path, qint64 maxBytes) {
    const QFResult<Pinned> item = pinAt(AT_FDCWD, QFile::encodeName(path), path);
    if (!item) {
        return item.error();
    }
    return readPinned(item.value(), path, maxBytes);
}

QFResult<QFRegularFileReader::Pinned> QFRegularFileReader::pinAt(int folder, const QByteArray& name,
                                                                 const QString& path) {
    // O_PATH pins the item without opening it for I/O: no device driver's open runs and no FIFO
    // waits for a writer. With O_NOFOLLOW a final link is pinned as the link itself.
    Pinned item;
    item.handle.reset(::openat(folder, name.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!item.handle.isValid()) {
        return QFError::fromErrno(errno, QStringLiteral("open ") + path);
    }
    if (::fstat(item.handle.get(), &item.status) != 0) {
        return QFError::fromErrno(errno, QStringLiteral("stat ") + path);
    }
    return item;
}

QFResult<QFFileDescriptor> QFRegularFileReader::openPinned(const Pinned& item,
                                                           const QString& path) {
    if (!S_ISREG(item.status.st_mode)) {
        return QFError{QStringLiteral("posix"), EINVAL,
                       QStringLiteral("read ") + path + QStringLiteral(": not a regular file")};
    }
    // Reopening the pinned item through its descriptor's own link reaches exactly that file,
    // whatever its path names meanwhile.
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(item.handle.get());
    // This link has to be followed to reach the item, so O_NOFOLLOW must stay out: with it the
    // open would fail.
    QFFileDescriptor file(::open(self.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.isValid()) {
        return QFError::fromErrno(errno, QStringLiteral("open ") + path);
    }
    return file;
}

QFResult<QByteArray> QFRegularFileReader::readPinned(const Pinned& item, const QString& path,
                                                     qint64 maxBytes) {
    // Spares reading a file already too large when pinned. Anything but a regular file passes on
    // to `openPinned`, which refuses it with its own error.
    if (S_ISREG(item.status.st_mode) && item.status.st_size > maxBytes) {
        return tooLarge(path, maxBytes);
    }
    const QFResult<QFFileDescriptor> file = openPinned(item, path);
    if (!file) {
        return file.error();
    }
    QByteArray content;
    char chunk[65536];
    for (;;) {
        const ssize_t got = ::read(file.value().get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return QFError::fromErrno(errno, QStringLiteral("read ") + path);
        }
        if (got == 0) {
            return content;
        }
        // Tested before the append, so `content` never exceeds the limit: with `maxBytes` 100, a
        // file of 100 bytes is returned and one of 101 fails.
        if (content.size() + got > maxBytes) {
            return tooLarge(path, maxBytes);
        }
        content.append(chunk, got);
    }
}
