/** @brief A property-list record in the helper's state folder, read and replaced whole. */
#pragma once

#include "framework/core/QFError.h"

#include <QString>
#include <QVariantMap>

/// The records that must outlive a helper that dies (QFHelperChangeRecord, QFSetAsideRoutes) are
/// binary property lists, each replaced whole and atomically, so a reader never sees half of
/// one. Class operations; the caller orders the read-change-write of its own file.
class QFHelperStateFile {
public:
    /// The largest record read: a larger file is taken for a damaged one.
    static constexpr qint64 kMaxSize = qint64{4} * 1024 * 1024;

    /// The dictionary in `path`; empty when the file is missing, too large or unreadable (an
    /// unreadable one is logged under `subsystem`).
    static QVariantMap read(const QString& path, const QString& subsystem);
    /// Replaces the file at `path` with `content` (mode 0600), creating its folder; an empty
    /// `content` removes the file.
    [[nodiscard]] static QFStatus write(const QString& path, const QVariantMap& content);
};
