/*
 * Replaces a file in an open folder so that its name shows either the old file or the complete new
 * one: the source is copied to a temporary file there, given its owner and mode, flushed and then
 * renamed over the name.
 */
#include "framework/ipc/QFRootFileReplace.h"

#include "framework/core/QFFileDescriptor.h"
#include "framework/core/QFRandom.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool copyAll(int from, int to) {
    char chunk[65536];
    for (;;) {
        const ssize_t got = ::read(from, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return got == 0;
        }
        for (ssize_t written = 0; written < got;) {
            const ssize_t put = ::write(to, chunk + written, size_t(got - written));
            if (put < 0 && errno != EINTR) {
                return false;
            }
            // An interrupted write counts as zero bytes and is tried again; a short one goes on
            // from where it stopped.
            written += put < 0 ? 0 : put;
        }
    }
}

} // namespace

std::optional<QFError> QFRootFileReplace::replace(int folder, const QString& name,
                                                  const QString& source, mode_t mode) {
    // Without O_NONBLOCK, opening a FIFO that has no writer would hang here; a symbolic link as
    // the last component fails the open.
    const QFFileDescriptor from(::open(QFile::encodeName(source).constData(),
                                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!from.isValid()) {
        return QFError::fromErrno(errno, QStringLiteral("open ") + source);
    }
    const QByteArray finalName = QFile::encodeName(name);
    const QByteArray temporaryName = "." + finalName + "." + QFRandom::randomBytes(8).toHex();
    const QFFileDescriptor to(::openat(folder, temporaryName.constData(),
                                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!to.isValid()) {
        return QFError::fromErrno(errno,
                                  QStringLiteral("create ") + QFile::decodeName(temporaryName));
    }
    // The order matters: fchown may clear set-id bits, so the mode comes after it, and the data is
    // flushed before the rename makes it visible.
    const bool written =
        copyAll(from.get(), to.get()) && ::fchown(to.get(), 0, 0) == 0 &&
        ::fchmod(to.get(), mode) == 0 && ::fsync(to.get()) == 0 &&
        ::renameat(folder, temporaryName.constData(), folder, finalName.constData()) == 0;
    if (!written) {
        // Saved first, as unlinkat may overwrite errno.
        const int failure = errno;
        ::unlinkat(folder, temporaryName.constData(), 0);
        return QFError::fromErrno(failure, QStringLiteral("replace ") + name);
    }
    // The rename itself reaches the disk with the folder.
    ::fsync(folder);
    return std::nullopt;
}
