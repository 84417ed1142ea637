/*
 * Loads a file into memory in two steps that share one descriptor: the file is opened and checked,
 * then read from that same descriptor. The type and size come from fstat on the open file, so
 * replacing the path afterwards does not change which file is read. The size found by the first
 * step sets the buffer of the second, which notices growth in between. Failures of system calls
 * carry errno, while refusals by these rules carry code 0 in the codesign domain.
 */
#include "framework/codesign/QFBoundedFile.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

QFResult<QFFileDescriptor> QFBoundedFile::openRegular(const QString& path, qint64 limit,
                                                      const QString& what, struct stat& status) {
    // Without blocking: a FIFO or a device put where a file is expected must not hold the reader
    // (the helper judges connecting clients by files they name).
    QFFileDescriptor file(::open(QFile::encodeName(path).constData(),
                                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.isValid()) {
        return QFError::fromErrno(errno, QStringLiteral("open %1 %2").arg(what, path));
    }
    if (::fstat(file.get(), &status) != 0) {
        return QFError::fromErrno(errno, QStringLiteral("stat %1 %2").arg(what, path));
    }
    // A file of exactly `limit` bytes passes. The type is tested because a FIFO or a device opens
    // without error and its size says nothing about how much it would deliver.
    if (!S_ISREG(status.st_mode) || status.st_size > limit) {
        return QFError{QStringLiteral("codesign"), 0,
                       QStringLiteral("read %1 %2: not a regular file of at most %3 bytes")
                           .arg(what, path)
                           .arg(limit)};
    }
    return file;
}

QFResult<QByteArray> QFBoundedFile::readAll(int fd, qint64 size, const QString& what,
                                            const QString& path) {
    // One byte more than expected tells a file that grew from one that did not.
    QByteArray data(qsizetype(size) + 1, Qt::Uninitialized);
    // With a size of 100 the buffer holds 101 bytes. An unchanged file ends the loop at 100 with a
    // zero read, while a 101st byte makes `done` exceed the size.
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t got = ::read(fd, data.data() + done, size_t(data.size() - done));
        // A signal that arrives before any data was read is no error, so the read is repeated from
        // the same place.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return QFError::fromErrno(errno, QStringLiteral("read %1 %2").arg(what, path));
        }
        if (got == 0) {
            break;
        }
        done += got;
    }
    if (done > size) {
        return QFError{QStringLiteral("codesign"), 0,
                       QStringLiteral("read %1 %2: changed while being read").arg(what, path)};
    }
    // A file that shrank is returned at its shorter length, and the spare byte is dropped.
    data.truncate(done);
    return data;
}

QFResult<QByteArray> QFBoundedFile::read(const QString& path, qint64 limit, const QString& what) {
    struct stat status {};
    auto file = openRegular(path, limit, what, status);
    if (!file) {
        return file.error();
    }
    return readAll(file.value().get(), status.st_size, what, path);
}
