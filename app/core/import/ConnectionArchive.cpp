/*
 * Reads a zip or gzip-compressed tar bundle into memory and writes its entries out below a folder.
 * `readFile` loads the file and passes it to `read`, which checks every entry and returns either
 * the full list or an error, never a part of it. `unpack` takes such a list and creates folders
 * and files, stopping at the first failure. Reading touches no disk beyond the bundle, so a
 * refused bundle leaves nothing behind.
 */
#include "app/core/import/ConnectionArchive.h"

#include "framework/core/QFFileDescriptor.h"

#include <QFile>
#include <QStringDecoder>
#include <QStringList>

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct ArchiveFree {
    void operator()(archive* handle) const { archive_read_free(handle); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

// Code 1 stands for an unreadable or refused archive; `readFile` uses 2 for a file that does not
// open and `unpack` uses 3 for a refused name.
QFError archiveError(const QString& message) {
    return {QStringLiteral("archive"), 1, QStringLiteral("read archive: ") + message};
}

// Call it while the handle is alive: the library's text belongs to the handle and is copied here.
QFError libraryError(archive* handle) {
    const char* text = archive_error_string(handle);
    return archiveError(text ? QString::fromLocal8Bit(text) : QStringLiteral("unreadable"));
}

/// Strict UTF-8: a name that does not decode is refused rather than guessed at.
std::optional<QString> decodedName(const char* raw) {
    if (raw == nullptr) {
        return std::nullopt;
    }
    // Stateless makes a sequence cut off at the end of the name an error at once, instead of being
    // kept for a next call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString name = decoder.decode(QByteArrayView(raw));
    if (decoder.hasError()) {
        return std::nullopt;
    }
    return name;
}

// The handle reads straight from `bytes` without a copy, so `bytes` must outlive it. Null means
// that the archive could not be opened; only the format asked for is enabled, so a zip given as a
// tar is not recognised.
ArchivePtr openReader(const QByteArray& bytes, ConnectionArchive::Format format) {
    ArchivePtr handle(archive_read_new());
    if (!handle) {
        return handle;
    }
    if (format == ConnectionArchive::Format::CompressedTar) {
        archive_read_support_filter_gzip(handle.get());
        archive_read_support_format_tar(handle.get());
    } else {
        // The central directory is authoritative: the streaming reader would trust local headers.
        archive_read_support_format_zip_seekable(handle.get());
    }
    if (archive_read_open_memory(handle.get(), bytes.constData(),
                                 static_cast<size_t>(bytes.size())) != ARCHIVE_OK) {
        handle.reset();
    }
    return handle;
}

/// Makes every missing folder of `relative` below `root` with mode 0755.
QFStatus makeFolders(const QString& root, const QStringList& components) {
    QString path = root;
    for (const QString& component : components) {
        path += QLatin1Char('/') + component;
        const QByteArray encoded = QFile::encodeName(path);
        if (::mkdir(encoded.constData(), 0755) == 0) {
            continue;
        }
        // Saved because lstat may overwrite errno.
        const int error = errno;
        struct stat status {};
        // An existing folder is fine, which lets entries share parents. lstat reports a link as a
        // link, so a link to a folder is refused as ENOTDIR and nothing is written through it.
        if (error != EEXIST || ::lstat(encoded.constData(), &status) != 0 ||
            !S_ISDIR(status.st_mode)) {
            return QFError::fromErrno(error == EEXIST ? ENOTDIR : error,
                                      QStringLiteral("create folder ") + path);
        }
    }
    return {};
}

// O_EXCL refuses a path that already exists, even as a dangling link: an existing file is never
// overwritten, and a second entry of the same name fails with EEXIST.
QFStatus writeNewFile(const QString& path, const QByteArray& data) {
    const QByteArray encoded = QFile::encodeName(path);
    QFFileDescriptor file(
        ::open(encoded.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (file.get() < 0) {
        return QFError::fromErrno(errno, QStringLiteral("create ") + path);
    }
    // The umask must not narrow it: the copy is read like any profile file.
    if (::fchmod(file.get(), 0644) != 0) {
        return QFError::fromErrno(errno, QStringLiteral("chmod ") + path);
    }
    qsizetype written = 0;
    while (written < data.size()) {
        const ssize_t count = ::write(file.get(), data.constData() + written,
                                      static_cast<size_t>(data.size() - written));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        // A write of 0 bytes sets no errno, so it is reported as EIO; going round again could loop
        // for ever.
        if (count <= 0) {
            return QFError::fromErrno(count < 0 ? errno : EIO, QStringLiteral("write ") + path);
        }
        written += count;
    }
    return {};
}

} // namespace

// Compares whole components: "a/../b" is refused, while "a..b" and "./a" pass. Both `read` and
// `unpack` depend on this to stay below the target folder.
bool ConnectionArchive::isAcceptableName(const QString& name) {
    if (name.isEmpty() || name.startsWith(QLatin1Char('/'))) {
        return false;
    }
    const QStringList components = name.split(QLatin1Char('/'));
    return !components.contains(QStringLiteral(".."));
}

QFResult<QList<ConnectionArchive::Entry>>
ConnectionArchive::read(const QByteArray& bytes, Format format, const Limits& limits) {
    ArchivePtr handle = openReader(bytes, format);
    if (!handle) {
        return archiveError(QStringLiteral("not an archive of the expected kind"));
    }
    QList<Entry> entries;
    qint64 total = 0;
    while (true) {
        archive_entry* header = nullptr;
        const int status = archive_read_next_header(handle.get(), &header);
        if (status == ARCHIVE_EOF) {
            break;
        }
        // A warning still delivers a usable header, so only worse results end the reading.
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
            return libraryError(handle.get());
        }
        // Tested after the end-of-archive check, so a bundle with exactly the maximum number of
        // entries is accepted.
        if (entries.size() >= limits.maximumEntries) {
            return archiveError(QStringLiteral("too many entries"));
        }
        const std::optional<QString> raw = decodedName(archive_entry_pathname(header));
        if (!raw) {
            return archiveError(QStringLiteral("an entry's name is not UTF-8"));
        }
        const mode_t type = archive_entry_filetype(header);
        Entry entry;
        entry.isFolder = type == AE_IFDIR;
        entry.name = *raw;
        // Folder names usually end in a slash: "conf/" becomes "conf". A name of slashes alone
        // becomes empty and is refused below.
        while (entry.name.endsWith(QLatin1Char('/'))) {
            entry.name.chop(1);
        }
        if (!isAcceptableName(entry.name)) {
            return archiveError(
                QStringLiteral("the entry name \"%1\" leaves the bundle").arg(*raw));
        }
        // Links would let the import read or write whatever they point at.
        if (archive_entry_hardlink(header) != nullptr || (type != AE_IFREG && !entry.isFolder)) {
            return archiveError(
                QStringLiteral("\"%1\" is neither a file nor a folder").arg(entry.name));
        }
        if (!entry.isFolder) {
            char chunk[16384];
            while (true) {
                const la_ssize_t count = archive_read_data(handle.get(), chunk, sizeof chunk);
                if (count < 0) {
                    return libraryError(handle.get());
                }
                if (count == 0) {
                    break;
                }
                // Counts the bytes really unpacked, over all entries together, and not the sizes
                // that the headers claim. The test comes before the append: with a limit of
                // 20,000, chunks of 16,384 and 4,000 make 20,384, and the second is never stored.
                total += count;
                if (total > limits.maximumBytes) {
                    return archiveError(QStringLiteral("the unpacked size exceeds the limit"));
                }
                entry.data.append(chunk, static_cast<qsizetype>(count));
            }
        }
        entries.append(std::move(entry));
    }
    return entries;
}

QFResult<QList<ConnectionArchive::Entry>> ConnectionArchive::readFile(const QString& path,
                                                                      Format format) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return QFError{QStringLiteral("archive"), 2,
                       QStringLiteral("open ") + path + QStringLiteral(": ") + file.errorString()};
    }
    const Limits limits;
    // The limit meant for the unpacked bytes is applied to the packed file too, before anything is
    // loaded.
    if (file.size() > limits.maximumBytes) {
        return archiveError(path + QStringLiteral(" is too large"));
    }
    // The read has its own bound because the file can grow after the size check.
    return read(file.read(limits.maximumBytes + 1), format, limits);
}

