/*
 * Copies a folder tree into a newly made folder and gives the copy to another owner with private
 * modes. copyFolder opens the source and the parent, makes the target and lets copyContents send
 * each entry to the copier for its kind; subfolders lead back into copyContents. Below those first
 * opens, items are reached by name relative to an open folder, not by full path. Each file or
 * folder is handed over only after its contents are in place, the top folder last. The first
 * failure stops the copy, and copyFolder then removes what was made.
 */
#include "helper/system/QFPrivateTreeCopy.h"

#include "framework/core/QFFileDescriptor.h"
#include "framework/core/QFLog.h"
#include "framework/platform/files/QFDescriptorCopy.h"
#include "framework/platform/files/QFFolderEntries.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kSubsystem = QStringLiteral("helper");
// These modes replace those of the source, so execute and set-user-ID bits are not carried over.
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

// Reads errno, so it must be called right after the call that failed. The error is built before
// the caller's descriptors close, which could change errno.
QFError failure(const QString& operation, const QByteArray& name) {
    return QFError::fromErrno(errno, operation + QLatin1Char(' ') + QFile::decodeName(name));
}

/// Gives the item open as `fd` to the owner with `mode`; the umask never narrows it, nothing
/// widens it.
QFStatus handOver(int fd, QFPrivateTreeCopy::Owner owner, mode_t mode, const QByteArray& name) {
    if (::fchown(fd, owner.uid, owner.gid) != 0) {
        return failure(QStringLiteral("chown"), name);
    }
    // The mode given at creation passes through the umask: one of 0277 cuts 0600 to 0400, and this
    // call puts it back to 0600.
    if (::fchmod(fd, mode) != 0) {
        return failure(QStringLiteral("chmod"), name);
    }
    return {};
}

