/** @brief Brings installed settings up to the shipped ones without losing a value written. */
#pragma once

#include "framework/core/QFError.h"

#include <QString>
#include <QVariantMap>

#include <sys/types.h>

/// Once installed, the secure global settings are the administrator's (and the helper's own
/// writes): an install never replaces them. It puts their owner and mode right on the file
/// itself, adds the keys that the shipped settings bring and the installed ones lack, takes the
/// shipped "Version" (by which the application tells that the install is done), and keeps every
/// value already written, of whatever kind. What it cannot keep that way it leaves as it is and
/// says so: the caller's error, and a line in the log.
///
/// Values that someone other than root could have written (the file, or the folder it was found
/// in, of another owner, or writable by a group other than root's or by everyone) are not taken
/// for the administrator's: they decide what the helper lets connections run. That file is set
/// aside, root's alone, beside the settings ("<name>.untrusted"), and the shipped settings take its
/// place; the caller's error says so.
///
/// Stateless; safe from any thread. The helper runs installs one at a time: two repairs of one
/// file at once would each write their own result.
class QFSettingsRepair {
public:
    /// The largest settings file read.
    static constexpr qint64 kMaxSettingsSize = 26214400;
    static constexpr const char* kUntrustedSuffix = ".untrusted";

    /// The settings `name` in the open, root-owned folder `folder` (`folderPath` names it in
    /// messages and logs), brought up to the shipped settings file `shipped`:
    /// - missing: `shipped` is installed whole, root-owned with `mode`;
    /// - a regular file: owner 0:0 and `mode` are set on it in place, then, when the shipped keys
    ///   or "Version" change it, it is rewritten atomically (XML) with every value it held.
    /// `othersCouldWrite`: the folder was found writable by someone other than root before it was
    /// put right.
    /// Errors, each leaving the installed values as they were (apart from an owner and mode
    /// already put right): the shipped file is no dictionary; something other than a regular file
    /// stands at `name` (a symbolic link is never followed); the installed file cannot be read or
    /// holds no dictionary; the new file could not be written. And the error that says the file
    /// was set aside as untrusted (the shipped settings are then installed).
    static QFStatus repair(int folder, const QString& folderPath, const QString& name,
                           const QString& shipped, mode_t mode, bool othersCouldWrite);

    /// `installed` with every key of `shipped` that it lacks, and the shipped "Version" when
    /// there is one; every other value as `installed` holds it.
    static QVariantMap merged(const QVariantMap& installed, const QVariantMap& shipped);
    /// Whether someone other than root may write an item of this owner, group and mode.
    static bool othersMayWrite(uid_t owner, gid_t group, mode_t mode);
};
