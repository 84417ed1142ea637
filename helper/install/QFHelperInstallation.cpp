#include "helper/install/QFHelperInstallation.h"

#include "framework/config/preferences/QFPreferences.h"
#include "framework/core/QFLog.h"
#include "framework/core/QFPaths.h"
#include "framework/ipc/install/QFTolvaneHelperTools.h"
#include "framework/platform/package/QFDebianPackage.h"
#include "helper/system/QFHelperUtilities.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <unistd.h>

namespace {

const QString kSubsystem = QStringLiteral("helper-install");

/// The file name of a path of the paths table: the unit names systemctl knows.
QString unitName(QFPaths::Key key) {
    return QFileInfo(QFPaths::path(key)).fileName();
}

/// An executable name that stays one entry of the copy's program folder.
bool isPlainEntryName(const QString& name) {
    return !name.isEmpty() && name != QStringLiteral(".") && name != QStringLiteral("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QChar(u'\0'));
}

} // namespace

QFHelperInstallation::QFHelperInstallation(Options options) : m_options(std::move(options)) {}

std::optional<QVariantMap> QFHelperInstallation::leftToThePackageManager(const QString& what) {
    if (!QFDebianPackage::ownsHelper()) {
        return std::nullopt;
    }
    const QString words =
        QStringLiteral("The helper belongs to the package %1: %2. Nothing was changed.")
            .arg(QString::fromLatin1(QFDebianPackage::kName), what);
    QFLog::notice(kSubsystem, words);
    return QVariantMap{{QStringLiteral("status"), QStringLiteral("ERROR")},
                       {QStringLiteral("output"), words}};
}

QVariantMap QFHelperInstallation::installHelperTools(const QString& appBundlePath) {
    std::scoped_lock lock(m_installLock);
    const QVariantMap reply =
        QFTolvaneHelperTools(m_options.ownInfoPlist, m_options.temporaryFolder)
            .installHelperTools(appBundlePath);
    // Whatever the outcome, the settings may have been set aside, completed or installed: the
    // running helper answers what is in place now, not what it read before.
    QFPreferences::reloadSecureGlobalPreferences();
    return reply;
}

QVariantMap QFHelperInstallation::automaticUpdateSupport() {
    return {{QStringLiteral("status"), QStringLiteral("OK")},
            {QStringLiteral("updateSupport"), true}};
}

std::optional<QVariantMap>
QFHelperInstallation::updateHelperFromBundle(const QString& appBundlePath) {
    std::scoped_lock lock(m_installLock);
    if (auto refusal = leftToThePackageManager(
            // "apt upgrade" alone does nothing for a package installed from its file.
            QStringLiteral("the package manager updates it with the package's new version (apt "
                           "install ./%1_<version>_<architecture>.deb, or apt upgrade where an "
                           "archive provides it)")
                .arg(QString::fromLatin1(QFDebianPackage::kName)))) {
        return refusal;
    }
    const QFTolvaneHelperTools tools(m_options.ownInfoPlist, m_options.temporaryFolder);
    const auto copy = tools.copyUpgradeBundle(appBundlePath, QStringLiteral("update.XXXXXX"));
    if (!copy) {
        return updateFailed(copy.error().message);
    }
    const QString executable =
        copy.value().info.value(QStringLiteral("CFBundleExecutable")).toString();
    const QString program =
        copy.value().bundlePath + QStringLiteral("/Contents/MacOS/") + executable;
    const QFileInfo programFile(program);
    if (!isPlainEntryName(executable) || !programFile.isFile() || programFile.isSymLink()) {
        return updateFailed(QStringLiteral("The application bundle is missing one or more files"));
    }
    const QStringList arguments{QStringLiteral("-automaticInstallHelperTool"),
                                QStringLiteral("YES"), QStringLiteral("-helperPid"),
                                QString::number(::getpid())};
    if (m_options.markUpdating) {
        m_options.markUpdating();
    }
    if (!startUpdater(program, arguments)) {
        // The flags stay set: the helper no longer idles out and ends on the next stop signal.
        return updateFailed(QStringLiteral("Running the updater failed"));
    }
    // The copy stays in its temporary folder: the started application runs from it.
    return uninstallHelper();
}

QVariantMap QFHelperInstallation::updateFailed(const QString& words) {
    QFLog::notice(kSubsystem, words);
    return {{QStringLiteral("status"), QStringLiteral("ERROR")}, {QStringLiteral("output"), words}};
}

bool QFHelperInstallation::startUpdater(const QString& program, const QStringList& arguments) {
    // The same test as the package's scripts: systemd manages this machine.
    if (QFileInfo(QFPaths::rooted(QStringLiteral("/run/systemd/system"))).isDir()) {
        // A transient unit of its own: the uninstall's stop of this helper's unit would
        // otherwise kill the updater with the rest of the unit's processes.
        return QFHelperUtilities::runTask(
                   m_options.systemdRunPath,
                   QStringList{QStringLiteral("--collect"), QStringLiteral("--quiet"),
                               QStringLiteral("--property=StandardOutput=null"),
                               QStringLiteral("--property=StandardError=null"),
                               QStringLiteral("--"), program} +
                       arguments) == 0;
    }
    QProcess updater;
    updater.setProgram(program);
    updater.setArguments(arguments);
    updater.setStandardOutputFile(QProcess::nullDevice());
    updater.setStandardErrorFile(QProcess::nullDevice());
    return updater.startDetached();
}

std::optional<QVariantMap> QFHelperInstallation::uninstallHelper() {
    if (auto refusal =
            leftToThePackageManager(QStringLiteral("the package manager removes it (apt remove %1)")
                                        .arg(QString::fromLatin1(QFDebianPackage::kName)))) {
        return refusal;
    }
    if (m_options.markUninstalling) {
        m_options.markUninstalling();
    }
    const QString program = QFPaths::path(QFPaths::Key::HelperProgram);
    QFile::remove(program);
    QFile::remove(program + QStringLiteral(".sig"));
    const QString socketUnit = unitName(QFPaths::Key::HelperSocketUnit);
    const QString serviceUnit = unitName(QFPaths::Key::HelperServiceUnit);
    const QString& systemctl = m_options.systemctlPath;
    QFHelperUtilities::runTask(systemctl,
                               {QStringLiteral("disable"), QStringLiteral("--"), socketUnit});
    // The unit files go before the stop: the stop ends this process, and nothing may be left
    // that names a program which is gone.
    QFile::remove(QFPaths::path(QFPaths::Key::HelperSocketUnit));
    QFile::remove(QFPaths::path(QFPaths::Key::HelperServiceUnit));
    QFHelperUtilities::runTask(systemctl, {QStringLiteral("daemon-reload")});
    QFHelperUtilities::runTask(
        systemctl, {QStringLiteral("stop"), QStringLiteral("--"), socketUnit, serviceUnit});
    return std::nullopt;
}
