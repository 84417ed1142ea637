/*
 * Turns the steps of a VPN start into errors and reply maps. The two checks fail with a QFError
 * whose message is readable text, which a caller can pass to the refusal together with the folder
 * made by then. No state is kept between calls, so the folder's path has to travel through the
 * caller.
 */
#include "helper/tasks/QFLaunchSteps.h"

#include "framework/ipc/install/QFTolvaneHelperTools.h"
#include "helper/system/QFHelperReply.h"

#include <QDir>

namespace {

QFError launchError(const QString& message) {
    return QFError{QStringLiteral("launch"), 1, message};
}

} // namespace

QFStatus QFLaunchSteps::checkHelperFiles(const std::function<bool()>& helperFilesValid) {
    // An empty std::function tests false, so the real permission check runs only when no
    // replacement was given.
    const bool valid = helperFilesValid ? helperFilesValid()
                                        : QFTolvaneHelperTools().helperToolsHaveValidPermissions();
    if (!valid) {
        return launchError(
            QStringLiteral("Helper tool permissions are incorrect. Please try reinstalling."));
    }
    return {};
}

QFResult<QString> QFLaunchSteps::makeFolder(const QFHelperUtilities& utilities) {
    const std::optional<QString> folder =
        utilities.getTemporaryDirectory(QStringLiteral("connection.XXXXXX"));
    if (!folder) {
        return launchError(QStringLiteral("Temporary directory creation failed"));
    }
    return *folder;
}

QVariantMap QFLaunchSteps::refuse(const QString& message, const QString& folder) {
    // QDir takes an empty path as the current directory, so without this test a refusal before the
    // folder exists would aim the recursive removal there.
    if (!folder.isEmpty()) {
        QDir(folder).removeRecursively();
    }
    return QFHelperReply::error(QStringList{message});
}

QString QFLaunchSteps::unsafeCommand(const QString& command) {
    return QStringLiteral("The configuration file contains an unsafe command (%1).").arg(command);
}

QVariantMap QFLaunchSteps::started() {
    return QFHelperReply::ok({{QFHelperReply::kOutput, QStringList()}});
}
