/** @brief Brings installed settings up to the shipped ones without losing a value written. */
#pragma once

#include "framework/core/QFError.h"

#include <QString>
#include <QVariantMap>

#include <sys/types.h>

/// Once installed, the secure global settings are the administrator's (and the helper's own
/// writes): an install never replaces them. It puts their owner and mode right, adds the keys that
/// the shipped settings bring and the installed ones lack, takes the shipped "Version" (by which
/// the application tells that the install is done), and keeps every value already written, of
/// whatever kind. What it cannot keep that way it leaves as it is and says so: the caller's
/// error, and a line in the log.
///
/// Values are taken only from a file of root's own (QFRootOwnedFile): anything else at the
/// settings' name (a link, a FIFO, a file someone other than root could write, a hard link to
/// another file) or a file found in a folder that others could write, is not the
/// administrator's; it decides what the helper lets connections run. It is set aside, never
/// followed, opened or changed, beside the settings ("<name>.untrusted"), and the shipped settings
/// take its place; the caller's error says so.
///
/// Stateless; safe from any thread. The helper runs installs one at a time: two repairs of one
/// file at once would each write their own result.
class QFSettingsRepair {
public:
    /// The largest settings file read.
    static constexpr qint64 kMaxSettingsSize = 26214400;

    /// The settings `name` in the open, root-owned folder `folder` (`folderPath` names it in
    /// messages and logs), brought up to the shipped settings file `shipped`:
    /// - missing: `shipped` is installed whole, root-owned with `mode`;
    /// - a file of root's own: when its owner or mode is not 0:0 and `mode`, or the shipped keys
    ///   or "Version" change it, it is replaced by a new file of root's with `mode` holding every
    ///   value it held (byte for byte when only owner or mode were wrong, otherwise rewritten as
    ///   XML). The file found is never changed itself.
    /// `othersCouldWrite`: the folder was found writable by someone other than root before it was
    /// put right.
    /// Errors, each leaving the installed values as they were: the shipped file is no dictionary;
    /// the installed file cannot be read or holds no dictionary; the new file could not be
    /// written. And the error that says what was set aside as untrusted (the shipped settings are
    /// then installed).
    static QFStatus repair(int folder, const QString& folderPath, const QString& name,
                           const QString& shipped, mode_t mode, bool othersCouldWrite);

    /// `installed` with every key of `shipped` that it lacks, and the shipped "Version" when
    /// there is one; every other value as `installed` holds it.
    static QVariantMap merged(const QVariantMap& installed, const QVariantMap& shipped);
};
