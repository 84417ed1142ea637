/** @brief A property-list record in the helper's state folder, read and replaced whole. */
#pragma once

#include "framework/core/QFError.h"

#include <QString>
#include <QVariantMap>

/// The records that must outlive a helper that dies (QFHelperChangeRecord, QFSetAsideRoutes) are
/// binary property lists, each replaced whole and atomically, so a reader never sees half of
/// one. They tell the helper which routes to take away and put back as root, so a record is
/// taken only from a file of the helper's own (QFRootOwnedFile): anything else at its name is
/// set aside and logged, and the record is then empty. Class operations; the caller orders the
/// read-change-write of its own file.
class QFHelperStateFile {
public:
    /// The largest record read: a larger file is taken for a damaged one.
    static constexpr qint64 kMaxSize = qint64{4} * 1024 * 1024;

    /// The dictionary in `path`; empty when the file is missing, not the helper's own, too large
    /// or unreadable (all but a missing one logged under `subsystem`).
    static QVariantMap read(const QString& path, const QString& subsystem);
    /// Replaces the file at `path` with `content` (root's, mode 0600), creating its folder; an
    /// empty `content` removes the file. Whatever stood at the name is replaced, never written
    /// through; a failed write leaves the old file.
    [[nodiscard]] static QFStatus write(const QString& path, const QVariantMap& content);
};
