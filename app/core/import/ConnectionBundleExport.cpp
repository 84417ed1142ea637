/*
 * Packs a connection folder into a bundle, as a copied folder or as a gzip tar, without a
 * half-made result ever showing at the target name. Both exports check the source, make a staged
 * item under a hidden name beside the target, fill it from the list collectMembers builds and hand
 * it to moveIntoPlace for the rename. StagedEntry owns the staged name meanwhile, so an early
 * return removes what was made so far. The first step that fails ends the export, and its error is
 * what the caller gets.
 */
#include "app/core/import/ConnectionBundleExport.h"

#include "app/core/support/QFUtilities.h"
#include "framework/core/QFFileDescriptor.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;

struct ArchiveWriteFree {
    void operator()(archive* handle) const { archive_write_free(handle); }
};
using ArchiveWritePtr = std::unique_ptr<archive, ArchiveWriteFree>;

struct ArchiveEntryFree {
    void operator()(archive_entry* entry) const { archive_entry_free(entry); }
};
using ArchiveEntryPtr = std::unique_ptr<archive_entry, ArchiveEntryFree>;

QFError exportError(const QString& operation, const QString& reason) {
    return {QStringLiteral("export"), 1, operation + QStringLiteral(": ") + reason};
}

// Removes a folder with its contents, or a single file. isDir follows links, so the isSymLink test
// sends a link to a folder to QFile::remove, which unlinks the link and leaves the folder it
// points to alone.
bool removeEntry(const QString& path) {
    const QFileInfo info(path);
    if (info.isDir() && !info.isSymLink()) {
        return QDir(path).removeRecursively();
    }
    return QFile::remove(path) || !info.exists();
}

/// A staged file or folder beside the target: removed when the export ends, unless it was
/// renamed into place (after a swap it holds the earlier target, which then goes).
class StagedEntry {
public:
    StagedEntry() = default;
    explicit StagedEntry(QString path) : m_path(std::move(path)) {}
    ~StagedEntry() {
        if (!m_path.isEmpty()) {
            removeEntry(m_path);
        }
    }
    // A copy would own the same path, and whichever of the two was destroyed first would delete
    // the entry under the other.
    StagedEntry(const StagedEntry&) = delete;
    StagedEntry& operator=(const StagedEntry&) = delete;

    const QString& path() const { return m_path; }
    void release() { m_path.clear(); }

private:
    QString m_path;
};

/// What a staged name adds to a name, and what the earlier target's name set aside beside it adds
/// to that; the longest file name a file system takes, in bytes.
const QString kStagedEnding = QStringLiteral(".XXXXXX");
const QByteArray kAsideEnding = QByteArrayLiteral(".old");
constexpr qsizetype kMaxNameBytes = 255;

/// The template of a staged name: hidden, beside `target`, named after it, as much of the name as
/// leaves room for the staged ending and the aside ending: the name the user chose may be as long
/// as a name can be.
QByteArray stagedTemplate(const QString& target) {
    const QFileInfo info(target);
    // 255 bytes less the leading dot, 7 for the staged ending and 4 for the aside ending leave 243
    // for the target's own name. Both endings are ASCII, so their character counts are byte
    // counts.
    const qsizetype room = kMaxNameBytes - 1 - kStagedEnding.size() - kAsideEnding.size();
    return QFile::encodeName(info.absolutePath() + QStringLiteral("/.") +
                             QFUtilities::leftWithinUTF8Bytes(info.fileName(), room) +
                             kStagedEnding);
}

// One thing to export, with its path relative to the connection folder. An empty path stands for
// that folder itself, which is how the archive's first entry is written.
struct Member {
    QString relative;
    bool isFolder = false;
};

/// The regular files and folders below `folder`, each folder before its contents, by name.
void collectMembers(const QString& folder, const QString& prefix, QList<Member>& members) {
    const QFileInfoList entries = QDir(folder).entryInfoList(
        QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
    for (const QFileInfo& entry : entries) {
        // Tested before isDir, which follows links: a link to a parent folder would otherwise send
        // the recursion round in circles.
        if (entry.isSymLink()) {
            continue;
        }
        const QString relative = prefix + entry.fileName();
        // For a file a.key in the folder keys, the folder is appended as keys, the recursion gets
        // the prefix keys/ and the file becomes keys/a.key. The folder comes first so that
        // exportFolderBundle has made it before copying into it.
        if (entry.isDir()) {
            members.append({relative, true});
            collectMembers(entry.filePath(), relative + QLatin1Char('/'), members);
        } else if (entry.isFile()) {
            members.append({relative, false});
        }
    }
}

QFResult<QByteArray> readWhole(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return exportError(QStringLiteral("read ") + path, file.errorString());
    }
    QByteArray data = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        return exportError(QStringLiteral("read ") + path, file.errorString());
    }
    return data;
}

