/** @brief Archives for the import tests: made by Debian's tar and zip where the real programs'
 *  output matters, and entry by entry with libarchive where a hostile archive is needed. */
#pragma once

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <archive.h>
#include <archive_entry.h>

#include <sys/stat.h>

/// One entry to write: a file (with data), a folder (name ending in "/"), or a link to `target`.
struct ArchiveTestEntry {
    QByteArray name;
    QByteArray data;
    QByteArray symlinkTarget;
    QByteArray hardlinkTarget;
};

/// A gzip tar (`zip` false) or a zip with the entries in order; `stored` writes zip entries
/// without compression.
inline QByteArray makeArchive(const QList<ArchiveTestEntry>& entries, bool zip,
                              bool stored = false) {
    archive* writer = archive_write_new();
    if (zip) {
        archive_write_set_format_zip(writer);
        if (stored) {
            archive_write_set_format_option(writer, "zip", "compression", "store");
        }
    } else {
        archive_write_set_format_pax_restricted(writer);
        archive_write_add_filter_gzip(writer);
    }
    QByteArray output(1 << 20, '\0');
    size_t used = 0;
    archive_write_open_memory(writer, output.data(), static_cast<size_t>(output.size()), &used);
    for (const ArchiveTestEntry& test : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, test.name.constData());
        if (!test.symlinkTarget.isEmpty()) {
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, test.symlinkTarget.constData());
            archive_entry_set_perm(entry, 0777);
        } else if (!test.hardlinkTarget.isEmpty()) {
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, test.hardlinkTarget.constData());
            archive_entry_set_perm(entry, 0644);
        } else if (test.name.endsWith('/')) {
            archive_entry_set_filetype(entry, AE_IFDIR);
            archive_entry_set_perm(entry, 0755);
        } else {
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_perm(entry, 0644);
            archive_entry_set_size(entry, test.data.size());
        }
        archive_write_header(writer, entry);
        if (!test.data.isEmpty()) {
            archive_write_data(writer, test.data.constData(),
                               static_cast<size_t>(test.data.size()));
        }
        archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
    output.truncate(static_cast<qsizetype>(used));
    return output;
}

/// Runs a program in `folder`; true when it exited 0.
inline bool runIn(const QString& folder, const QString& program, const QStringList& arguments) {
    QProcess process;
    process.setWorkingDirectory(folder);
    process.start(program, arguments);
    return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

/// The permission bits of `path` (not following a link); -1 when it is missing.
inline int posixMode(const QString& path) {
    struct stat status {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0
               ? static_cast<int>(status.st_mode & 07777)
               : -1;
}
