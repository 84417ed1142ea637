/** @brief Settings files: a property-list dictionary read whole and rewritten atomically. */
#pragma once

#include "framework/core/QFError.h"
#include "framework/core/propertylists/QFPropertyList.h"

#include <QString>
#include <QVariantMap>

#include <sys/types.h>

#include <optional>

/// Thread-safe: no state; callers serialise writers of one file.
class QFPreferenceFile {
public:
    /// Owner and mode of a file this class creates; an existing file keeps its own.
    struct NewFileAttributes {
        mode_t mode = 0644;
        /// Give a new file to user 0 and group 0 (only when running as root).
        bool rootOwned = false;
    };

    /// The dictionary at `path`; none when the file is missing, unreadable, not a property list or
    /// not a dictionary at its top level.
    static std::optional<QVariantMap> load(const QString& path);
    /// The same, with the error that prevented it: domain "posix" with ENOENT for a missing file.
    static QFResult<QVariantMap> read(const QString& path);
    /// The largest file of root's own that is read.
    static constexpr qint64 kMaxRootOwnedSize = 26214400;

    /// The dictionary in the file of root's own at `path` (QFRootOwnedFile: anything else at the
    /// name is set aside and logged under `subsystem`); none when nothing usable is there, so
    /// the caller's defaults stand. Errors: the file could not be read, is not a property-list
    /// dictionary or is too large (it stays as it is), or its folder may be written by others.
    static QFResult<std::optional<QVariantMap>> readRootOwned(const QString& path,
                                                              const QString& subsystem);
    /// Replaces the file at `path` with `values`, root's own with `mode`, by rename: whatever
    /// stood at the name is never written through.
    static QFStatus writeRootOwned(const QString& path, const QVariantMap& values,
                                   QFPropertyList::Format format, mode_t mode);

    /// Replaces the file at `path` with `values`: written to a temporary file beside it, given the
    /// old file's owner, group and mode (or `attributes` for a new file), then renamed into place,
    /// so a reader sees either the old or the new file. A failure leaves the old file untouched;
    /// so does an owner that cannot be kept (a root-owned file must never turn into one that a
    /// permission check refuses).
    static QFStatus write(const QString& path, const QVariantMap& values,
                          QFPropertyList::Format format, NewFileAttributes attributes);
};
