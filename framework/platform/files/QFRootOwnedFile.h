/** @brief Files a root process keeps for itself: taken only when they are its own, replaced whole
 *  by rename. */
#pragma once

#include "framework/core/QFError.h"

#include <QByteArray>
#include <QString>

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <optional>

/// The helper decides what it lets connections run, which units it stops and which routes it
/// takes back from files it wrote itself. Such a file is only as trustworthy as the item at its
/// name: a folder that others could write once may have left a link to a user's file there, a
/// FIFO that blocks whoever opens it, a user's own file, or a hard link to a file of root's that
/// is not this one (where the kernel allows linking others' files). So a file is taken only when
/// it is this process's own:
/// - a regular file, reached without following a link and without opening anything else;
/// - owned by root, or by this process's own user when it is not root (tests, a development
///   helper); writable by that owner alone (a group may write only when it is root's, or the
///   process's own);
/// - with exactly one link, so that nothing done to it reaches another name;
/// - in a folder that no one else may write.
/// Anything else at the name is set aside, renamed "<name>.untrusted" in the same folder and
/// logged, and the caller goes on without it (its defaults). Setting aside never follows, opens
/// or changes what it moves, except that a regular file with one link is made root's alone, so
/// the copy kept for a look stays what was found.
///
/// Writes never go through the name: the new content is written to a temporary file in the same
/// folder, given its owner and mode, synced and closed (each step checked), then renamed over the
/// name, so a reader sees the old file or the new one whole, and whatever stood at the name
/// (a link, a FIFO, a hard link) is replaced, never written through. A failed write leaves the
/// old file and removes the temporary one.
///
/// Stateless; safe from any thread. Callers order the read-change-write of one file.
class QFRootOwnedFile {
public:
    static constexpr const char* kUntrustedSuffix = ".untrusted";

    /// What a read found at the name.
    struct Found {
        /// The file's bytes when it was taken; none when nothing usable is there now (missing,
        /// or set aside).
        std::optional<QByteArray> content;
        /// The status of the file taken.
        struct stat status {};
        /// Why what stood at the name was set aside; empty when nothing was.
        QString setAsideBecause;
    };

    /// Fills the new file open as `fd`; `temporaryName` names it in errors.
    using Fill = std::function<QFStatus(int fd, const QByteArray& temporaryName)>;

    /// Reads the file at `path` (links in the folders above it are followed as the caller named
    /// them). Errors, each leaving the item where it is: the folder cannot be opened, or others
    /// than root may write it (nothing in it is taken); the file cannot be read or holds more
    /// than `maxBytes`; what stood at the name could not be set aside. Set-asides are logged
    /// under `subsystem`.
    static QFResult<Found> read(const QString& path, qint64 maxBytes, const QString& subsystem);
    /// The same for `name` in the open folder `folder`; `path` names it in messages.
    static QFResult<Found> readAt(int folder, const QString& name, const QString& path,
                                  qint64 maxBytes, const QString& subsystem);
    /// Sets aside whatever stands at `name` in `folder` for `reason` (logged under `subsystem`):
    /// true when something was moved, false when nothing stood there.
    static QFResult<bool> setAsideAt(int folder, const QString& name, const QString& path,
                                     const QString& reason, const QString& subsystem);

    /// Whether a replacement is on the disk before it is answered: the new file's bytes and the
    /// rename. A record of what only the kernel holds (routes) needs no more than the rename: a
    /// process that dies loses nothing the kernel has, and a power cut takes the routes as well.
    enum class Sync { toDisk, renameOnly };

    /// Replaces the file at `path` with `bytes`: root's (when running as root) with `mode`.
    [[nodiscard]] static QFStatus write(const QString& path, const QByteArray& bytes, mode_t mode,
                                        Sync sync = Sync::toDisk);
    /// Replaces `name` in the open folder `folder` with what `fill` writes.
    [[nodiscard]] static QFStatus writeAt(int folder, const QString& name, const Fill& fill,
                                          mode_t mode);
    /// Replaces `name` in `folder` with `bytes`.
    [[nodiscard]] static QFStatus writeBytesAt(int folder, const QString& name,
                                               const QByteArray& bytes, mode_t mode);
    /// Replaces `name` in `folder` with a copy of the regular file `source` (a link there is
    /// refused, a FIFO never opened).
    [[nodiscard]] static QFStatus copyFileAt(int folder, const QString& name, const QString& source,
                                             mode_t mode);
    /// Removes the name `path` (a link goes itself, never what it names); a missing one is no
    /// error.
    [[nodiscard]] static QFStatus remove(const QString& path);

    /// Why an item of this status is not this process's own file; none when it is.
    static std::optional<QString> whyNotOwn(const struct stat& status);
    /// Whether someone other than root (or this process's own user, when it is not root) may
    /// write an item of this owner, group and mode.
    static bool othersMayWrite(uid_t owner, gid_t group, mode_t mode);
};
