/** @brief Reads a small regular file whole, with a size cap, never through a symbolic link. */
#pragma once

#include "framework/core/QFError.h"
#include "framework/core/QFFileDescriptor.h"

#include <QByteArray>
#include <QString>

#include <sys/stat.h>

/// Signature files, anchors and keys are read whole; the cap bounds what a hostile or damaged file
/// can make the reader allocate. `what` names the file in error messages ("code signature").
/// Thread-safe: pure functions over the file system.
class QFBoundedFile {
public:
    /// Opens `path` without blocking (a symbolic link there is refused) and checks that it is a
    /// regular file of at most `limit` bytes; fills `status`.
    static QFResult<QFFileDescriptor> openRegular(const QString& path, qint64 limit,
                                                  const QString& what, struct stat& status);
    /// Reads the `size` bytes fstat reported from `fd`; a file that grew meanwhile is refused.
    static QFResult<QByteArray> readAll(int fd, qint64 size, const QString& what,
                                        const QString& path);
    /// openRegular, then readAll.
    static QFResult<QByteArray> read(const QString& path, qint64 limit, const QString& what);
};
