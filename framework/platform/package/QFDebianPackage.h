/** @brief Whether the Debian package manager owns the installed helper. */
#pragma once

#include <QString>
#include <QStringList>

/// dpkg keeps, for every installed package, the list of the files it laid down
/// (/var/lib/dpkg/info/<package>.list, under the paths table's root). A file that the list of our
/// package names is dpkg's: the application's and the helper's own install, update and uninstall
/// never change it, and leave the job to the package manager, so that dpkg's view stays true.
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
};
