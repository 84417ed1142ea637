/*
 * Merges the DNS settings of tunnel links into resolv.conf and puts the host's own state back once
 * no link is left. A reflection loads the backup, reads the path as it stands and compares the two
 * to decide whose file is there. It then composes a new text from the host's text and the links,
 * saves a backup with both the host's state and that text, and only then replaces the file. The
 * backup file is the only memory between reflections, so a restarted process continues from it.
 */
#include "framework/platform/resolver/QFResolvConfBackend.h"

#include "framework/core/QFFileDescriptor.h"
#include "framework/core/QFLog.h"
#include "framework/core/QFPaths.h"
#include "framework/core/propertylists/QFPropertyList.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QVariantMap>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

const QString kSubsystem = QStringLiteral("resolver");
// A written file is recognised by the copy in the backup and not by this text, so new wording here
// does not make an older file look foreign. compose drops these lines when it parses a file, as it
// does other comments.
const QByteArray kHeader = "# Written by the Pathmoor helper while a VPN connection sets DNS; the\n"
                           "# previous file comes back when the connection ends.\n";
constexpr qint64 kMaxFileSize = qint64{1024} * 1024;

using FileState = QFResolvConfBackend::FileState;

QByteArray readAll(int fd) {
    QByteArray data;
    char chunk[8192];
    while (data.size() <= kMaxFileSize) {
        const ssize_t count = ::read(fd, chunk, sizeof chunk);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break;
        }
        data.append(chunk, count);
    }
    return data;
}

// write may take fewer bytes than offered, so the loop resumes where the last call stopped: if 60
// of 100 bytes go out, the next call starts at offset 60 with 40 left. Empty data succeeds without
// a call.
QFStatus writeAll(int fd, const QByteArray& data, const QString& path) {
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t count = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return QFError::fromErrno(errno, QStringLiteral("write ") + path);
        }
        done += count;
    }
    return {};
}

// lstat looks at the path itself, so a symbolic link is recorded as a link, which restore needs to
// recreate it. Nothing at the path is a valid answer, the default Absent state; anything but a
// file or link is an error.
QFResult<FileState> readState(const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    FileState state;
    struct stat status {};
    if (::lstat(name.constData(), &status) != 0) {
        if (errno == ENOENT) {
            return state;
        }
        return QFError::fromErrno(errno, QStringLiteral("stat ") + path);
    }
    state.mode = status.st_mode & 07777;
    state.owner = status.st_uid;
    state.group = status.st_gid;
    if (S_ISLNK(status.st_mode)) {
        state.kind = FileState::Kind::Link;
        char target[4096];
        const ssize_t length = ::readlink(name.constData(), target, sizeof target);
        // readlink neither terminates the text nor reports truncation, so a target that fills the
        // whole buffer is refused as possibly cut; 4095 bytes is the longest accepted.
        if (length < 0 || size_t(length) >= sizeof target) {
            return QFError::fromErrno(length < 0 ? errno : ENAMETOOLONG,
                                      QStringLiteral("read link ") + path);
        }
        state.linkTarget = QFile::decodeName(QByteArray(target, length));
        // What the link points to is only the base for our file; it may well be missing.
        const QFFileDescriptor fd(::open(name.constData(), O_RDONLY | O_CLOEXEC));
        if (fd.isValid()) {
            state.contents = readAll(fd.get());
        }
        return state;
    }
    if (!S_ISREG(status.st_mode)) {
        return QFError{QStringLiteral("resolver"), EINVAL, path + QStringLiteral(" is not a file")};
    }
    state.kind = FileState::Kind::File;
    // O_NOFOLLOW makes the open fail if a link took the file's place after the lstat, instead of
    // reading through it.
    const QFFileDescriptor fd(::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.isValid()) {
        return QFError::fromErrno(errno, QStringLiteral("open ") + path);
    }
    state.contents = readAll(fd.get());
    return state;
}

