/*
 * Installs the helper in two stages. The first refuses a packaged helper and makes a checked
 * temporary copy of the application folder; the second works from that copy alone, runs its
 * checks, has the helper files installed and then replaces signature, program and units in a fixed
 * order. Systemd is told last, and its failures are logged without failing the install. Reading a
 * program's signed information is a separate service that the install itself does not call.
 */
#include "app/core/install/QFPrivilegedHelperInstaller.h"

#include "framework/codesign/QFCodeSignature.h"
#include "framework/core/QFFileDescriptor.h"
#include "framework/core/QFLog.h"
#include "framework/ipc/install/QFTolvaneHelperTools.h"
#include "framework/platform/files/QFRootOwnedFile.h"
#include "framework/platform/package/QFDebianPackage.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>

#include <cerrno>
#include <fcntl.h>

namespace {

const QString kSubsystem = QStringLiteral("helper-bless");
// The order matters: index 0 is the socket and index 1 the service, and the file table and the
// enable call below use these indexes.
const QString kUnitSuffixes[] = {QStringLiteral(".socket"), QStringLiteral(".service")};
constexpr mode_t kFileMode = 0644;
// One minute for each systemctl call, so the two calls of an install can hold it for about two
// minutes.
constexpr int kSystemctlLimitMs = 60000;

QFError installError(const QString& message) {
    return QFError{QStringLiteral("install"), 0, message};
}

/// A root-owned folder (made with its parents when missing), open for the files put into it.
QFResult<QFFileDescriptor> openTargetFolder(const QString& folder) {
    // mkpath also succeeds when the folder is already there.
    if (!QDir().mkpath(folder)) {
        return installError(QStringLiteral("create folder ") + folder);
    }
    // O_DIRECTORY refuses anything that is not a folder, and O_CLOEXEC keeps the descriptor out of
    // the systemctl processes started later.
    QFFileDescriptor fd(
        ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.isValid()) {
        return QFError::fromErrno(errno, QStringLiteral("open folder ") + folder);
    }
    return fd;
}

// The copy is made relative to the opened folder, so the folder's path is not resolved a second
// time. The descriptor stays open until the copy has returned.
QFStatus replaceIn(const QString& folder, const QString& name, const QString& source, mode_t mode) {
    auto folderFd = openTargetFolder(folder);
    if (!folderFd) {
        return folderFd.error();
    }
    return QFRootOwnedFile::copyFileAt(folderFd.value().get(), name, source, mode);
}

} // namespace

QFPrivilegedHelperInstaller::QFPrivilegedHelperInstaller(Options options)
    : m_options(std::move(options)) {}

// The result also serves as a stem: the signature and the units lie beside the program, and
// installFromCopy finds them by appending .sig, .socket and .service.
QString QFPrivilegedHelperInstaller::helperPathInBundle(const QString& bundle,
                                                        const QString& label) {
    return bundle + QStringLiteral("/Contents/Library/LaunchServices/") + label;
}

QFResult<QVariantMap> QFPrivilegedHelperInstaller::signedInfo(const QString& programPath) {
    const auto signature =
        QFCodeSignature::readSignatureFile(QFCodeSignature::programSignaturePath(programPath));
    if (!signature) {
        return signature.error();
    }
    const auto anchor = QFCodeAnchor::installed();
    if (!anchor) {
        return anchor.error();
    }
    auto verified = QFCodeSignature::verify(signature.value(), anchor.value());
    if (!verified) {
        return verified.error();
    }
    // Reached only after verification, so the information of an unverified signature is never
    // returned.
    return verified.value().manifest.info;
}

QFStatus QFPrivilegedHelperInstaller::install(const QString& appBundlePath) const {
    // Asked before the copy is made, so a refusal leaves no temporary folder behind.
    if (QFDebianPackage::ownsHelper()) {
        return installError(
            QStringLiteral("The helper belongs to the package %1: the package manager installs "
                           "and updates it (apt install ./%1_<version>_<architecture>.deb, or apt "
                           "install %1 where an archive provides it). Nothing was changed.")
                .arg(QString::fromLatin1(QFDebianPackage::kName)));
    }
    const QFTolvaneHelperTools tools(m_options.helperInfoPlist, m_options.temporaryFolder);
    const auto copy = tools.copyUpgradeBundle(appBundlePath, QStringLiteral("bless.XXXXXX"));
    if (!copy) {
        return installError(copy.error().message);
    }
    // The status is kept in a variable so that the temporary folder is removed after a failure as
    // well as after a success.
    const QFStatus status = installFromCopy(copy.value().bundlePath, copy.value().info);
    QDir(copy.value().temporaryFolder).removeRecursively();
    return status;
}

