/** @brief The import engine: a profile file becomes a stored profile with its own identifier, a
 *  name no other connection has, and copies of the files it refers to. */
#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

class QFVPNConfiguration;
class VPNConnectionManager;

/// Every way a profile enters the application goes through `importConfigurationFile`: opened
/// files and bundles, the Connections pane's import and duplicate, import from a server.
///
/// Referenced files (the scripts a profile names) are copied into the profile's folder under
/// fixed names. They are only ever read as the user: a file the user cannot read is dropped from
/// the profile, never read with raised rights. A profile from elsewhere (a bundle, an archive, a
/// server) is confined: only relative names without ".." that resolve inside the search folders
/// are taken, so a hostile profile cannot pull the user's own files into it.
///
/// A profile file larger than `kMaximumProfileBytes` is refused before it is read.
///
/// Thread contract: main thread (alerts are modal there; the manager's list lock is taken inside
/// the manager's own operations only).
class ConnectionImporter {
public:
    struct Options {
        bool alertOnError = true;
        /// Names in use instead of the manager's; ids then come from the folders on disk.
        std::optional<QStringList> idsInUse;
        bool forceAutomaticUpdates = false;
        bool createConnection = true;
        /// Where referenced files are looked for; none: the profile file's own folder.
        std::optional<QStringList> fileSearchPaths;
        /// The profile's text, already read; none: read from the path.
        std::optional<QString> prereadData;
        /// Display name to backup folder of an update run.
        std::optional<QMap<QString, QString>> backupPath;
        /// The profile came from outside the user's files (see the class note).
        bool confineReferencedFiles = false;
    };

    /// The largest profile file read: far above any real profile (inline certificates
    /// included), far below what would stall the main thread while it is read and parsed.
    static constexpr qint64 kMaximumProfileBytes = qint64{1024} * 1024;

    explicit ConnectionImporter(VPNConnectionManager& manager) : m_manager(manager) {}

    /// [id, unique display name, type word], or none when the profile could not be read or
    /// stored (then alerted when `alertOnError`).
    std::optional<QStringList> importConfigurationFile(const QString& path, const Options& options);

    /// Copies the file named by `command`'s first parameter into the configuration's folder as
    /// `fixedName` and points the command at the copy; removes the command when there is no such
    /// file, it is not a regular file, the user cannot read it, or (when `confined`) its name
    /// leaves the search folders.
    static void copyFileForCommand(const QString& command, const QString& fixedName,
                                   const std::optional<QStringList>& searchDirectories,
                                   bool isMetaCommand, QFVPNConfiguration& configuration,
                                   bool confined);

    /// An id that neither a loaded connection nor a folder of any profile kind on disk holds.
    QString freeConnectionId() const;

    /// The folders this importer's imports made on disk (a profile's folder, and its kind's
    /// folder when that was missing too), in the order made: what a caller that refuses the
    /// outcome removes again.
    const QStringList& foldersMade() const { return m_foldersMade; }

private:
    QString uniqueName(const QString& name, const std::optional<QStringList>& namesInUse) const;
    void alert(bool show, const QString& title, const QString& text) const;

    VPNConnectionManager& m_manager; // the application's manager outlives every import
    QStringList m_foldersMade;
};