/// Replaces the file at `path` by a new one holding `data`, atomically where the path allows it.
QFStatus replaceFile(const QString& path, const QByteArray& data, mode_t mode, uid_t owner,
                     gid_t group) {
    const QByteArray name = QFile::encodeName(path);
    // The temporary file sits in the same folder because rename works only within one file system.
    // rename acts on the name itself: if the path is a symbolic link, the link is replaced and its
    // target stays untouched.
    QByteArray temporary = name + ".pathmoor-XXXXXX";
    {
        QFFileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
        if (!fd.isValid()) {
            return QFError::fromErrno(errno, QStringLiteral("create a file beside ") + path);
        }
        QFStatus written = writeAll(fd.get(), data, path);
        // The file is the host's: a wrong owner is worth a line, never the resolver itself.
        if (::fchown(fd.get(), owner, group) != 0) {
            QFLog::warning(
                kSubsystem,
                QFError::fromErrno(errno, QStringLiteral("keep the owner of ") + path).message);
        }
        ::fchmod(fd.get(), mode);
        // The data must reach the disk before the rename; otherwise a power loss could leave the
        // name on an incomplete file.
        if (written.ok() && ::fsync(fd.get()) != 0) {
            written = QFError::fromErrno(errno, QStringLiteral("sync ") + path);
        }
        if (written.failed()) {
            ::unlink(temporary.constData());
            return written;
        }
    }
    if (::rename(temporary.constData(), name.constData()) == 0) {
        return {};
    }
    // Saved first, because unlink may overwrite errno.
    const int renameError = errno;
    ::unlink(temporary.constData());
    if (renameError != EBUSY && renameError != EXDEV) {
        return QFError::fromErrno(renameError, QStringLiteral("replace ") + path);
    }
    // A file that is a mount point (containers bind-mount resolv.conf) cannot be replaced, only
    // rewritten in place.
    const QFFileDescriptor fd(
        ::open(name.constData(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.isValid()) {
        return QFError::fromErrno(errno, QStringLiteral("open ") + path);
    }
    if (const QFStatus status = writeAll(fd.get(), data, path); status.failed()) {
        return status;
    }
    ::fchmod(fd.get(), mode);
    return {};
}

// The keys and the three kind words must match those in decodeState. The mode is stored as a plain
// number, so 0644 is saved as 420.
QVariantMap encodeState(const FileState& state) {
    const char* kind = state.kind == FileState::Kind::File   ? "file"
                       : state.kind == FileState::Kind::Link ? "link"
                                                             : "absent";
    return {{QStringLiteral("Kind"), QString::fromLatin1(kind)},
            {QStringLiteral("Contents"), state.contents},
            {QStringLiteral("LinkTarget"),
             state.linkTarget.isNull() ? QString(QStringLiteral("")) : state.linkTarget},
            {QStringLiteral("Mode"), qlonglong(state.mode)},
            {QStringLiteral("Owner"), qlonglong(state.owner)},
            {QStringLiteral("Group"), qlonglong(state.group)}};
}

// Gives nothing for an unknown kind or for a link without a target, since restore could not
// recreate either. The mode is cut to its permission bits again.
std::optional<FileState> decodeState(const QVariantMap& map) {
    FileState state;
    const QString kind = map.value(QStringLiteral("Kind")).toString();
    if (kind == QStringLiteral("file")) {
        state.kind = FileState::Kind::File;
    } else if (kind == QStringLiteral("link")) {
        state.kind = FileState::Kind::Link;
        state.linkTarget = map.value(QStringLiteral("LinkTarget")).toString();
        if (state.linkTarget.isEmpty()) {
            return std::nullopt;
        }
    } else if (kind != QStringLiteral("absent")) {
        return std::nullopt;
    }
    state.contents = map.value(QStringLiteral("Contents")).toByteArray();
    state.mode = mode_t(map.value(QStringLiteral("Mode")).toLongLong() & 07777);
    state.owner = uid_t(map.value(QStringLiteral("Owner")).toLongLong());
    state.group = gid_t(map.value(QStringLiteral("Group")).toLongLong());
    return state;
}

// What one reflection leaves for the next: the host's state to bring back, and the exact bytes
// meant for resolv.conf, by which the next reflection recognises its own file.
struct Backup {
    FileState original;
    QByteArray written;
};

std::optional<Backup> loadBackup(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > 4 * kMaxFileSize) {
        return std::nullopt;
    }
    const auto parsed = QFPropertyList::parse(file.readAll());
    if (!parsed) {
        QFLog::warning(kSubsystem,
                       QStringLiteral("unreadable %1: %2").arg(path, parsed.error().message));
        return std::nullopt;
    }
    const QVariantMap map = parsed.value().toMap();
    auto original = decodeState(map.value(QStringLiteral("Original")).toMap());
    if (!original) {
        return std::nullopt;
    }
    return Backup{*original, map.value(QStringLiteral("Written")).toByteArray()};
}

// The folder must exist before replaceFile runs, which creates its temporary file there. Mode 0600
// with the process's own IDs keeps other ordinary users from reading the backup.
QFStatus saveBackup(const QString& path, const Backup& backup) {
    const QVariantMap map{{QStringLiteral("Original"), encodeState(backup.original)},
                          {QStringLiteral("Written"), backup.written}};
    auto encoded = QFPropertyList::serialize(map, QFPropertyList::Format::Binary);
    if (!encoded) {
        return encoded.error();
    }
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        return QFError::fromErrno(errno, QStringLiteral("create the folder of ") + path);
    }
    return replaceFile(path, encoded.value(), 0600, ::geteuid(), ::getegid());
}