QFStatus QFPrivilegedHelperInstaller::installFromCopy(const QString& copy,
                                                      const QVariantMap& info) const {
    const QString& label = m_options.label;
    // A missing map, a missing label and a value that is not text all end as an empty string, so
    // the one test below covers them.
    const QString requirement =
        info.value(QStringLiteral("SMPrivilegedExecutables")).toMap().value(label).toString();
    if (requirement.isEmpty()) {
        return installError(QStringLiteral("The application names no requirement for ") + label);
    }
    const QString helper = helperPathInBundle(copy, label);
    if (!QFTolvaneHelperTools::codeSignatureIsValidAtURL(helper, requirement, std::nullopt)) {
        return installError(QStringLiteral("Invalid signature on helper: ") + helper);
    }
    // Both units are checked before anything is installed. isFile follows links, so a link to a
    // regular file would pass it; the isSymLink test refuses that case.
    for (const QString& suffix : kUnitSuffixes) {
        const QFileInfo unit(helper + suffix);
        if (!unit.isFile() || unit.isSymLink()) {
            return installError(QStringLiteral("Helper unit missing: ") + unit.filePath());
        }
    }
    // The helper files first: their install checks every file before it replaces any, so a
    // refused file leaves the installed helper untouched.
    const QVariantMap toolsReply =
        QFTolvaneHelperTools(m_options.helperInfoPlist, m_options.temporaryFolder)
            .installHelperTools(copy);
    // A reply without a status counts as a failure too, since only the exact text OK passes.
    if (toolsReply.value(QStringLiteral("status")).toString() != QStringLiteral("OK")) {
        return installError(toolsReply.value(QStringLiteral("output")).toString());
    }

    // Only the folders come from the paths table; the installed names are built from the label.
    // The service unit goes into the socket unit's folder.
    const QString programFolder =
        QFileInfo(QFPaths::path(QFPaths::Key::HelperProgram)).absolutePath();
    const QString unitFolder =
        QFileInfo(QFPaths::path(QFPaths::Key::HelperSocketUnit)).absolutePath();
    // The signature goes first: a program whose signature does not match it is never admitted.
    const struct {
        QString folder;
        QString name;
        QString source;
        mode_t mode;
    } files[] = {
        {programFolder, label + QStringLiteral(".sig"), helper + QStringLiteral(".sig"), kFileMode},
        {programFolder, label, helper, kProgramMode},
        {unitFolder, label + kUnitSuffixes[0], helper + kUnitSuffixes[0], kFileMode},
        {unitFolder, label + kUnitSuffixes[1], helper + kUnitSuffixes[1], kFileMode},
    };
    // The first failure ends the install at once, before systemd is told anything.
    for (const auto& file : files) {
        if (const QFStatus status = replaceIn(file.folder, file.name, file.source, file.mode);
            status.failed()) {
            return status;
        }
    }
    // The reload comes first so that systemd knows the new unit files when the socket is enabled.
    // With --now the socket is also started at once, and the -- keeps a label from being read as
    // an option.
    runSystemctl({QStringLiteral("daemon-reload")});
    runSystemctl({QStringLiteral("enable"), QStringLiteral("--now"), QStringLiteral("--"),
                  label + kUnitSuffixes[0]});
    return {};
}

void QFPrivilegedHelperInstaller::runSystemctl(const QStringList& arguments) const {
    // Where systemd does not run (a container, a test root) systemctl fails; the files are in
    // place all the same and count on the next boot.
    QProcess systemctl;
    // What systemctl prints goes straight to the installer's own output and error streams.
    systemctl.setProcessChannelMode(QProcess::ForwardedChannels);
    systemctl.start(m_options.systemctlPath, arguments);
    // The order of the tests matters: exit status and code are read only once the process has
    // ended. A systemctl that could not be started also fails the wait, so it is logged here like
    // a timeout.
    if (!systemctl.waitForFinished(kSystemctlLimitMs) ||
        systemctl.exitStatus() != QProcess::NormalExit || systemctl.exitCode() != 0) {
        QFLog::notice(kSubsystem,
                      QStringLiteral("systemctl %1 failed").arg(arguments.join(QLatin1Char(' '))));
    }
}
