/*
 * Turns the helper decision into start-up behaviour: a silent upgrade, an install offered in an
 * alert, or no action at all. The state is asked once, the package manager's ownership is checked
 * next, and only then does a switch call the matching method of the helper object. The two report
 * functions show an alert and return false, so the caller hears of a failure and a refusal in the
 * same way.
 */
#include "app/core/install/QFHelperInstallDialogue.h"

#include "app/core/install/QFBlessTolvaneHelper.h"
#include "app/core/support/QFAlert.h"
#include "app/core/support/QFLocalizedStrings.h"
#include "app/core/support/QFUtilities.h"
#include "framework/platform/package/QFDebianPackage.h"

namespace {

QString text(const char* key) {
    return QFLocalizedStrings::textNamingClient(QString::fromUtf8(key));
}

// The fixed false result lets callers write "action || reportFailure()": the alert appears only
// when the action failed, and the whole expression then yields false.
bool reportFailure() {
    QFUtilities::displayAlertWithTitle(
        text("Tolvane Helper Tool Installation Failed"),
        text("Tolvane was unable to install its helper tool and must now quit. Please reopen "
             "Tolvane to try again."),
        text("Quit"));
    return false;
}

/// The helper this copy needs is not the one installed, and the package manager owns that one:
/// say what will work instead.
bool reportPackageManaged() {
    const QString package = QString::fromLatin1(QFDebianPackage::kName);
    // The package name goes in after the text lookup, because the English text with its %@ marks
    // is the lookup key. One replace fills all three marks.
    QFUtilities::displayAlertWithTitle(
        text("Tolvane's Helper Tool Belongs to Its Package"),
        // "apt upgrade" alone does nothing for a package installed from its file.
        text("Tolvane's helper tool was installed by the package %@, and only the package "
             "manager installs, updates or removes it. This copy of Tolvane needs another "
             "version of it: please install the version of the package %@ that it needs with the "
             "package manager (apt install ./%@_<version>_<architecture>.deb, or apt upgrade "
             "where an archive provides it), or open the Tolvane that the package installed.")
            .replace(QStringLiteral("%@"), package),
        text("Quit"));
    return false;
}

} // namespace

bool QFHelperInstallDialogue::installOrUpgradeHelper(QFBlessTolvaneHelper& helper) {
    const int state = helper.helperNeedsInstallOrUpgrade();
    const bool changesHelper = state == QFBlessTolvaneHelper::kHelperNeedsUpgrade ||
                               state == QFBlessTolvaneHelper::kHelperNeedsLegacyUpgrade ||
                               state == QFBlessTolvaneHelper::kHelperNeedsInstall;
    // Tested before the switch, so neither an upgrade nor the Install prompt starts for a helper
    // of the package. A current or held-back helper passes even when the package owns it, since
    // nothing would change.
    if (changesHelper && QFDebianPackage::ownsHelper()) {
        return reportPackageManaged();
    }
    switch (state) {
    case QFBlessTolvaneHelper::kHelperNeedsUpgrade:
        return helper.upgradeHelper() || reportFailure();
    case QFBlessTolvaneHelper::kHelperNeedsLegacyUpgrade:
        return helper.upgradeLegacyHelper() || reportFailure();
    case QFBlessTolvaneHelper::kHelperNeedsInstall: {
        const QString paragraphs =
            text("Tolvane has detected that it needs to install or update its helper tool.") +
            QStringLiteral("\n\n") +
            text("The helper tool is required to allow VPN connections to be created and managed "
                 "securely. It must be installed for Tolvane to function.") +
            QStringLiteral("\n\n") +
            text("To proceed please click the Install button below. You will be prompted for "
                 "administrator rights to authorize the install.");
        const int answer = QFUtilities::displayAlertWithTitle(
            text("Tolvane Helper Tool Installation"), paragraphs, text("Install"), text("Quit"));
        // Any answer but the first button counts as Quit. No failure alert follows, because
        // nothing was tried.
        if (answer != kAlertFirstButton) {
            return false;
        }
        return helper.installHelper() || reportFailure();
    }
    // The current and awaiting-approval states end here, and the application goes on.
    default:
        return true;
    }
}