QFStatus removeBackup(const QString& path) {
    if (::unlink(QFile::encodeName(path).constData()) != 0 && errno != ENOENT) {
        return QFError::fromErrno(errno, QStringLiteral("remove ") + path);
    }
    return {};
}

// The first occurrence keeps its place, so the order of calls sets the priority: adding A, B and
// then B, C gives A, B, C.
void appendUnique(QStringList& list, const QStringList& items) {
    for (const QString& item : items) {
        if (!item.isEmpty() && !list.contains(item)) {
            list.append(item);
        }
    }
}

} // namespace

QFResolvConfBackend::QFResolvConfBackend() : QFResolvConfBackend(Options{}) {}

// Empty paths are filled in inside the initializer because m_options is const and cannot be
// assigned in the constructor body.
QFResolvConfBackend::QFResolvConfBackend(Options options)
    : m_options([&options] {
          if (options.resolvConfPath.isEmpty()) {
              options.resolvConfPath = QFPaths::rooted(QStringLiteral("/etc/resolv.conf"));
          }
          if (options.backupPath.isEmpty()) {
              options.backupPath = QFPaths::path(QFPaths::Key::HelperStateFolder) +
                                   QStringLiteral("/resolv.conf.saved");
          }
          return options;
      }()) {}

// Sorts the host's lines into servers, search domains and kept lines, and drops the rest. With
// host server H, a split tunnel with server S gives H, S; a full tunnel with server F gives F
// alone; both tunnels together give F, S. The host's search domains stay in each case, after those
// of full tunnels.
QByteArray QFResolvConfBackend::compose(const QByteArray& original,
                                        const QList<QFResolverLink>& links) {
    QStringList hostServers;
    QStringList hostSearch;
    QList<QByteArray> kept; // options and sortlist lines of the host's file
    for (const QByteArray& rawLine : original.split('\n')) {
        const QByteArray line = rawLine.trimmed();
        const QList<QByteArray> words = line.simplified().split(' ');
        const QByteArray keyword = words.value(0);
        if (keyword == "nameserver" && words.size() >= 2) {
            appendUnique(hostServers, {QString::fromLatin1(words[1])});
        } else if (keyword == "search" || keyword == "domain") {
            // The last search or domain line wins, as in the C library's resolver.
            hostSearch.clear();
            for (qsizetype i = 1; i < words.size(); ++i) {
                appendUnique(hostSearch, {QString::fromUtf8(words[i])});
            }
        } else if (keyword == "options" || keyword == "sortlist") {
            kept.append(line);
        }
    }

    QStringList servers;
    QStringList search;
    bool full = false;
    for (const QFResolverLink& link : links) {
        // A tunnel without servers cannot take every name: the host's servers stay.
        if (link.defaultRoute && !link.servers.isEmpty()) {
            full = true;
            appendUnique(servers, link.servers);
            appendUnique(search, link.searchDomains);
        }
    }
    if (!full) {
        // Without a tunnel that takes all names the host's own servers stay first.
        appendUnique(servers, hostServers);
    }
    appendUnique(search, hostSearch);
    for (const QFResolverLink& link : links) {
        // The exact opposite of the test in the first loop, so a link is added in one pass only. A
        // default-route link without servers lands here and still contributes its search domains.
        if (!link.defaultRoute || link.servers.isEmpty()) {
            appendUnique(servers, link.servers);
            appendUnique(search, link.searchDomains);
        }
    }

    QByteArray text = kHeader;
    for (const QString& server : servers) {
        text += "nameserver " + server.toLatin1() + '\n';
    }
    if (!search.isEmpty()) {
        text += "search " + search.join(QLatin1Char(' ')).toUtf8() + '\n';
    }
    for (const QByteArray& line : kept) {
        text += line + '\n';
    }
    return text;
}

