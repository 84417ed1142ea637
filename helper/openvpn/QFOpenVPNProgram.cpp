/*
 * Chooses the OpenVPN binary by looking at the file system on each call. The helper's own folder
 * is tried before the distribution's path, and a file found in either must pass the root-only
 * check; the distribution's must also match its package. Every failure becomes a refusal whose
 * text is meant for the administrator. The candidate list is built from the same folder and path
 * rules, so it covers each path that can be chosen with equal options.
 */
#include "helper/openvpn/QFOpenVPNProgram.h"

#include "framework/core/QFPaths.h"
#include "framework/platform/package/QFDebianPackage.h"
#include "helper/system/QFRootOnlyPath.h"

#include <QFileInfo>

#include <cerrno>

namespace {

QString folderOf(const QFOpenVPNProgram::Options& options) {
    return options.programFolder.isEmpty() ? QFPaths::path(QFPaths::Key::HelperFilesFolder)
                                           : options.programFolder;
}

// Each refusal carries EPERM, even for a program that is not installed, so only the message tells
// the cases apart.
QFError refusal(const QString& message) {
    return QFError{QStringLiteral("openvpn"), EPERM, message};
}

} // namespace

QFResult<QString> QFOpenVPNProgram::programFor(const QString& protocolVersion,
                                               const Options& options) {
    // The match is exact: "2.4" gives tolvane_openvpn_2_4, while "2.4.1" or an empty text gives
    // tolvane_openvpn.
    const QString own = folderOf(options) + (protocolVersion == QStringLiteral("2.4")
                                                 ? QStringLiteral("/tolvane_openvpn_2_4")
                                                 : QStringLiteral("/tolvane_openvpn"));
    const QFileInfo placed(own);
    // exists() follows links and is false for a dangling one; isSymLink() catches that case, so it
    // is refused below rather than passed over for the distribution's program.
    if (placed.exists() || placed.isSymLink()) {
        if (!QFRootOnlyPath::isRootOnly(own, QFRootOnlyPath::StickyFolders::Allowed)) {
            return refusal(QStringLiteral("The OpenVPN program %1 is not the system's: it and "
                                          "every folder above it must be root's and writable by "
                                          "nobody else, and it must not be a symbolic link.")
                               .arg(own));
        }
        return own;
    }
    const QString distribution = QFPaths::rooted(options.distributionProgram);
    if (options.distributionProgram.isEmpty() || !QFileInfo::exists(distribution)) {
        return refusal(QStringLiteral("No OpenVPN program is installed: install the package %1.")
                           .arg(options.distributionPackage));
    }
    if (!QFRootOnlyPath::isRootOnly(distribution, QFRootOnlyPath::StickyFolders::Allowed)) {
        return refusal(QStringLiteral("The OpenVPN program %1 or a folder above it can be "
                                      "changed by others than root: it is not run.")
                           .arg(distribution));
    }
    // Comes after the root-only check, so that the bytes compared are ones only root could change.
    if (const QFStatus vouched =
            QFDebianPackage::vouchesFor(options.distributionPackage, distribution);
        vouched.failed()) {
        return refusal(
            QStringLiteral("The OpenVPN program %1 is not run: %2. Reinstall the "
                           "package %3.")
                .arg(distribution, vouched.error().message, options.distributionPackage));
    }
    return distribution;
}

QStringList QFOpenVPNProgram::candidates(const Options& options) {
    const QString folder = folderOf(options);
    // Both names are listed whatever the protocol, and without a look at the disk, since an
    // earlier run may have used either.
    QStringList programs{folder + QStringLiteral("/tolvane_openvpn"),
                         folder + QStringLiteral("/tolvane_openvpn_2_4")};
    if (!options.distributionProgram.isEmpty()) {
        programs.append(QFPaths::rooted(options.distributionProgram));
    }
    return programs;
}
