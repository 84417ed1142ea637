/** @brief The offer to move the application's folder into the user's applications folder. */
#pragma once

#include <QString>
#include <QStringList>

#include <functional>

/// The routine `offerMoveToApplicationsFolder` asks once per start, when the application runs
/// from a place it should not run from (a download or temporary folder). Agreed, it copies the
/// bundle folder into ~/Applications (replacing, through the trash, a copy that is not running
/// there), removes the old folder unless it was nested inside another bundle, starts the copy
/// once this process has ended, and exits. Declined with "Don't ask again", the user default
/// "moveToApplicationsFolderAlertSuppress" stops later offers. Failures are logged and shown in
/// one alert "Could not move to Applications folder"; the application then goes on where it is.
///
/// Thread contract: the routine hops to the main thread and runs there; the seams are set by
/// tests on the main thread.
class LetsMove {
public:
    LetsMove() = delete;

    static constexpr const char* kSuppressKey = "moveToApplicationsFolderAlertSuppress";
    /// The application's program file, as the build names it inside the bundle.
    static constexpr const char* kProgramName = "ravelock-pathmoor";

    /// The program that starts the application of the bundle at `bundlePath`.
    static QString programInBundle(const QString& bundlePath);

    /// What the routine does to leave and to start the copy; tests record instead.
    struct Actions {
        std::function<void(int status)> exit;
        std::function<bool(const QString& program, const QStringList& arguments)> startDetached;
        /// The programs of the running processes (absolute paths).
        std::function<QStringList()> runningPrograms;
    };
    static void setActions(Actions actions);
    static void resetActions();

    /// `text` in single quotes for the shell, each single quote inside written "'\''".
    static QString shellQuoted(const QString& text);
    /// Whether any folder above the bundle is itself a bundle (a name ending in ".app").
    static bool isNestedApplication(const QString& bundlePath);
    /// Whether the bundle lies in an applications folder (the user's, the local one, or any
    /// folder named "Applications" on its path).
    static bool isInApplicationsFolder(const QString& bundlePath);
};

/// The routine; off the main thread it posts itself there and returns at once.
void offerMoveToApplicationsFolder();
/// Moves the item to the desktop's trash; false, logged, when that failed.
bool moveItemToTrash(const QString& path);
/// True while the routine runs, from its decision to ask until it returns.
bool isMoveToApplicationsInProgress();
