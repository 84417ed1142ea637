/** @brief Exporting a connection's folder as a bundle: a "tolv" folder or a "tolz" gzip tar. */
#pragma once

#include "framework/core/QFError.h"

#include <QString>

/// The bundle is made beside `target` under a temporary name and then renamed into place, so an
/// earlier file or folder at `target` stays whole until the new bundle is complete and is left as
/// it was when anything fails. An existing target is swapped with the new bundle in one rename
/// and removed only afterwards.
///
/// Folders get mode 0755 and files 0644, whatever the connection folder's own modes: a bundle is
/// data for another user's import, never a program. Only regular files and folders are taken; a
/// link or anything else in the connection folder is left out.
///
/// Thread contract: no shared state; any thread.
class ConnectionBundleExport {
public:
    /// Copies `connectionFolder` with its contents to `target` (the "tolv" bundle).
    static QFStatus exportFolderBundle(const QString& connectionFolder, const QString& target);
    /// Packs `connectionFolder` into a gzip-compressed tar at `target` (the "tolz" bundle), laid
    /// out as Debian's `tar -zcf TARGET ID` run in the folder's parent lays it out: one top-level
    /// folder named like the connection folder (its first entry), then its contents below it.
    static QFStatus exportCompressedBundle(const QString& connectionFolder, const QString& target);
};
