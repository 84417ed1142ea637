/*
 * Installs the helper's tools from an application bundle into a root-owned support folder and
 * answers with a status dictionary. `installHelperTools` has `copyUpgradeBundle` copy the bundle
 * into a temporary folder and check it there, then `installFromCopy` works from that copy alone,
 * so what was checked is what gets installed. `installFromCopy` puts the target folder right,
 * checks all tools, installs them in a second pass and removes obsolete items last. The tool table
 * set in the constructor drives both passes and the permission check.
 */
#include "framework/ipc/install/QFTolvaneHelperTools.h"

#include "framework/codesign/QFBoundedFile.h"
#include "framework/codesign/QFCodeSignature.h"
#include "framework/codesign/certificates/QFCodeAnchor.h"
#include "framework/codesign/requirements/QFAllowedClientRequirement.h"
#include "framework/codesign/requirements/QFCodeRequirement.h"
#include "framework/config/preferences/QFSettingsRepair.h"
#include "framework/core/QFFileDescriptor.h"
#include "framework/core/QFLog.h"
#include "framework/core/QFPaths.h"
#include "framework/core/QFTemporaryFolder.h"
#include "framework/core/propertylists/QFPropertyList.h"
#include "framework/ipc/install/QFBundleTree.h"
#include "framework/platform/files/QFRootOwnedFile.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

/// The item at `path` itself (never what a link points at) has owner 0, group 0, exactly `mode`
/// and the type `fileType`; a file has no other name.
bool isRootOwnedWithMode(const QString& path, mode_t mode, QFTolvaneHelperTools::FileType type) {
    // lstat describes a link itself, so a link fails both type checks even when its target would
    // pass.
    struct stat status {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0) {
        return false;
    }
    const bool typeMatches = type == QFTolvaneHelperTools::FileType::Directory
                                 ? S_ISDIR(status.st_mode)
                                 : S_ISREG(status.st_mode) && status.st_nlink == 1;
    // The mask keeps the set-id and sticky bits in the comparison: 04755 does not pass for 0755.
    return typeMatches && status.st_uid == 0 && status.st_gid == 0 &&
           (status.st_mode & 07777) == mode;
}

const QString kSubsystem = QStringLiteral("helper-tools");
// 1048576 bytes; the reader gets this limit because the file comes from a bundle whose signature
// has not been checked yet.
constexpr qint64 kMaxInfoPlistSize = 1 << 20;

// The "status" value tells success from failure; "output" is present only in an error reply.
QVariantMap okReply() {
    return {{QStringLiteral("status"), QStringLiteral("OK")}};
}

QVariantMap errorReply(const QString& message) {
    return {{QStringLiteral("status"), QStringLiteral("ERROR")},
            {QStringLiteral("output"), message}};
}

// Code 0, because these failures come from a check made here and not from a system call with an
// errno.
QFError installError(const QString& message) {
    return QFError{QStringLiteral("install"), 0, message};
}

QString fileURL(const QString& path) {
    return QStringLiteral("file://") + path;
}

