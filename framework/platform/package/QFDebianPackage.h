/** @brief Whether the Debian package manager owns the installed helper. */
#pragma once

#include "framework/core/QFError.h"

#include <QString>
#include <QStringList>

/// dpkg keeps, for every installed package, the list of the files it laid down
/// (/var/lib/dpkg/info/<package>.list, under the paths table's root). A file that the list of our
/// package names is dpkg's: the application's and the helper's own install, update and uninstall
/// never change it, and leave the job to the package manager, so that dpkg's view stays true.
/// It also keeps, for the files of each package, the MD5 digest they were packed with
/// (/var/lib/dpkg/info/<package>.md5sums): a file that still has it is the one the package
/// manager laid down, unchanged since.
///
/// Stateless; safe from any thread.
class QFDebianPackage {
public:
    static constexpr const char* kName = "ravelock-pathmoor";

    /// Whether the package's file list names `path` (as this process uses it, under the paths
    /// table's root when one is set). No list: the package is not installed. A list that cannot
    /// be read counts as naming it: the helper's files are then left alone.
    static bool ownsFile(const QString& path);
    /// The helper's installed files at the paths of the paths table: its program, the program's
    /// signature and its two systemd units.
    static QStringList helperFiles();
    /// Whether the list names any of `helperFiles`.
    static bool ownsHelper();
    /// Whether dpkg vouches for the file at `path` as one of the installed package `package`,
    /// as it laid it down: the package's digests name it, and the MD5 digest recorded for it is
    /// the digest of the file's bytes now. The error says which does not hold.
    static QFStatus vouchesFor(const QString& package, const QString& path);
};
