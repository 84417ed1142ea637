#include "app/core/install/QFHelperInstallDialogue.h"

#include "app/core/install/QFBlessTolvaneHelper.h"
#include "app/core/support/QFAlert.h"
#include "app/core/support/QFLocalizedStrings.h"
#include "app/core/support/QFUtilities.h"

namespace {

QString text(const char* key) {
    return QFLocalizedStrings::textNamingClient(QString::fromUtf8(key));
}

bool reportFailure() {
    QFUtilities::displayAlertWithTitle(
        text("Tolvane Helper Tool Installation Failed"),
        text("Tolvane was unable to install its helper tool and must now quit. Please reopen "
             "Tolvane to try again."),
        text("Quit"));
    return false;
}

} // namespace

bool QFHelperInstallDialogue::installOrUpgradeHelper(QFBlessTolvaneHelper& helper) {
    switch (helper.helperNeedsInstallOrUpgrade()) {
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
        if (answer != kAlertFirstButton) {
            return false;
        }
        return helper.installHelper() || reportFailure();
    }
    default:
        return true;
    }
}
