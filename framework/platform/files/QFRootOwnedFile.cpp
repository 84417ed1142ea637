/*
 * Reads and replaces files that nobody but root, or the process's own user, should be able to
 * change. A read judges the folder first, then pins the item and takes its content only when type,
 * owner, mode and link count pass; an item that fails is renamed aside and logged, and the caller
 * gets the reason instead of the content. Writes go through `replaceAt`, which fills a new file
 * beside the target, settles its owner and mode, and renames it into place. `read` and `write`
 * open the folder from a path, while the forms ending in "At" work in a folder the caller holds
 * open.
 */
#include "framework/platform/files/QFRootOwnedFile.h"

#include "framework/core/QFFileDescriptor.h"
#include "framework/core/QFLog.h"
#include "framework/core/QFRandom.h"
#include "framework/platform/files/QFDescriptorCopy.h"
#include "framework/platform/files/QFRegularFileReader.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The mask drops the file type and keeps the permission, set-ID and sticky bits: 0100644 becomes
// "0644", and 0 becomes "0000".
QString octal(mode_t mode) {
    return QStringLiteral("0%1").arg(mode & 07777, 3, 8, QLatin1Char('0'));
}

// Call it only for what is not a regular file: whatever matches none of the tests is called a
// device.
QString kindOf(mode_t mode) {
    if (S_ISLNK(mode)) {
        return QStringLiteral("a symbolic link");
    }
    if (S_ISFIFO(mode)) {
        return QStringLiteral("a FIFO");
    }
    if (S_ISSOCK(mode)) {
        return QStringLiteral("a socket");
    }
    if (S_ISDIR(mode)) {
        return QStringLiteral("a folder");
    }
    return QStringLiteral("a device");
}

// For a process running as root both tests ask the same; for any other, its own user counts as
// much as root.
bool isTrustedOwner(uid_t owner) {
    return owner == 0 || owner == ::geteuid();
}

/// Opens the folder that holds `path`, following links as the caller named it.
QFResult<QFFileDescriptor> openFolderOf(const QString& path) {
    // Worked out from the text of the path, so a link at `path` itself is not followed: "/a/b/c"
    // opens "/a/b".
    const QString folder = QFileInfo(path).absolutePath();
    QFFileDescriptor fd(
        ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.isValid()) {
        return QFError::fromErrno(errno, QStringLiteral("open the folder of ") + path);
    }
    return fd;
}

