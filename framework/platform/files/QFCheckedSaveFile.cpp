/** @brief Replaces a small file whole and atomically, and says so only when every byte is there. */
#include "framework/platform/files/QFCheckedSaveFile.h"

#include <QSaveFile>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

/// The failure of `operation` on `file`, with the errno of the step that failed when it left one.
QFError failure(const QString& operation, const QSaveFile& file, int errnoValue) {
    const QString reason = errnoValue != 0 ? QFError::errnoText(errnoValue) : file.errorString();
    return QFError{QStringLiteral("posix"), errnoValue != 0 ? errnoValue : EIO,
                   operation + QStringLiteral(": ") + reason};
}

} // namespace

QFStatus QFCheckedSaveFile::write(const QString& path, const QByteArray& data, mode_t mode,
                                  const QString& operation) {
    QSaveFile file(path);
    file.setDirectWriteFallback(false);
    errno = 0;
    // Unbuffered, so that a write that does not fit fails here and not in a flush whose failure
    // the commit would not see.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        return failure(operation, file, errno);
    }
    // The temporary is not renamed into place unless every step succeeded: the file stays.
    const auto abandon = [&](int errnoValue) {
        const QFError error = failure(operation, file, errnoValue);
        file.cancelWriting();
        return error;
    };
    if (::fchmod(file.handle(), mode) != 0) {
        return abandon(errno);
    }
    errno = 0;
    if (file.write(data) != data.size()) {
        return abandon(errno);
    }
    if (::fsync(file.handle()) != 0) {
        return abandon(errno);
    }
    errno = 0;
    if (!file.commit()) {
        return failure(operation, file, errno);
    }
    return {};
}