// `folder` must already exist, since only the folders below it are created. After a failure, what
// earlier entries wrote stays on disk.
QFStatus ConnectionArchive::unpack(const QList<Entry>& entries, const QString& folder) {
    for (const Entry& entry : entries) {
        // Checked again because the list is the caller's and need not come from `read`.
        if (!isAcceptableName(entry.name)) {
            return QFError{QStringLiteral("archive"), 3,
                           QStringLiteral("unpack ") + entry.name + QStringLiteral(": refused")};
        }
        QStringList components = entry.name.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        if (entry.isFolder) {
            if (const QFStatus made = makeFolders(folder, components); made.failed()) {
                return made;
            }
            continue;
        }
        // There is always a last component: an accepted name is not empty and does not start with
        // a slash. For "a/b/c.conf" the file name is "c.conf", and "a" and "b" remain as its
        // folders.
        const QString fileName = components.takeLast();
        // An archive need not list a file's folders, or may list them after the file, so they are
        // made here.
        if (const QFStatus made = makeFolders(folder, components); made.failed()) {
            return made;
        }
        const QString parent = components.isEmpty()
                                   ? folder
                                   : folder + QLatin1Char('/') + components.join(QLatin1Char('/'));
        if (const QFStatus written = writeNewFile(parent + QLatin1Char('/') + fileName, entry.data);
            written.failed()) {
            return written;
        }
    }
    return {};
}