// Loads the source whole before creating the destination, so an unreadable source leaves no empty
// file behind. O_EXCL makes an existing destination an error instead of overwriting it.
QFStatus copyFile(const QString& source, const QString& destination) {
    QFResult<QByteArray> data = readWhole(source);
    if (!data) {
        return data.error();
    }
    const QByteArray name = QFile::encodeName(destination);
    QFFileDescriptor fd(
        ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode));
    if (!fd.isValid()) {
        return QFError::fromErrno(errno, QStringLiteral("create ") + destination);
    }
    // The umask must not narrow the mode the bundle promises.
    if (::fchmod(fd.get(), kFileMode) != 0) {
        return QFError::fromErrno(errno, QStringLiteral("chmod ") + destination);
    }
    const char* bytes = data.value().constData();
    size_t left = static_cast<size_t>(data.value().size());
    // write may take fewer bytes than offered: of 10000 bytes with 4096 written, the next round
    // offers the remaining 5904 from where the last one stopped. A signal that arrives before
    // anything is written gives EINTR, and the same call is repeated.
    while (left > 0) {
        const ssize_t written = ::write(fd.get(), bytes, left);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return QFError::fromErrno(errno, QStringLiteral("write ") + destination);
        }
        bytes += written;
        left -= static_cast<size_t>(written);
    }
    return {};
}

bool pathExists(const QByteArray& name) {
    struct stat status {};
    return ::lstat(name.constData(), &status) == 0;
}

/// Renames `staged` to `target`. Something already at `target` is swapped out in the same
/// rename and left at the staged name, for the caller's clean-up to remove.
QFStatus moveIntoPlace(StagedEntry& staged, const QString& target) {
    const QByteArray from = QFile::encodeName(staged.path());
    const QByteArray to = QFile::encodeName(target);
    // With RENAME_NOREPLACE the check for an existing target and the rename are one step, so
    // something that appears there at the last moment is not overwritten.
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0) {
        staged.release();
        return {};
    }
    int error = errno;
    if (error == EEXIST) {
        if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_EXCHANGE) ==
            0) {
            // Not released: the staged name now belongs to the earlier target, which the
            // destructor of the caller's StagedEntry deletes.
            return {};
        }
        error = errno;
    }
    if (error == EINVAL) {
        // A file system without either flag: the earlier target is set aside first and put back
        // when the new bundle cannot take its place.
        if (!pathExists(to)) {
            if (::rename(from.constData(), to.constData()) == 0) {
                staged.release();
                return {};
            }
            return QFError::fromErrno(errno, QStringLiteral("rename to ") + target);
        }
        const QByteArray aside = from + kAsideEnding;
        if (::rename(to.constData(), aside.constData()) != 0) {
            return QFError::fromErrno(errno, QStringLiteral("rename ") + target);
        }
        if (::rename(from.constData(), to.constData()) != 0) {
            // Saved before the rename back, which may overwrite errno.
            error = errno;
            ::rename(aside.constData(), to.constData());
            return QFError::fromErrno(error, QStringLiteral("rename to ") + target);
        }
        staged.release();
        // The new bundle is in place by now, so failing to remove the earlier one does not fail
        // the export.
        removeEntry(QFile::decodeName(aside));
        return {};
    }
    return QFError::fromErrno(error, QStringLiteral("rename to ") + target);
}

QFStatus sourceFolderStatus(const QString& connectionFolder) {
    const QFileInfo source(connectionFolder);
    if (!source.isDir() || source.isSymLink()) {
        return exportError(QStringLiteral("export ") + connectionFolder,
                           QStringLiteral("not a folder"));
    }
    return {};
}

// The text belongs to the handle, so this must run before the handle is freed. libarchive may have
// no text to give, hence the fallback.
QFError archiveWriteError(archive* handle, const QString& target) {
    const char* text = archive_error_string(handle);
    return exportError(QStringLiteral("write archive ") + target,
                       text ? QString::fromLocal8Bit(text) : QStringLiteral("failed"));
}

// Adds one member to the open archive. A file's contents are read in full before the header is
// written, since the tar header states the size and the data that follows must match it.
QFStatus writeMember(archive* handle, const QString& connectionFolder, const QString& topName,
                     const Member& member, const QString& target) {
    const QString path = connectionFolder + QLatin1Char('/') + member.relative;
    QByteArray data;
    if (!member.isFolder) {
        QFResult<QByteArray> read = readWhole(path);
        if (!read) {
            return read.error();
        }
        data = std::move(read).value();
    }
    ArchiveEntryPtr entry(archive_entry_new());
    if (!entry) {
        return exportError(QStringLiteral("write archive ") + target, QStringLiteral("no memory"));
    }
    // Names as tar writes them: below the top folder, a folder's with a trailing "/".
    QString name = topName;
    // With the top folder ab12, the empty path gives ab12/, the folder keys gives ab12/keys/ and
    // the file keys/a.key gives ab12/keys/a.key.
    if (!member.relative.isEmpty()) {
        name += QLatin1Char('/') + member.relative;
    }
    if (member.isFolder) {
        name += QLatin1Char('/');
    }
    const QByteArray encodedName = QFile::encodeName(name);
    archive_entry_set_pathname(entry.get(), encodedName.constData());
    archive_entry_set_filetype(entry.get(), member.isFolder ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(entry.get(), member.isFolder ? kFolderMode : kFileMode);
    archive_entry_set_size(entry.get(), member.isFolder ? 0 : data.size());
    archive_entry_set_uid(entry.get(), ::getuid());
    archive_entry_set_gid(entry.get(), ::getgid());
    archive_entry_set_mtime(entry.get(), QFileInfo(path).lastModified().toSecsSinceEpoch(), 0);
    // Warnings are let through; codes below ARCHIVE_WARN are failures and end the export.
    if (archive_write_header(handle, entry.get()) < ARCHIVE_WARN) {
        return archiveWriteError(handle, target);
    }
    if (!data.isEmpty() &&
        archive_write_data(handle, data.constData(), static_cast<size_t>(data.size())) !=
            static_cast<la_ssize_t>(data.size())) {
        return archiveWriteError(handle, target);
    }
    return {};
}

} // namespace

