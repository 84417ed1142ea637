/** @brief Reads one whole regular file as root without being led to anything else. */
#pragma once

#include "framework/core/QFError.h"
#include "framework/core/QFFileDescriptor.h"

#include <QByteArray>
#include <QString>

#include <sys/stat.h>

/// Stateless; safe from any thread.
class QFRegularFileReader {
public:
    /// An item held by an O_PATH descriptor, and what it was when it was pinned: the item
    /// itself, whatever its name names later. Holding it opens nothing for reading or writing.
    struct Pinned {
        QFFileDescriptor handle;
        struct stat status {};
    };

    /// The bytes of the regular file at `path`. Refused with an error, and nothing read:
    /// - a path whose last component is a symbolic link (never followed; links in the folders
    ///   above it are, as the caller named them);
    /// - anything but a regular file: a FIFO, socket or device is never opened for reading, so
    ///   none can block the caller or act on being opened;
    /// - a file of more than `maxBytes` bytes, also when it grows while being read.
    static QFResult<QByteArray> readRegularFile(const QString& path, qint64 maxBytes);

    /// Pins `name` in the open folder `folder` (AT_FDCWD: `name` is a path) without following
    /// a final symbolic link and without opening it for I/O. `path` names it in errors
    /// ("open PATH: ...", "stat PATH: ..."); ENOENT for a missing item.
    static QFResult<Pinned> pinAt(int folder, const QByteArray& name, const QString& path);
    /// `item` opened for reading, when it is a regular file: never a FIFO, socket or device.
    static QFResult<QFFileDescriptor> openPinned(const Pinned& item, const QString& path);
    /// The bytes of `item`, refused as `readRegularFile` refuses.
    static QFResult<QByteArray> readPinned(const Pinned& item, const QString& path,
                                           qint64 maxBytes);
};