// Does not touch the backup: reflect removes it after success, so a failed restore can be tried
// again.
QFStatus QFResolvConfBackend::restore(const FileState& original) {
    const QString& path = m_options.resolvConfPath;
    const QByteArray name = QFile::encodeName(path);
    switch (original.kind) {
    case FileState::Kind::File:
        return replaceFile(path, original.contents, original.mode, original.owner, original.group);
    case FileState::Kind::Link: {
        // The name is fixed, so a leftover from an interrupted run is removed first, as symlink
        // fails on an existing name. The rename then puts the link over the written file in one
        // step, with no moment at which resolv.conf is missing.
        const QByteArray temporary = name + ".pathmoor-link";
        ::unlink(temporary.constData());
        if (::symlink(QFile::encodeName(original.linkTarget).constData(), temporary.constData()) !=
            0) {
            return QFError::fromErrno(errno, QStringLiteral("create a link beside ") + path);
        }
        if (::lchown(temporary.constData(), original.owner, original.group) != 0) {
            QFLog::warning(
                kSubsystem,
                QFError::fromErrno(errno, QStringLiteral("keep the owner of ") + path).message);
        }
        if (::rename(temporary.constData(), name.constData()) != 0) {
            const auto error = QFError::fromErrno(errno, QStringLiteral("replace ") + path);
            ::unlink(temporary.constData());
            return error;
        }
        return {};
    }
    case FileState::Kind::Absent:
        if (::unlink(name.constData()) != 0 && errno != ENOENT) {
            return QFError::fromErrno(errno, QStringLiteral("remove ") + path);
        }
        return {};
    }
    return {};
}

// For example, host text H becomes W1 with the backup (H, W1). When the links change, the file
// still equals W1, so H is the base again and the backup becomes (H, W2). With no links, H returns
// and the backup goes.
QFStatus QFResolvConfBackend::reflect(const QList<QFResolverLink>& links, const QStringList&) {
    std::scoped_lock lock(m_fileLock);
    const QString& path = m_options.resolvConfPath;
    const std::optional<Backup> backup = loadBackup(m_options.backupPath);
    auto current = readState(path);
    if (!current) {
        return current.error();
    }
    // Still the file we wrote? Anything else was put there by someone after us.
    const bool ours = backup && current.value().kind == FileState::Kind::File &&
                      current.value().contents == backup->written;
    if (backup && !ours) {
        QFLog::notice(kSubsystem, path + QStringLiteral(" was changed by someone else; keeping "
                                                        "their file as the one to restore"));
    }

    if (links.isEmpty()) {
        if (!backup) {
            return {};
        }
        if (ours) {
            if (const QFStatus status = restore(backup->original); status.failed()) {
                return status; // the backup stays for the next try
            }
            QFLog::notice(kSubsystem, path + QStringLiteral(" restored as it was"));
        }
        // Also reached when the file is no longer ours: it stays as it is, and only the outdated
        // backup goes.
        return removeBackup(m_options.backupPath);
    }

    // While the file is ours, the base is the saved host state and not the text on disk; otherwise
    // servers of the previous reflection would count as the host's and stay in the file.
    const FileState original = ours ? backup->original : current.value();
    const QByteArray written = compose(original.contents, links);
    // The file and the backup's written text already hold these bytes, so neither needs a write.
    if (ours && written == current.value().contents) {
        return {};
    }
    // The backup goes first: whatever happens next, the host's own file can be brought back.
    if (const QFStatus status = saveBackup(m_options.backupPath, Backup{original, written});
        status.failed()) {
        return status;
    }
    // A link's own mode and owner do not describe a file, and an absent file has none, so both
    // cases get 0644 and root.
    const bool keepsFile = original.kind == FileState::Kind::File;
    const QFStatus replaced =
        replaceFile(path, written, keepsFile ? original.mode : 0644, keepsFile ? original.owner : 0,
                    keepsFile ? original.group : 0);
    if (replaced.failed()) {
        // The file is as it was, and so must be its backup: one that named the file not written
        // would make the next reflection take ours for someone else's, and keep it for good.
        const QFStatus kept =
            backup ? saveBackup(m_options.backupPath, *backup) : removeBackup(m_options.backupPath);
        if (kept.failed()) {
            QFLog::warning(kSubsystem, kept.error().message);
        }
    }
    return replaced;
}
