/*
 * Gives one name in an open folder new content by way of a temporary file beside it. The two
 * public methods supply only the content, from a source file or from memory, as a callback to
 * `replaceFilledBy`, which creates the temporary file, runs the callback, sets owner and mode,
 * syncs and renames. The old file is not touched before the rename, so a failure up to there
 * leaves it in place.
 */
#include "framework/ipc/install/QFRootFileReplace.h"

#include "framework/core/QFFileDescriptor.h"
#include "framework/core/QFRandom.h"
#include "framework/platform/files/QFDescriptorCopy.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

/// The steps both replacements share; `fill` writes the new content into the temporary file.
std::optional<QFError> replaceFilledBy(int folder, const QString& name,
                                       const std::function<QFStatus(int, const QByteArray&)>& fill,
                                       mode_t mode) {
    // Eight random bytes give 16 hex digits, so "a.plist" is written as ".a.plist." and those
    // digits. The name lies in the same folder because a rename cannot cross file systems.
    const QByteArray finalName = QFile::encodeName(name);
    const QByteArray temporaryName = "." + finalName + "." + QFRandom::randomBytes(8).toHex();
    // O_EXCL refuses a name that already exists, a link included; 0600 holds until the content is
    // complete.
    const QFFileDescriptor to(::openat(folder, temporaryName.constData(),
                                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!to.isValid()) {
        return QFError::fromErrno(errno,
                                  QStringLiteral("create ") + QFile::decodeName(temporaryName));
    }
    const QFStatus filled = fill(to.get(), temporaryName);
    int failure = filled.failed() ? filled.error().code : 0;
    // The order counts: owner and mode are final and the content is synced before the rename shows
    // the file under `name`.
    if (filled.ok() &&
        (::fchown(to.get(), 0, 0) != 0 || ::fchmod(to.get(), mode) != 0 || ::fsync(to.get()) != 0 ||
         ::renameat(folder, temporaryName.constData(), folder, finalName.constData()) != 0)) {
        // Saved at once, as the unlinkat below may change errno.
        failure = errno;
    }
    if (failure != 0) {
        ::unlinkat(folder, temporaryName.constData(), 0);
        return QFError::fromErrno(failure, QStringLiteral("replace ") + name);
    }
    // The rename itself reaches the disk with the folder.
    ::fsync(folder);
    return std::nullopt;
}

} // namespace

std::optional<QFError> QFRootFileReplace::replace(int folder, const QString& name,
                                                  const QString& source, mode_t mode) {
    // O_NONBLOCK keeps the open from waiting when a FIFO stands at `source`.
    const QFFileDescriptor from(::open(QFile::encodeName(source).constData(),
                                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!from.isValid()) {
        return QFError::fromErrno(errno, QStringLiteral("open ") + source);
    }
    return replaceFilledBy(
        folder, name,
        [&from](int to, const QByteArray& temporaryName) {
            return QFDescriptorCopy::copyAll(from.get(), to, temporaryName);
        },
        mode);
}

std::optional<QFError> QFRootFileReplace::replaceWithBytes(int folder, const QString& name,
                                                           const QByteArray& bytes, mode_t mode) {
    return replaceFilledBy(
        folder, name,
        [&bytes](int to, const QByteArray& temporaryName) -> QFStatus {
            // One write may take only a part: of 10 bytes, 4 written leave 6 to write from offset
            // 4. Empty `bytes` give an empty file.
            for (qsizetype written = 0; written < bytes.size();) {
                const ssize_t now = ::write(to, bytes.constData() + written,
                                            static_cast<size_t>(bytes.size() - written));
                if (now < 0 && errno == EINTR) {
                    continue;
                }
                // A write of zero bytes sets no errno, so EIO is reported and the loop ends.
                if (now <= 0) {
                    return QFError::fromErrno(now < 0 ? errno : EIO,
                                              QStringLiteral("write ") +
                                                  QFile::decodeName(temporaryName));
                }
                written += now;
            }
            return {};
        },
        mode);
}