/// A name that stays one entry of the temporary folder: not empty, ".", "..", and without "/" or
/// NUL. The name comes from the copy before its signature is checked, so it is outside input.
bool isPlainEntryName(const QString& name) {
    return !name.isEmpty() && name != QStringLiteral(".") && name != QStringLiteral("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QChar(u'\0'));
}

QFResult<QVariantMap> readBundleInfo(const QString& bundle) {
    const QFResult<QByteArray> bytes =
        QFBoundedFile::read(bundle + QLatin1Char('/') + QLatin1String(QFBundleTree::kInfoPlistPath),
                            kMaxInfoPlistSize, QStringLiteral("bundle information"));
    if (!bytes) {
        return bytes.error();
    }
    const QFResult<QVariant> parsed = QFPropertyList::parse(bytes.value());
    if (!parsed) {
        return parsed.error();
    }
    // `toMap` would give an empty dictionary for another type, hiding the real cause behind a
    // missing bundle name.
    if (parsed.value().typeId() != QMetaType::QVariantMap) {
        return installError(QStringLiteral("bundle information is not a dictionary"));
    }
    return parsed.value().toMap();
}

/// Whether `path` is a folder owned by user 0 and group 0 with exactly `mode` (nothing followed).
bool isRootFolderWithMode(const QString& path, mode_t mode) {
    struct stat status {};
    // The stat fields are read only if lstat succeeded, so a missing path gives false.
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 && S_ISDIR(status.st_mode) &&
           status.st_uid == 0 && status.st_gid == 0 && (status.st_mode & 07777) == mode;
}

/// Removes whatever is at `path`: a folder with everything below it (links inside are removed,
/// never followed), or a file or link.
bool removeItem(const QString& path) {
    QFileInfo item(path);
    // `isDir` follows links, so a link to a folder needs the second test; it is then unlinked
    // below and its target stays.
    if (item.isDir() && !item.isSymLink()) {
        return QDir(path).removeRecursively();
    }
    // An item that is already gone counts as removed, which lets callers name items that may never
    // have existed.
    return ::unlink(QFile::encodeName(path).constData()) == 0 || errno == ENOENT;
}

/// Owner 0:0 and the folder mode on the folder `path` itself (a link there is not followed).
bool repairFolder(const QString& path) {
    // Owner and mode are changed through this descriptor, so both calls reach the same folder even
    // if the path is renamed meanwhile. The mode comes second because a change of owner may clear
    // mode bits.
    const QFFileDescriptor folder(::open(QFile::encodeName(path).constData(),
                                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.isValid() || ::fchown(folder.get(), 0, 0) != 0 ||
        ::fchmod(folder.get(), QFTolvaneHelperTools::kFolderMode) != 0) {
        QFLog::warning(kSubsystem,
                       QFError::fromErrno(errno, QStringLiteral("repair ") + path).message);
        return false;
    }
    QFLog::notice(kSubsystem, QStringLiteral("%1: owner and mode put right").arg(path));
    return true;
}

/// A folder tool: the folder is replaced whole (removed, then copied again), then owner 0:0 and
/// `mode` are set on everything in it.
std::optional<QFError> replaceFolder(const QString& destination, const QString& source,
                                     mode_t mode) {
    removeItem(destination);
    const QFileInfo target(destination);
    // The copy takes the parent and the new name apart: "/a/b" is passed as "/a" and "b".
    if (auto failure = QFBundleTree::copyFolder(source, target.path(), target.fileName(),
                                                QFBundleTree::Limits{})) {
        return failure->error;
    }
    if (auto failure = QFBundleTree::lockDown(destination)) {
        return failure->error;
    }
    // Hidden and System bring in dot files and special entries, which the walk would otherwise
    // pass over. Links to folders are listed but not entered.
    QDirIterator walk(destination,
                      QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                      QDirIterator::Subdirectories);
    ::chmod(QFile::encodeName(destination).constData(), mode);
    while (walk.hasNext()) {
        const QString item = walk.next();
        // chmod follows links, so without this test it would change the mode of a target that may
        // lie outside the folder.
        if (!walk.fileInfo().isSymLink()) {
            ::chmod(QFile::encodeName(item).constData(), mode);
        }
    }
    return std::nullopt;
}

} // namespace

// The one tool is a regular file with a detached signature, and its last field, `holdsSettings`,
// sends it through `QFSettingsRepair` so that an install merges it instead of overwriting it. The
// obsolete names are entries of the support folder, deleted after a successful install.
QFTolvaneHelperTools::QFTolvaneHelperTools(QVariantMap ownInfoPlist, QString temporaryFolder)
    : m_tools{{QStringLiteral("TolvaneTools.plist"),
               QStringLiteral("Contents/Resources/TolvaneTools.plist"), 0744, FileType::Regular,
               QStringLiteral("Contents/Resources/TolvaneTools.plist.sig"), true}},
      m_obsoleteTools{QStringLiteral("tun.kext"), QStringLiteral("tap.kext"),
                      QStringLiteral("obfsclient")},
      m_appSupportFolderName(QStringLiteral("Ostrelle Pathmoor")),
      m_legacyDirectoryName(QStringLiteral("RavelockHelperTools")),
      m_ownInfoPlist(std::move(ownInfoPlist)), m_temporaryFolder(std::move(temporaryFolder)) {}

// The legacy folder is a sibling of the support folder: for "/x/y" it is `m_legacyDirectoryName`
// inside "/x".
QString QFTolvaneHelperTools::getLegacyDirectory() const {
    return QFileInfo(getApplicationSupportDirectory()).path() + QLatin1Char('/') +
           m_legacyDirectoryName;
}

QString QFTolvaneHelperTools::getApplicationSupportDirectory() {
    return QFPaths::path(QFPaths::Key::HelperFilesFolder);
}

// Looks at type, owner, group and mode only. Contents and signatures are not read, so true does
// not mean that the tools are current. The folder is checked first, and the first mismatch or
// missing tool ends the check.
bool QFTolvaneHelperTools::helperToolsHaveValidPermissions() const {
    const QString folder = getApplicationSupportDirectory();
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

std::optional<QString>
QFTolvaneHelperTools::getTemporaryDirectory(const QString& nameTemplate) const {
    // The failure is logged here because the caller gets just an empty optional and replies with a
    // general message.
    QFResult<QString> folder = QFMakeTemporaryFolder(m_temporaryFolder, nameTemplate);
    if (!folder) {
        QFLog::warning(kSubsystem, folder.error().message);
        return std::nullopt;
    }
    return std::move(folder).value();
}

QString QFTolvaneHelperTools::getGenericSignatureRequirement() {
    // Four clauses joined by "and", so each must hold: the anchor, a field in the certificate that
    // issued the leaf, a field in the leaf, and the leaf's organizational unit. Adjacent literals
    // are joined as they stand, so the spaces at their ends are needed.
    return QStringLiteral(
        "anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] /* exists */ "
        "and certificate leaf[field.1.2.840.113635.100.6.1.13] /* exists */ and certificate "
        "leaf[subject.OU] = \"R4KT9WQ2HB\"");
}

// The caller passes the helper's own property list, not that of the bundle: the installed helper
// decides who may upgrade it, and a bundle cannot vouch for itself.
QString QFTolvaneHelperTools::getSignatureInfoUpgradeRequirement(const QVariantMap& infoPlist) {
    return QFAllowedClientRequirement::fromEntries(
        infoPlist.value(QStringLiteral("QFAllowedUpgrade")),
        QString::fromLatin1(QFAllowedClientRequirement::kBundleVersionKey));
}

bool QFTolvaneHelperTools::secureBundle(const QString& bundle) {
    if (const auto failure = QFBundleTree::lockDown(bundle)) {
        QFLog::notice(kSubsystem, failure->error.message);
        return false;
    }
    return true;
}

// Runs in two stages: the signature itself is verified in the way that fits the item, then the
// code so verified is held against `requirement`. A valid signature by the wrong signer therefore
// still gives false. Each failure before the last stage is logged, as the caller learns only true
// or false.
bool QFTolvaneHelperTools::codeSignatureIsValidAtURL(
    const QString& path, const QString& requirement,
    const std::optional<QByteArray>& detachedSignature) {
    const QFResult<QFCodeRequirement> parsed = QFCodeRequirement::parse(requirement);
    if (!parsed) {
        QFLog::notice(
            kSubsystem,
            QStringLiteral("Failed to copy designated requirement %1").arg(parsed.error().message));
        return false;
    }
    const QFResult<QFCodeAnchor> anchor = QFCodeAnchor::installed();
    if (!anchor) {
        QFLog::notice(kSubsystem,
                      QStringLiteral("Failed to get static code %1").arg(anchor.error().message));
        return false;
    }
    const QFileInfo item(path);
    // Starts as an error, so it cannot count as verified unless one of the branches below puts a
    // result there.
    QFResult<QFVerifiedCode> verified = QFError{};
    // A link to a folder does not count as a folder here. Without a detached signature it reaches
    // the open below, where O_NOFOLLOW refuses it.
    if (item.isDir() && !item.isSymLink()) {
        verified = detachedSignature ? QFResult<QFVerifiedCode>(installError(
                                           QStringLiteral("a folder carries its signature inside")))
                                     : QFCodeSignature::verifyBundle(path, anchor.value());
    } else if (detachedSignature) {
        verified = QFCodeSignature::verifyFile(path, *detachedSignature, anchor.value());
    } else {
        const QFFileDescriptor program(
            ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        verified = program.isValid()
                       ? QFCodeSignature::verifyProgram(program.get(), path, anchor.value())
                       : QFResult<QFVerifiedCode>(
                             QFError::fromErrno(errno, QStringLiteral("open ") + path));
    }
    if (!verified) {
        QFLog::notice(
            kSubsystem,
            QStringLiteral("code signature check of %1: %2").arg(path, verified.error().message));
        return false;
    }
    return parsed.value().isSatisfiedBy(verified.value());
}

bool QFTolvaneHelperTools::codeSignatureIsValidUpgradeBundleAtURL(const QString& bundle) const {
    const QString requirement = getSignatureInfoUpgradeRequirement(m_ownInfoPlist);
    // A null requirement means that no upgrade is allowed, so the bundle is refused without being
    // checked.
    return !requirement.isNull() && codeSignatureIsValidAtURL(bundle, requirement, std::nullopt);
}

QFResult<QFTolvaneHelperTools::BundleCopy>
QFTolvaneHelperTools::copyUpgradeBundle(const QString& appBundlePath,
                                        const QString& nameTemplate) const {
    // Links are resolved first, so that the test below judges the real location and not the name
    // given. A path that does not exist resolves to an empty string.
    const QString resolved = QFileInfo(appBundlePath).canonicalFilePath();
    // Only one of our application folders is copied: a request naming "/" or a home folder
    // fails here, before anything is read.
    if (resolved.isEmpty() || !QFBundleTree::isApplicationFolder(resolved)) {
        return installError(QStringLiteral("Invalid update bundle path"));
    }
    const std::optional<QString> temporary = getTemporaryDirectory(nameTemplate);
    if (!temporary) {
        return installError(QStringLiteral("Temporary directory creation failed"));
    }
    BundleCopy copy{*temporary, {}, {}};
    // From here on failures must go through `fail`, which removes the temporary folder before
    // returning. On success the folder is left to the caller, who has to remove it.
    const auto fail = [&copy](const QString& message) -> QFResult<BundleCopy> {
        QDir(copy.temporaryFolder).removeRecursively();
        return installError(message);
    };
    const QString copiedName = QFileInfo(resolved).fileName();
    if (const auto failure = QFBundleTree::copyFolder(resolved, copy.temporaryFolder, copiedName,
                                                      QFBundleTree::Limits{})) {
        QFLog::notice(kSubsystem, failure->error.message);
        return fail(failure->kind == QFBundleTree::Failure::Kind::Unsafe
                        ? QStringLiteral("The bundle is not secure")
                        : QStringLiteral("The bundle could not be securely copied"));
    }
    copy.bundlePath = copy.temporaryFolder + QLatin1Char('/') + copiedName;
    // Locked down before anything in the copy is read, so the information and the signature are
    // taken from files in their final state.
    if (!secureBundle(copy.bundlePath)) {
        return fail(QStringLiteral("The bundle is not secure"));
    }
    const QFResult<QVariantMap> info = readBundleInfo(copy.bundlePath);
    const QString bundleName =
        info ? info.value().value(QStringLiteral("CFBundleName")).toString() : QString();
    // The name becomes part of a path below, so one like "../x" has to be stopped here.
    if (!info || !isPlainEntryName(bundleName)) {
        return fail(QStringLiteral("Invalid update bundle path"));
    }
    copy.info = info.value();
    // A bundle copied as "Foo 2.app" whose CFBundleName is "Foo" is renamed to "Foo.app", whatever
    // the user called it.
    const QString wantedName = QStringLiteral("%1.app").arg(bundleName);
    if (copiedName != wantedName) {
        // Both names are entries of the private folder: the move cannot leave it.
        const QFFileDescriptor folder(::open(QFile::encodeName(copy.temporaryFolder).constData(),
                                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder.isValid() ||
            ::renameat(folder.get(), QFile::encodeName(copiedName).constData(), folder.get(),
                       QFile::encodeName(wantedName).constData()) != 0) {
            return fail(QStringLiteral("Update bundle could not be renamed"));
        }
        copy.bundlePath = copy.temporaryFolder + QLatin1Char('/') + wantedName;
    }
    // Comes last, on the copy under its final name, so nothing in this method alters the bundle
    // after its signature was verified.
    if (!codeSignatureIsValidUpgradeBundleAtURL(copy.bundlePath)) {
        return fail(QStringLiteral("Code signature on update bundle is invalid"));
    }
    return copy;
}

// The temporary folder goes whether the install succeeded or not. On a failed copy there is
// nothing to remove, as `copyUpgradeBundle` has done it already.
QVariantMap QFTolvaneHelperTools::installHelperTools(const QString& appBundlePath) const {
    const QFResult<BundleCopy> copy =
        copyUpgradeBundle(appBundlePath, QStringLiteral("tools.XXXXXX"));
    if (!copy) {
        return errorReply(copy.error().message);
    }
    const QVariantMap reply = installFromCopy(copy.value());
    QDir(copy.value().temporaryFolder).removeRecursively();
    return reply;
}

QVariantMap QFTolvaneHelperTools::installFromCopy(const BundleCopy& copy) const {
    const QString folder = getApplicationSupportDirectory();
    // A folder of the wrong owner or mode is put right where it stands: removing it would take
    // the administrator's settings with it. Only something else at its path goes.
    bool othersCouldWrite = false;
    if (const QFileInfo found(folder); found.isDir() && !found.isSymLink()) {
        struct stat status {};
        // Taken before `repairFolder`, which wipes out the evidence. If lstat fails the folder
        // counts as writable by others. `QFSettingsRepair` uses the flag to decide whether the
        // settings found inside may be believed.
        othersCouldWrite =
            ::lstat(QFile::encodeName(folder).constData(), &status) != 0 ||
            QFRootOwnedFile::othersMayWrite(status.st_uid, status.st_gid, status.st_mode);
        if (!isRootFolderWithMode(folder, kFolderMode) && !repairFolder(folder)) {
            return errorReply(QStringLiteral(
                "Tolvane's Application Support folder is invalid and could not be repaired."));
        }
    } else if ((found.exists() || found.isSymLink()) && !removeItem(folder)) {
        return errorReply(QStringLiteral(
            "Tolvane's Application Support folder is invalid and could not be removed."));
    }
    // Reached for a first install and also after something that was no folder has been removed.
    if (!QFileInfo(folder).exists()) {
        // Checked below: a folder that could not be made fails the first install.
        QDir().mkpath(QFileInfo(folder).path());
        const QByteArray path = QFile::encodeName(folder);
        // mkdir applies the umask, so chmod sets the exact mode afterwards. Owner and mode are set
        // only when this call made the folder.
        if (::mkdir(path.constData(), kFolderMode) == 0 &&
            (::chown(path.constData(), 0, 0) != 0 || ::chmod(path.constData(), kFolderMode) != 0)) {
            QFLog::warning(kSubsystem, QFError::fromErrno(errno, QStringLiteral("give ") + folder +
                                                                     QStringLiteral(" to root"))
                                           .message);
        }
    }

    // All tools are checked before the second loop installs the first one, so a bad tool late in
    // the table leaves every installed tool as it was.
    for (const ToolEntry& tool : m_tools) {
        const QString source = copy.bundlePath + QLatin1Char('/') + tool.sourcePath;
        struct stat status {};
        const bool isFolder = tool.fileType == FileType::Directory;
        // lstat makes a link in place of a tool fail the type test, even if it points at a file of
        // the right kind.
        if (::lstat(QFile::encodeName(source).constData(), &status) != 0 ||
            (isFolder ? !S_ISDIR(status.st_mode) : !S_ISREG(status.st_mode)) ||
            status.st_size > kMaxToolSize) {
            return errorReply(QStringLiteral("Tool missing, invalid type, or wrong size: %1")
                                  .arg(fileURL(source)));
        }
        if (isFolder && !secureBundle(source)) {
            return errorReply(
                QStringLiteral("Invalid bundle or directory format: %1").arg(fileURL(source)));
        }
        // Stays empty for a tool without a signature path; the check below then expects the
        // signature in the tool itself.
        std::optional<QByteArray> signature;
        if (!tool.signaturePath.isEmpty()) {
            const QFResult<QByteArray> read = QFCodeSignature::readSignatureFile(
                copy.bundlePath + QLatin1Char('/') + tool.signaturePath);
            if (!read) {
                return errorReply(
                    QStringLiteral("Could not get detached signature file for tool: %1")
                        .arg(fileURL(source)));
            }
            signature = read.value();
        }
        if (!codeSignatureIsValidAtURL(source, getGenericSignatureRequirement(), signature)) {
            return errorReply(QStringLiteral("Invalid signature on tool: %1").arg(fileURL(source)));
        }
    }

    // Opened once for the whole loop: settings and plain files are installed relative to this
    // descriptor, so they land in this folder even if its path is changed meanwhile.
    const QFFileDescriptor folderFd(::open(QFile::encodeName(folder).constData(),
                                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    for (const ToolEntry& tool : m_tools) {
        const QString source = copy.bundlePath + QLatin1Char('/') + tool.sourcePath;
        const QString destination = folder + QLatin1Char('/') + tool.installedName;
        std::optional<QFError> failure;
        if (!folderFd.isValid()) {
            failure = QFError::fromErrno(errno, QStringLiteral("open ") + folder);
        } else if (tool.fileType == FileType::Directory) {
            failure = replaceFolder(destination, source, tool.mode);
        } else if (tool.holdsSettings) {
            // A failure here returns its own message at once and skips the removal of obsolete
            // items. The ERROR reply may come although shipped settings were just installed,
            // namely when the old file was set aside.
            if (const QFStatus repaired =
                    QFSettingsRepair::repair(folderFd.get(), folder, tool.installedName, source,
                                             tool.mode, othersCouldWrite);
                repaired.failed()) {
                // What was not kept: the administrator learns why from the log, the caller
                // from the reply.
                const QString words =
                    QStringLiteral("The installed settings: %1").arg(repaired.error().message);
                QFLog::warning(kSubsystem, words);
                return errorReply(words);
            }
        } else if (const QFStatus copied = QFRootOwnedFile::copyFileAt(
                       folderFd.get(), tool.installedName, source, tool.mode);
                   copied.failed()) {
            failure = copied.error();
        }
        // The log gets the detailed cause, the reply only the tool concerned. Tools installed
        // earlier in the loop stay in place.
        if (failure) {
            QFLog::notice(kSubsystem, failure->message);
            return errorReply(
                QStringLiteral("Failed to install tool: %1").arg(fileURL(destination)));
        }
    }
    // Runs only once every tool is in place. It returns nothing, so an old item that could not be
    // removed does not turn the reply into an error.
    removeObsoleteItems();
    return okReply();
}

void QFTolvaneHelperTools::removeObsoleteItems() const {
    const QString folder = getApplicationSupportDirectory();
    for (const QString& name : m_obsoleteTools) {
        removeItem(folder + QLatin1Char('/') + name);
    }
    const QString legacy = getLegacyDirectory();
    // The legacy folder is deleted only if it is a real folder of owner 0:0 with exactly the
    // expected mode; a link or a folder of someone else under that name is left alone.
    if (isRootFolderWithMode(legacy, kFolderMode)) {
        QDir(legacy).removeRecursively();
    }
}
