/** @brief The table of the root-owned helper files and the check of their owner and modes. */
#pragma once

#include <QString>
#include <QStringList>

#include <sys/types.h>

#include <vector>

/// Holds only its constant table; make one for each check. The folder is the paths table's
/// `HelperFilesFolder`, so PATHMOOR_ROOT moves it. Thread-safe: no state changes after
/// construction.
class QFTolvaneHelperTools {
public:
    enum class FileType { Regular, Directory };

    /// One helper file: where it is installed and with which mode, and where the application
    /// bundle keeps it and its detached signature.
    struct ToolEntry {
        QString installedName;
        QString sourcePath; ///< inside the application bundle
        mode_t mode = 0;
        FileType fileType = FileType::Regular;
        QString signaturePath; ///< inside the bundle; empty: none
    };

    static constexpr mode_t kFolderMode = 0755;

    QFTolvaneHelperTools();

    const std::vector<ToolEntry>& tools() const { return m_tools; }
    /// Names that an install removes from the folder.
    const QStringList& obsoleteTools() const { return m_obsoleteTools; }
    const QString& appSupportFolderName() const { return m_appSupportFolderName; }
    const QString& legacyDirectoryName() const { return m_legacyDirectoryName; }

    /// True when the helper-files folder and every file of the table exist, belong to user 0 and
    /// group 0, have exactly their mode and are of their type. Nothing is followed: a symbolic
    /// link in the place of the folder or of a file fails the check.
    bool helperToolsHaveValidPermissions() const;
    /// The helper-files folder.
    static QString getApplicationSupportDirectory();

private:
    std::vector<ToolEntry> m_tools;
    QStringList m_obsoleteTools;
    QString m_appSupportFolderName;
    QString m_legacyDirectoryName;
};
