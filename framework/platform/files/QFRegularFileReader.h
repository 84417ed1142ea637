/** @brief Reads one whole regular file as root without being led to anything else. */
#pragma once

#include "framework/core/QFError.h"

#include <QByteArray>
#include <QString>

/// Stateless; safe from any thread.
class QFRegularFileReader {
public:
    /// The bytes of the regular file at `path`. Refused with an error, and nothing read:
    /// - a path whose last component is a symbolic link (never followed; links in the folders
    ///   above it are, as the caller named them);
    /// - anything but a regular file: a FIFO, socket or device is never opened for reading, so
    ///   none can block the caller or act on being opened;
    /// - a file of more than `maxBytes` bytes, also when it grows while being read.
    static QFResult<QByteArray> readRegularFile(const QString& path, qint64 maxBytes);
};
