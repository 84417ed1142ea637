/*
 * Builds the fixed table of helper files and checks the installed ones against it, first the
 * folder and then each file, stopping at the first mismatch.
 */
#include "framework/ipc/QFTolvaneHelperTools.h"

#include "framework/core/QFPaths.h"

#include <QFile>

#include <sys/stat.h>

namespace {

/// The item at `path` itself (never what a link points at) has owner 0, group 0, exactly `mode`
/// and the type `fileType`.
bool isRootOwnedWithMode(const QString& path, mode_t mode, QFTolvaneHelperTools::FileType type) {
    struct stat status {};
    // lstat reports on a link itself, so a link matches neither accepted type; a missing item
    // fails here.
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0) {
        return false;
    }
    const bool typeMatches = type == QFTolvaneHelperTools::FileType::Directory
                                 ? S_ISDIR(status.st_mode)
                                 : S_ISREG(status.st_mode);
    // The mask keeps the set-id and sticky bits beside the permissions, so 04744 does not match a
    // wanted 0744.
    return typeMatches && status.st_uid == 0 && status.st_gid == 0 &&
           (status.st_mode & 07777) == mode;
}

} // namespace

QFTolvaneHelperTools::QFTolvaneHelperTools()
    : m_tools{{QStringLiteral("TolvaneTools.plist"),
               QStringLiteral("Contents/Resources/TolvaneTools.plist"), 0744, FileType::Regular,
               QStringLiteral("Contents/Resources/TolvaneTools.plist.sig")}},
      m_obsoleteTools{QStringLiteral("tun.kext"), QStringLiteral("tap.kext"),
                      QStringLiteral("obfsclient")},
      m_appSupportFolderName(QStringLiteral("Ostrelle Pathmoor")),
      m_legacyDirectoryName(QStringLiteral("RavelockHelperTools")) {}

QString QFTolvaneHelperTools::getApplicationSupportDirectory() {
    return QFPaths::path(QFPaths::Key::HelperFilesFolder);
}

bool QFTolvaneHelperTools::helperToolsHaveValidPermissions() const {
    const QString folder = getApplicationSupportDirectory();
    // The files' own owner and mode mean little if others can write to the folder, since they
    // could replace them there.
    if (!isRootOwnedWithMode(folder, kFolderMode, FileType::Directory)) {
        return false;
    }
    for (const ToolEntry& tool : m_tools) {
        if (!isRootOwnedWithMode(folder + QLatin1Char('/') + tool.installedName, tool.mode,
                                 tool.fileType)) {
            return false;
        }
    }
    return true;
}