/// Moves the pinned `item` at `name` aside; `path` names it in messages. False when it was gone.
QFResult<bool> setAsidePinned(int folder, const QString& name, const QString& path,
                              const QFRegularFileReader::Pinned& item, const QString& reason,
                              const QString& subsystem) {
    const QByteArray aside =
        QFile::encodeName(name + QLatin1String(QFRootOwnedFile::kUntrustedSuffix));
    // The rename goes by name, so it may move something that took the name after `item` was
    // pinned; the comparison below finds that out. A file set aside earlier under the same name is
    // replaced.
    if (::renameat(folder, QFile::encodeName(name).constData(), folder, aside.constData()) != 0) {
        if (errno == ENOENT) {
            return false; // another reader moved it first
        }
        return QFError::fromErrno(errno, QStringLiteral("set aside ") + path);
    }
    QFLog::warning(subsystem,
                   QStringLiteral("%1: %2, so it is not taken: kept as %1%3 for a look")
                       .arg(path, reason, QLatin1String(QFRootOwnedFile::kUntrustedSuffix)));
    // Only a file no other name shares is made root's alone, and only the one that was moved:
    // changing anything else would reach through a hard link to a file that is not this one.
    struct stat moved {};
    struct stat now {};
    // Device and inode numbers together tell whether the moved item is the pinned one. The pinned
    // item is examined again rather than by its old status, as its links may have changed since.
    // The answer is true in any case, because something was moved.
    if (::fstatat(folder, aside.constData(), &moved, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::fstat(item.handle.get(), &now) != 0 || moved.st_dev != now.st_dev ||
        moved.st_ino != now.st_ino || !S_ISREG(now.st_mode) || now.st_nlink != 1) {
        return true;
    }
    // An O_PATH descriptor refuses fchown and fchmod, so the item is reopened. A failure from here
    // on is only logged: the file has already left its name.
    const QFResult<QFFileDescriptor> file = QFRegularFileReader::openPinned(item, path);
    if (!file || (::geteuid() == 0 && ::fchown(file.value().get(), 0, 0) != 0) ||
        ::fchmod(file.value().get(), 0600) != 0) {
        QFLog::warning(subsystem, QStringLiteral("%1%2 could not be made root's alone")
                                      .arg(path, QLatin1String(QFRootOwnedFile::kUntrustedSuffix)));
    }
    return true;
}

/// The steps of every replacement; `shownAs` names the file in errors.
QFStatus replaceAt(int folder, const QString& name, const QString& shownAs,
                   const QFRootOwnedFile::Fill& fill, mode_t mode,
                   QFRootOwnedFile::Sync sync = QFRootOwnedFile::Sync::toDisk) {
    const bool toDisk = sync == QFRootOwnedFile::Sync::toDisk;
    const QByteArray finalName = QFile::encodeName(name);
    // Eight random bytes make 16 hex digits, so "key" is written as ".key." and those digits.
    // Staying in the same folder keeps the final rename within one file system.
    const QByteArray temporaryName = "." + finalName + "." + QFRandom::randomBytes(8).toHex();
    // O_EXCL makes an existing name an error instead of writing into that file. The mode stays
    // 0600 until the content is complete, so a wider `mode` does not expose a half-written file.
    QFFileDescriptor file(::openat(folder, temporaryName.constData(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.isValid()) {
        return QFError::fromErrno(errno, QStringLiteral("create a new file for ") + shownAs);
    }
    const auto failed = [&](const QFError& error) -> QFStatus {
        ::unlinkat(folder, temporaryName.constData(), 0);
        return error;
    };
    // errno is saved first, since building the message or removing the temporary may change it.
    const auto failedErrno = [&](const QString& operation) -> QFStatus {
        const int error = errno;
        return failed(QFError::fromErrno(error, operation.arg(shownAs)));
    };
    // `fill` only borrows the descriptor and must leave it open, as the steps below still use it.
    // Its error keeps its domain and code and gains the name of the file being replaced.
    if (const QFStatus filled = fill(file.get(), temporaryName); filled.failed()) {
        return failed(QFError{filled.error().domain, filled.error().code,
                              QStringLiteral("write %1: %2").arg(shownAs, filled.error().message)});
    }
    // A file created by root can still inherit its group from a set-group-ID folder, so owner and
    // group are both set. Another user could not give the file away, so the step is left out
    // there.
    if (::geteuid() == 0 && ::fchown(file.get(), 0, 0) != 0) {
        return failedErrno(QStringLiteral("give the new %1 to root"));
    }
    // After the owner: a change of owner may clear bits of the mode.
    if (::fchmod(file.get(), mode) != 0) {
        return failedErrno(QStringLiteral("set the mode of the new %1"));
    }
    // The content has to reach the disk before the rename does, or a crash could leave the final
    // name on a file that is not whole.
    if (toDisk && ::fsync(file.get()) != 0) {
        return failedErrno(QStringLiteral("sync the new %1"));
    }
    // A failed close can be the first word of a failed write (NFS, quotas): the file is then not
    // whole. Linux frees the descriptor whatever close answers, so it is never closed again.
    if (::close(file.release()) != 0) {
        return failedErrno(QStringLiteral("close the new %1"));
    }
    // Until this call the old file is untouched; after it the name leads to the new one, with no
    // moment in which it is missing.
    if (::renameat(folder, temporaryName.constData(), folder, finalName.constData()) != 0) {
        return failedErrno(QStringLiteral("put the new %1 in place"));
    }
    // The rename itself reaches the disk with the folder.
    if (toDisk && ::fsync(folder) != 0) {
        // The new file is already in place and no temporary is left, so this returns without
        // `failed`. An error here does not mean that the old file was kept.
        return QFError::fromErrno(errno, QStringLiteral("sync the folder of %1").arg(shownAs));
    }
    return {};
}

QFStatus writeAllBytes(int fd, const QByteArray& bytes, const QByteArray& temporaryName) {
    for (qsizetype written = 0; written < bytes.size();) {
        const ssize_t now =
            ::write(fd, bytes.constData() + written, static_cast<size_t>(bytes.size() - written));
        if (now < 0 && errno == EINTR) {
            continue;
        }
        // A write that takes nothing counts as EIO, otherwise the loop could turn forever. Empty
        // `bytes` never enter the loop and succeed.
        if (now <= 0) {
            return QFError::fromErrno(now < 0 ? errno : EIO,
                                      QStringLiteral("write ") + QFile::decodeName(temporaryName));
        }
        written += now;
    }
    return {};
}

} // namespace

// Serves for files and folders alike. An owner other than root or the process's user fails
// whatever the mode, since an owner can change it. Group write is allowed only to group 0 or, when
// not running as root, to the process's own group: 0:1000 with mode 0664 fails for root, while
// 0:1000 with 0644 passes.
bool QFRootOwnedFile::othersMayWrite(uid_t owner, gid_t group, mode_t mode) {
    const bool groupIsOwn = group == 0 || (::geteuid() != 0 && group == ::getegid());
    return !isTrustedOwner(owner) || (mode & S_IWOTH) != 0 ||
           (!groupIsOwn && (mode & S_IWGRP) != 0);
}

// No value means that the file may be taken. The type comes first because a symbolic link usually
// shows mode 0777 and would otherwise be reported as writable by others.
std::optional<QString> QFRootOwnedFile::whyNotOwn(const struct stat& status) {
    if (!S_ISREG(status.st_mode)) {
        return QStringLiteral("%1 stands in its place").arg(kindOf(status.st_mode));
    }
    const QString found = QStringLiteral("owner %1:%2, mode %3")
                              .arg(status.st_uid)
                              .arg(status.st_gid)
                              .arg(octal(status.st_mode));
    if (othersMayWrite(status.st_uid, status.st_gid, status.st_mode)) {
        return QStringLiteral("it could be written by others than root (%1)").arg(found);
    }
    // A count of 0 is refused as well: the file lost its last name by the time it was examined.
    if (status.st_nlink != 1) {
        return QStringLiteral("it has %1 links, so it may be another file than this one (%2)")
            .arg(status.st_nlink)
            .arg(found);
    }
    return std::nullopt;
}

QFResult<QFRootOwnedFile::Found> QFRootOwnedFile::read(const QString& path, qint64 maxBytes,
                                                       const QString& subsystem) {
    const QFResult<QFFileDescriptor> folder = openFolderOf(path);
    if (!folder) {
        return folder.error();
    }
    // The folder that is judged and the one that is read from are the same descriptor, so a path
    // changed in between has no effect.
    return readAt(folder.value().get(), QFileInfo(path).fileName(), path, maxBytes, subsystem);
}

QFResult<QFRootOwnedFile::Found> QFRootOwnedFile::readAt(int folder, const QString& name,
                                                         const QString& path, qint64 maxBytes,
                                                         const QString& subsystem) {
    struct stat folderStatus {};
    if (::fstat(folder, &folderStatus) != 0) {
        return QFError::fromErrno(errno, QStringLiteral("stat the folder of ") + path);
    }
    if (othersMayWrite(folderStatus.st_uid, folderStatus.st_gid, folderStatus.st_mode)) {
        // Setting aside would be in vain: whoever may write the folder can put it back at once.
        return QFError{QStringLiteral("files"), EPERM,
                       QStringLiteral("%1 is not taken: its folder could be written by others "
                                      "than root (owner %2:%3, mode %4)")
                           .arg(path)
                           .arg(folderStatus.st_uid)
                           .arg(folderStatus.st_gid)
                           .arg(octal(folderStatus.st_mode))};
    }
    Found found;
    QFResult<QFRegularFileReader::Pinned> item =
        QFRegularFileReader::pinAt(folder, QFile::encodeName(name), path);
    if (!item) {
        // A missing file is an answer and not a failure: `found` goes back with nothing filled in.
        if (item.error().domain == QStringLiteral("posix") && item.error().code == ENOENT) {
            return found;
        }
        return item.error();
    }
    // The verdict and the read below use the same pinned item, so what was judged is what is read.
    if (const std::optional<QString> why = whyNotOwn(item.value().status)) {
        const QFResult<bool> aside =
            setAsidePinned(folder, name, path, item.value(), *why, subsystem);
        if (!aside) {
            return aside.error();
        }
        // When another reader moved the item first, no reason is recorded and the result looks
        // like that of a missing file.
        if (aside.value()) {
            found.setAsideBecause = *why;
        }
        return found;
    }
    QFResult<QByteArray> content = QFRegularFileReader::readPinned(item.value(), path, maxBytes);
    // A file over `maxBytes` ends here as an error and stays under its name; it is not set aside.
    if (!content) {
        return content.error();
    }
    found.content = std::move(content).value();
    found.status = item.value().status;
    return found;
}

// Moves the item without judging it, for a caller that has its own `reason`. False means that
// nothing was there, either at the pin or by the time of the rename.
QFResult<bool> QFRootOwnedFile::setAsideAt(int folder, const QString& name, const QString& path,
                                           const QString& reason, const QString& subsystem) {
    const QFResult<QFRegularFileReader::Pinned> item =
        QFRegularFileReader::pinAt(folder, QFile::encodeName(name), path);
    if (!item) {
        if (item.error().domain == QStringLiteral("posix") && item.error().code == ENOENT) {
            return false;
        }
        return item.error();
    }
    return setAsidePinned(folder, name, path, item.value(), reason, subsystem);
}

QFStatus QFRootOwnedFile::write(const QString& path, const QByteArray& bytes, mode_t mode,
                                Sync sync) {
    const QFResult<QFFileDescriptor> folder = openFolderOf(path);
    if (!folder) {
        return folder.error();
    }
    // The lambda may hold `bytes` by reference because `replaceAt` calls it before returning.
    return replaceAt(
        folder.value().get(), QFileInfo(path).fileName(), path,
        [&bytes](int fd, const QByteArray& temporaryName) {
            return writeAllBytes(fd, bytes, temporaryName);
        },
        mode, sync);
}

// Takes no sync choice, so the default applies: success means that the file and its folder were
// both synced.
QFStatus QFRootOwnedFile::writeAt(int folder, const QString& name, const Fill& fill, mode_t mode) {
    return replaceAt(folder, name, name, fill, mode);
}

QFStatus QFRootOwnedFile::writeBytesAt(int folder, const QString& name, const QByteArray& bytes,
                                       mode_t mode) {
    return writeAt(
        folder, name,
        [&bytes](int fd, const QByteArray& temporaryName) {
            return writeAllBytes(fd, bytes, temporaryName);
        },
        mode);
}

// The source is pinned and opened before anything is created, so a missing source, a link or a
// device fails with the target folder untouched. Only the bytes are copied: the new file gets
// `mode`, not the mode of the source.
QFStatus QFRootOwnedFile::copyFileAt(int folder, const QString& name, const QString& source,
                                     mode_t mode) {
    const QFResult<QFRegularFileReader::Pinned> item =
        QFRegularFileReader::pinAt(AT_FDCWD, QFile::encodeName(source), source);
    if (!item) {
        return item.error();
    }
    const QFResult<QFFileDescriptor> from = QFRegularFileReader::openPinned(item.value(), source);
    if (!from) {
        return from.error();
    }
    return writeAt(
        folder, name,
        [&from](int fd, const QByteArray& temporaryName) {
            return QFDescriptorCopy::copyAll(from.value().get(), fd, temporaryName);
        },
        mode);
}

QFStatus QFRootOwnedFile::remove(const QString& path) {
    // Removes a symbolic link itself, not what it points to. ENOENT counts as done, so removing
    // twice succeeds.
    if (::unlink(QFile::encodeName(path).constData()) != 0 && errno != ENOENT) {
        return QFError::fromErrno(errno, QStringLiteral("remove ") + path);
    }
    return {};
}
