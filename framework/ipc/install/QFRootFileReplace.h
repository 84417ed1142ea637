/** @brief Replaces one root-owned file atomically: the old one stays until the new one is whole. */
#pragma once

#include "framework/core/QFError.h"

#include <QByteArray>
#include <QString>

#include <sys/types.h>

#include <optional>

/// Stateless; safe from any thread (two replacements of one name race: the last rename wins).
class QFRootFileReplace {
public:
    /// Replaces the file `name` in the open folder `folder` with the content of the regular file
    /// `source` (a symbolic link there is refused): written under a temporary name in the same
    /// folder, owner 0:0 and `mode` set, synced, then renamed over the old one. On any failure
    /// the old file stays as it was and the temporary one is removed.
    static std::optional<QFError> replace(int folder, const QString& name, const QString& source,
                                          mode_t mode);
    /// The same with `bytes` as the new content.
    static std::optional<QFError> replaceWithBytes(int folder, const QString& name,
                                                   const QByteArray& bytes, mode_t mode);
};