QFStatus copyFile(int sourceFolder, int targetFolder, const QByteArray& name,
                  QFPrivateTreeCopy::Owner owner) {
    // The item may have been replaced since copyContents looked at it. O_NOFOLLOW refuses a link,
    // O_NONBLOCK keeps a pipe without a writer from blocking the open, and O_NOCTTY keeps a
    // terminal from becoming the controlling one.
    const QFFileDescriptor source(::openat(
        sourceFolder, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat status {};
    if (!source.isValid() || ::fstat(source.get(), &status) != 0) {
        return failure(QStringLiteral("open"), name);
    }
    // The type is checked on the open descriptor, which stays with one item even if the name is
    // given to another.
    if (!S_ISREG(status.st_mode)) {
        return QFError{
            QStringLiteral("posix"), EINVAL,
            QStringLiteral("copy %1: changed while copied").arg(QFile::decodeName(name))};
    }
    // O_EXCL makes the open fail when the name exists, so nothing is written into a file that
    // somebody else put there.
    const QFFileDescriptor target(::openat(targetFolder, name.constData(),
                                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                           kFileMode));
    if (!target.isValid()) {
        return failure(QStringLiteral("create"), name);
    }
    if (const QFStatus copied = QFDescriptorCopy::copyAll(source.get(), target.get(), name);
        copied.failed()) {
        return copied;
    }
    return handOver(target.get(), owner, kFileMode, name);
}

QFStatus copyLink(int sourceFolder, int targetFolder, const QByteArray& name,
                  QFPrivateTreeCopy::Owner owner) {
    // The link's text is copied without being resolved: a relative link is then read from its
    // place in the copy, while an absolute one still names the original location.
    const QFResult<QByteArray> linkTarget = QFFolderEntries::linkText(sourceFolder, name);
    if (!linkTarget) {
        return linkTarget.error();
    }
    if (::symlinkat(linkTarget.value().constData(), targetFolder, name.constData()) != 0) {
        return failure(QStringLiteral("create link"), name);
    }
    // AT_SYMLINK_NOFOLLOW changes the owner of the link itself; without it the item the link
    // points to would change hands.
    if (::fchownat(targetFolder, name.constData(), owner.uid, owner.gid, AT_SYMLINK_NOFOLLOW) !=
        0) {
        return failure(QStringLiteral("chown"), name);
    }
    return {};
}

// Declared ahead because copySubfolder and copyContents call each other.
QFStatus copyContents(int sourceFolder, int targetFolder, QFPrivateTreeCopy::Owner owner,
                      int depth);

QFStatus copySubfolder(int sourceFolder, int targetFolder, const QByteArray& name,
                       QFPrivateTreeCopy::Owner owner, int depth) {
    // Folders directly in the source have depth 1, and depth kMaxDepth is still copied: with a
    // limit of 2, a/b would pass and a folder a/b/c would fail. The limit also bounds the open
    // descriptors, since each level holds two.
    if (depth > QFPrivateTreeCopy::kMaxDepth) {
        return QFError{
            QStringLiteral("posix"), ELOOP,
            QStringLiteral("copy %1: folders nested too deep").arg(QFile::decodeName(name))};
    }
    const QFFileDescriptor source(
        ::openat(sourceFolder, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!source.isValid()) {
        return failure(QStringLiteral("open"), name);
    }
    if (::mkdirat(targetFolder, name.constData(), kFolderMode) != 0) {
        return failure(QStringLiteral("create folder"), name);
    }
    const QFFileDescriptor target(
        ::openat(targetFolder, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!target.isValid()) {
        return failure(QStringLiteral("open"), name);
    }
    // The folder is filled while it still belongs to this process; handed over earlier, its new
    // owner could swap entries during the copy.
    if (const QFStatus copied = copyContents(source.get(), target.get(), owner, depth);
        copied.failed()) {
        return copied;
    }
    return handOver(target.get(), owner, kFolderMode, name);
}

QFStatus copyContents(int sourceFolder, int targetFolder, QFPrivateTreeCopy::Owner owner,
                      int depth) {
    const QFResult<QList<QByteArray>> names = QFFolderEntries::namesInFolder(sourceFolder);
    if (!names) {
        return names.error();
    }
    for (const QByteArray& name : names.value()) {
        struct stat status {};
        // An entry that vanished after the listing fails the whole copy, so the result never lacks
        // it silently.
        if (::fstatat(sourceFolder, name.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            return failure(QStringLiteral("stat"), name);
        }
        // Starts as success, so a skipped socket, pipe or device does not stop the loop.
        QFStatus copied;
        if (S_ISDIR(status.st_mode)) {
            copied = copySubfolder(sourceFolder, targetFolder, name, owner, depth + 1);
        } else if (S_ISREG(status.st_mode)) {
            copied = copyFile(sourceFolder, targetFolder, name, owner);
        } else if (S_ISLNK(status.st_mode)) {
            copied = copyLink(sourceFolder, targetFolder, name, owner);
        } else {
            QFLog::info(kSubsystem, QStringLiteral("copy: skipped %1, not a file, folder or link")
                                        .arg(QFile::decodeName(name)));
        }
        if (copied.failed()) {
            return copied;
        }
    }
    return {};
}

/// Removes `name` in `parent` and everything below it; links are removed, never followed.
void removeTree(int parent, const QByteArray& name) {
    const QFFileDescriptor folder(
        ::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // A file or a link cannot be opened this way, so it is unlinked by name.
    if (!folder.isValid()) {
        ::unlinkat(parent, name.constData(), 0);
        return;
    }
    if (const QFResult<QList<QByteArray>> children = QFFolderEntries::namesInFolder(folder.get())) {
        for (const QByteArray& child : children.value()) {
            removeTree(folder.get(), child);
        }
    }
    // Only an empty folder can be removed, so the children go first. An item that stays makes each
    // folder above it fail here too, with a warning for each.
    if (::unlinkat(parent, name.constData(), AT_REMOVEDIR) != 0) {
        QFLog::warning(kSubsystem, failure(QStringLiteral("remove partial copy"), name).message);
    }
}

} // namespace

QFResult<QString> QFPrivateTreeCopy::copyFolder(const QString& source, const QString& parentFolder,
                                                const QString& name, Owner owner) {
    const QByteArray sourcePath = QFile::encodeName(source);
    const QFFileDescriptor sourceFolder(
        ::open(sourcePath.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sourceFolder.isValid()) {
        return failure(QStringLiteral("open folder"), sourcePath);
    }
    const QByteArray parentPath = QFile::encodeName(parentFolder);
    // Unlike the source, the parent may itself be a symbolic link, since O_NOFOLLOW is left out.
    const QFFileDescriptor parent(
        ::open(parentPath.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.isValid()) {
        return failure(QStringLiteral("open folder"), parentPath);
    }
    const QByteArray targetName = QFile::encodeName(name);
    // mkdir never reuses an existing path; until the copy is complete the new folder stays
    // root's alone, so nobody can reach into it while it is filled.
    if (::mkdirat(parent.get(), targetName.constData(), kFolderMode) != 0) {
        return failure(QStringLiteral("create folder"), parentPath + '/' + targetName);
    }
    const QFFileDescriptor target(::openat(parent.get(), targetName.constData(),
                                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // A target that cannot be opened takes the same path as a failed copy, because the folder
    // already exists and must be removed.
    QFStatus copied = target.isValid() ? copyContents(sourceFolder.get(), target.get(), owner, 0)
                                       : QFStatus(failure(QStringLiteral("open"), targetName));
    if (copied.ok()) {
        copied = handOver(target.get(), owner, kFolderMode, targetName);
    }
    // Reached only after mkdirat made the folder, so a folder that already had this name is never
    // removed.
    if (copied.failed()) {
        // Root-made files left half-copied in a shared temporary folder would be a leak.
        removeTree(parent.get(), targetName);
        return copied.error();
    }
    return QFile::decodeName(parentPath + '/' + targetName);
}