QFStatus ConnectionBundleExport::exportFolderBundle(const QString& connectionFolder,
                                                    const QString& target) {
    if (const QFStatus source = sourceFolderStatus(connectionFolder); source.failed()) {
        return source;
    }
    QByteArray stagedName = stagedTemplate(target);
    // mkdtemp replaces the XXXXXX in the buffer with the characters it chose, so stagedName holds
    // the real path from here on.
    if (::mkdtemp(stagedName.data()) == nullptr) {
        return QFError::fromErrno(errno, QStringLiteral("create a folder beside ") + target);
    }
    StagedEntry staged(QFile::decodeName(stagedName));
    QList<Member> members;
    collectMembers(connectionFolder, QString(), members);
    for (const Member& member : members) {
        const QString destination = staged.path() + QLatin1Char('/') + member.relative;
        if (member.isFolder) {
            const QByteArray name = QFile::encodeName(destination);
            if (::mkdir(name.constData(), kFolderMode) != 0 ||
                ::chmod(name.constData(), kFolderMode) != 0) {
                return QFError::fromErrno(errno, QStringLiteral("create folder ") + destination);
            }
        } else if (const QFStatus copied =
                       copyFile(connectionFolder + QLatin1Char('/') + member.relative, destination);
                   copied.failed()) {
            return copied;
        }
    }
    // mkdtemp makes the folder with mode 0700, so other users cannot enter it until it has been
    // filled and this line opens it.
    if (::chmod(stagedName.constData(), kFolderMode) != 0) {
        return QFError::fromErrno(errno, QStringLiteral("chmod ") + staged.path());
    }
    return moveIntoPlace(staged, target);
}

QFStatus ConnectionBundleExport::exportCompressedBundle(const QString& connectionFolder,
                                                        const QString& target) {
    if (const QFStatus source = sourceFolderStatus(connectionFolder); source.failed()) {
        return source;
    }
    QByteArray stagedName = stagedTemplate(target);
    QFFileDescriptor fd(::mkostemp(stagedName.data(), O_CLOEXEC));
    if (!fd.isValid()) {
        return QFError::fromErrno(errno, QStringLiteral("create a file beside ") + target);
    }
    StagedEntry staged(QFile::decodeName(stagedName));
    if (::fchmod(fd.get(), kFileMode) != 0) {
        return QFError::fromErrno(errno, QStringLiteral("chmod ") + staged.path());
    }

    // Declared after fd and staged, so an early return frees the archive first, while the
    // descriptor it writes to is still open. archive_write_open_fd leaves closing that descriptor
    // to the caller.
    ArchiveWritePtr handle(archive_write_new());
    if (!handle || archive_write_add_filter_gzip(handle.get()) != ARCHIVE_OK ||
        archive_write_set_format_gnutar(handle.get()) != ARCHIVE_OK ||
        archive_write_open_fd(handle.get(), fd.get()) != ARCHIVE_OK) {
        return handle ? archiveWriteError(handle.get(), target)
                      : exportError(QStringLiteral("write archive ") + target,
                                    QStringLiteral("no memory"));
    }
    const QString topName = QFileInfo(connectionFolder).fileName();
    // The empty path stands for the top folder, which must come first:
    // ConnectionFileOpener::profileInBundle takes the bundle folder's name from the first entry.
    QList<Member> members{{QString(), true}};
    collectMembers(connectionFolder, QString(), members);
    for (const Member& member : members) {
        if (const QFStatus written =
                writeMember(handle.get(), connectionFolder, topName, member, target);
            written.failed()) {
            return written;
        }
    }
    // Closing flushes the compressor and writes the end blocks: its failure is a short archive.
    if (archive_write_close(handle.get()) != ARCHIVE_OK) {
        return archiveWriteError(handle.get(), target);
    }
    handle.reset();
    // Write errors the system has held back can surface here, before the earlier target is
    // replaced.
    if (::fsync(fd.get()) != 0) {
        return QFError::fromErrno(errno, QStringLiteral("write ") + staged.path());
    }
    fd.reset();
    return moveIntoPlace(staged, target);
}
