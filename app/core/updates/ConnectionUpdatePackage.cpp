/*
 * Unpacks a gzip-compressed tar held in memory into a folder and returns the path of the top-level
 * item named by its first entry. Entries are handled in archive order, and each must pass the
 * checks on count, name and type before anything is created for it. The size limit is applied
 * while the data is being written. The first problem ends the run with an error, and whatever was
 * written by then stays in the folder, so cleaning up is left to the caller.
 */
#include "app/core/updates/ConnectionUpdatePackage.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <archive.h>
#include <archive_entry.h>

#include <memory>

namespace {

struct ArchiveReadFree {
    void operator()(archive* handle) const { archive_read_free(handle); }
};
using ArchiveReader = std::unique_ptr<archive, ArchiveReadFree>;

QFError packageError(const QString& what) {
    return QFError{QStringLiteral("package"), 1,
                   QStringLiteral("unpack connection package: ") + what};
}

/// A relative path of plain components: no "", ".", ".." or absolute start.
bool isSafeRelativePath(const QString& path) {
    if (path.isEmpty() || path.startsWith(QLatin1Char('/'))) {
        return false;
    }
    QString trimmed = path;
    // Folder entries in a tar usually end in a slash, so "app/" has to pass as "app". An empty
    // part further in, as in "a//b", is still refused.
    while (trimmed.endsWith(QLatin1Char('/'))) {
        trimmed.chop(1);
    }
    const QStringList parts = trimmed.split(QLatin1Char('/'));
    for (const QString& part : parts) {
        if (part.isEmpty() || part == QStringLiteral(".") || part == QStringLiteral("..")) {
            return false;
        }
    }
    return true;
}

} // namespace

QFResult<QString> ConnectionUpdatePackage::unpack(const QByteArray& package,
                                                  const QString& folder) {
    ArchiveReader reader(archive_read_new());
    if (!reader) {
        return packageError(QStringLiteral("no reader"));
    }
    // Only gzip and tar are enabled, so the library does not recognise other archive formats.
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_memory(reader.get(), package.constData(), size_t(package.size())) !=
        ARCHIVE_OK) {
        return packageError(QString::fromUtf8(archive_error_string(reader.get())));
    }
    QString topFolder;
    qint64 unpacked = 0;
    int entries = 0;
    archive_entry* entry = nullptr;
    for (;;) {
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) {
            break;
        }
        // Warnings from the library also end the run, since anything but ARCHIVE_OK is treated as
        // a failure.
        if (status != ARCHIVE_OK) {
            return packageError(QString::fromUtf8(archive_error_string(reader.get())));
        }
        // The reader also accepts an uncompressed tar. The filters in use are checked once a
        // header has been read, hence the test inside the loop.
        if (archive_filter_code(reader.get(), 0) != ARCHIVE_FILTER_GZIP) {
            return packageError(QStringLiteral("not gzip-compressed"));
        }
        // Folders count too, and exactly kEntryLimit entries are still accepted.
        if (++entries > kEntryLimit) {
            return packageError(QStringLiteral("too many entries"));
        }
        const char* rawName = archive_entry_pathname(entry);
        // An entry without a readable name becomes an empty string, which the path check refuses.
        const QString name = rawName ? QString::fromUtf8(rawName) : QString();
        if (!isSafeRelativePath(name)) {
            return packageError(QStringLiteral("unsafe entry name \"%1\"").arg(name));
        }
        if (topFolder.isEmpty()) {
            // For a first entry "pkg/bin/tool" this is "pkg". Later entries do not change it.
            topFolder = name.section(QLatin1Char('/'), 0, 0);
        }
        const QString target = folder + QLatin1Char('/') + name;
        const mode_t type = archive_entry_filetype(entry);
        if (type == AE_IFDIR) {
            if (!QDir().mkpath(target)) {
                return packageError(QStringLiteral("create folder ") + name);
            }
            continue;
        }
        // Symbolic links and devices are refused by type. A hard link needs its own test because
        // its entry can carry the type of a regular file.
        if (type != AE_IFREG || archive_entry_hardlink(entry) != nullptr) {
            return packageError(QStringLiteral("entry \"%1\" is not a plain file").arg(name));
        }
        // An archive may list a file without listing its folder first.
        if (!QDir().mkpath(QFileInfo(target).path())) {
            return packageError(QStringLiteral("create folder for ") + name);
        }
        QFile file(target);
        // A name given twice must not write through what the first one made.
        if (QFileInfo(target).isSymLink() ||
            !file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            return packageError(QStringLiteral("create file ") + name);
        }
        char buffer[16384];
        for (;;) {
            const la_ssize_t count = archive_read_data(reader.get(), buffer, sizeof buffer);
            if (count < 0) {
                return packageError(QString::fromUtf8(archive_error_string(reader.get())));
            }
            if (count == 0) {
                break;
            }
            // Counts the bytes really unpacked, over all files together, rather than the sizes the
            // headers claim. The check comes before the write, so no more than kSizeLimit bytes
            // reach the disk.
            unpacked += count;
            if (unpacked > kSizeLimit) {
                return packageError(QStringLiteral("larger than the size limit"));
            }
            if (file.write(buffer, count) != count) {
                return packageError(QStringLiteral("write ") + name);
            }
        }
    }
    // Any accepted name has a non-empty first component, so this is empty only when the archive
    // held no entries.
    if (topFolder.isEmpty()) {
        return packageError(QStringLiteral("no entries"));
    }
    return folder + QLatin1Char('/') + topFolder;
}
