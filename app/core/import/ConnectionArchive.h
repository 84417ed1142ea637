/** @brief The packed connection bundles (".tolz", ".cxvpn"): read with libarchive, checked entry
 *  by entry, unpacked into a folder of the caller's. */
#pragma once

#include "framework/core/QFError.h"

#include <QByteArray>
#include <QList>
#include <QString>

/// An archive is taken whole or not at all. Every entry must be a regular file or a folder whose
/// name is valid UTF-8, relative and free of ".." components; a link, a device, an absolute name
/// or a climbing name refuses the whole archive, so unpacking never writes or reads outside the
/// target folder. Entry count and unpacked size are capped, so a small hostile file cannot fill
/// the disk. Reading is a pure function of the bytes (it is fuzzed).
///
/// Thread contract: no shared state; any thread.
class ConnectionArchive {
public:
    enum class Format {
        CompressedTar, ///< gzip-compressed tar (".tolz")
        Zip,           ///< zip, stored or deflated entries (".cxvpn")
    };
    struct Entry {
        QString name; ///< as stored, without a trailing "/" for folders
        bool isFolder = false;
        QByteArray data;
    };
    struct Limits {
        qsizetype maximumEntries = 4096;
        qint64 maximumBytes = qint64{64} * 1024 * 1024; ///< unpacked, all entries together
    };

    /// The entries in archive order, or why the archive is refused.
    static QFResult<QList<Entry>> read(const QByteArray& archive, Format format,
                                       const Limits& limits);
    static QFResult<QList<Entry>> read(const QByteArray& archive, Format format) {
        return read(archive, format, Limits());
    }
    /// Reads the file at `path` (refused when larger than the byte limit) and its entries.
    static QFResult<QList<Entry>> readFile(const QString& path, Format format);

    /// Writes `entries` below `folder` (which must exist): folders 0755, files 0644, each file
    /// created new (a name met twice fails). Fails on the first entry that cannot be written.
    static QFStatus unpack(const QList<Entry>& entries, const QString& folder);

    /// Whether `name` is one an entry may carry: not empty, relative, no ".." component.
    static bool isAcceptableName(const QString& name);
};
