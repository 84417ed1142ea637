/** @brief Unpacks a connection update package: a gzip-compressed tar file. */
#pragma once

#include "framework/core/QFError.h"

#include <QByteArray>
#include <QString>

/// The package comes from the network, so unpacking trusts none of it: only a gzip-compressed
/// tar is read; entries with absolute paths, ".." components or links are refused, as are
/// device, FIFO and socket entries; the whole package may unpack to at most `kSizeLimit` bytes
/// and `kEntryLimit` entries. Any refusal fails the whole package.
///
/// Thread contract: stateless; any thread.
class ConnectionUpdatePackage {
public:
    static constexpr qint64 kSizeLimit = 64 * 1024 * 1024;
    static constexpr int kEntryLimit = 10'000;

    /// Unpacks `package` into the existing folder `folder` and answers the path of the package's
    /// top folder there: the first entry's name up to its first "/" (a package is one folder of
    /// profiles).
    static QFResult<QString> unpack(const QByteArray& package, const QString& folder);
};
