/** @brief The table of the root-owned helper files and the check of their owner and modes. */
#pragma once

#include "framework/core/QFError.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <sys/types.h>

#include <optional>
#include <vector>

/// Holds only its constant table; make one for each check or install. The folder is the paths
/// table's `HelperFilesFolder`, so PATHMOOR_ROOT moves it. Thread-safe: no state changes after
/// construction; the helper runs installs one at a time (two installs at once would race on
/// the folder).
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
        /// Settings that are the administrator's once installed: an install repairs and
        /// completes them (QFSettingsRepair), never replaces them.
        bool holdsSettings = false;
    };

    static constexpr mode_t kFolderMode = 0755;
    /// A helper file above this size is refused unread.
    static constexpr qint64 kMaxToolSize = 26214400;

    /// `ownInfoPlist`: the helper's own signed Info.plist, whose "QFAllowedUpgrade" entries say
    /// which application folders may install. `temporaryFolder`: where private copies are made
    /// (empty: the process's temporary folder).
    explicit QFTolvaneHelperTools(QVariantMap ownInfoPlist = {}, QString temporaryFolder = {});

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
    /// The folder an install removes after success when it is root's: "RavelockHelperTools"
    /// beside the helper-files folder.
    QString getLegacyDirectory() const;

    /// Installs the helper files from the application folder `appBundlePath`: copies it
    /// privately, locks the copy down, checks it against the upgrade requirement and every file
    /// against its signature, and only then installs them root-owned with their table modes,
    /// each one replacing the old one atomically, except the settings, which are repaired in
    /// place and completed (QFSettingsRepair). A helper-files folder of the wrong owner or mode
    /// is put right in place; only something else than a folder at its path is removed.
    /// {"status": "OK"} or {"status": "ERROR", "output": message}.
    QVariantMap installHelperTools(const QString& appBundlePath) const;

    /// A checked private copy of an application folder: root-owned, mode 0700, named
    /// "<CFBundleName>.app" inside its own temporary folder, signed as the upgrade requirement
    /// demands.
    struct BundleCopy {
        QString temporaryFolder; ///< remove it when done
        QString bundlePath;
        QVariantMap info; ///< the copy's bundle information
    };
    /// The steps an install and a self-update share. The error's message is the one to report;
    /// nothing is left behind on failure.
    QFResult<BundleCopy> copyUpgradeBundle(const QString& appBundlePath,
                                           const QString& nameTemplate) const;
    /// A new folder (mode 0700) from `nameTemplate` ("...XXXXXX") in the temporary folder.
    std::optional<QString> getTemporaryDirectory(const QString& nameTemplate) const;

    /// True when the folder `bundle` and everything below it was made root-owned with mode 0700
    /// and holds nothing unsafe (see QFBundleTree::lockDown).
    static bool secureBundle(const QString& bundle);
    /// True when the code at `path` (a program, a single file, or a folder) carries a valid
    /// signature, chaining to the installed anchor, that meets `requirement`. A file's
    /// `detachedSignature` replaces the "<file>.sig" beside it.
    static bool codeSignatureIsValidAtURL(const QString& path, const QString& requirement,
                                          const std::optional<QByteArray>& detachedSignature);
    /// The check above for an application folder, with the upgrade requirement.
    bool codeSignatureIsValidUpgradeBundleAtURL(const QString& bundle) const;
    /// What every helper file's signature must meet: our team's signing profile.
    static QString getGenericSignatureRequirement();
    /// The requirement built from "QFAllowedUpgrade" of `infoPlist`; null when it is missing,
    /// empty or holds a malformed entry.
    static QString getSignatureInfoUpgradeRequirement(const QVariantMap& infoPlist);

private:
    /// Steps of an install after the copy was checked; the copy's temporary folder is removed
    /// by the caller.
    QVariantMap installFromCopy(const BundleCopy& copy) const;
    void removeObsoleteItems() const;

    std::vector<ToolEntry> m_tools;
    QStringList m_obsoleteTools;
    QString m_appSupportFolderName;
    QString m_legacyDirectoryName;
    QVariantMap m_ownInfoPlist;
    QString m_temporaryFolder;
};
