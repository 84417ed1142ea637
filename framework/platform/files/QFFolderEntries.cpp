/** @brief What an open folder holds: its names and its links' texts, read through its descriptor.
 */
#include "framework/platform/files/QFFolderEntries.h"

#include <QFile>

#include <cerrno>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>

QFResult<QList<QByteArray>> QFFolderEntries::namesInFolder(int folder) {
    // A fresh open of "." has its own read position; a dup would share (and use up) the caller's.
    const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) {
        return QFError::fromErrno(errno, QStringLiteral("open folder for listing"));
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> entries(::fdopendir(listing), ::closedir);
    if (!entries) {
        const int failure = errno;
        ::close(listing); // NOLINT: fdopendir failed, so the descriptor is still ours to close
        return QFError::fromErrno(failure, QStringLiteral("list folder"));
    }
    QList<QByteArray> names;
    errno = 0;
    while (const dirent* entry = ::readdir(entries.get())) {
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..") {
            names.append(name);
        }
        errno = 0;
    }
    if (errno != 0) {
        return QFError::fromErrno(errno, QStringLiteral("list folder"));
    }
    return names;
}

QFResult<QByteArray> QFFolderEntries::linkText(int folder, const QByteArray& name) {
    QByteArray text(PATH_MAX, Qt::Uninitialized);
    const ssize_t length = ::readlinkat(folder, name.constData(), text.data(), text.size());
    if (length < 0 || length >= text.size()) {
        return QFError::fromErrno(length < 0 ? errno : ENAMETOOLONG,
                                  QStringLiteral("read link ") + QFile::decodeName(name));
    }
    text.truncate(length);
    return text;
}
