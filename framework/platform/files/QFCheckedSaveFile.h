/** @brief Replaces a small file whole and atomically, and says so only when every byte is there. */
#pragma once

#include "framework/core/QFError.h"

#include <QByteArray>
#include <QString>

#include <sys/types.h>

/// A temporary file beside `path`, written, synced and renamed over it. Qt's buffered save file
/// reports success when its last flush fails (a full file system): it renames an empty temporary
/// over the file it was to replace. Here every write and the sync are checked, so a failure
/// leaves the old file as it was and no temporary behind. Stateless; safe from any thread.
class QFCheckedSaveFile {
public:
    /// Replaces the file at `path` with `data`, of mode `mode`. The folder must exist. Errors
    /// read "`operation`: reason" ("write store key X: No space left on device").
    static QFStatus write(const QString& path, const QByteArray& data, mode_t mode,
                          const QString& operation);
};
