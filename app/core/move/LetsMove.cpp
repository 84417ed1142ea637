/*
 * Offers to move the running application into the user's applications folder and, if accepted,
 * replaces this process with the copy. moveRoutine does the work on the main thread: silent
 * checks, the question, clearing the destination, copying, removing the original, then starting
 * the copy and exiting. The original is touched only after the copy is complete, so a failure
 * before that leaves the application running from where it was. Process exit, program start and
 * the process list go through a replaceable table of functions, and a flag tells other code while
 * the routine is under way.
 */
#include "app/core/move/LetsMove.h"

#include "app/core/support/QFApplicationBundle.h"
#include "app/core/support/QFLocalizedStrings.h"
#include "app/core/support/QFUtilities.h"
#include "framework/config/preferences/QFPreferences.h"
#include "framework/core/QFLog.h"
#include "framework/core/QFPaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cstdlib>

namespace {

const QString kSubsystem = QStringLiteral("app.move");

// Set once the silent checks have passed and cleared on every way out after that; atomic so that
// other threads can read it.
std::atomic<bool> gMoveInProgress{false};

LetsMove::Actions defaultActions() {
    return {[](int status) { std::exit(status); },
            [](const QString& program, const QStringList& arguments) {
                return QProcess::startDetached(program, arguments);
            },
            [] {
                QStringList programs;
                const QDir proc(QStringLiteral("/proc"));
                for (const QString& entry : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
                    const QString program =
                        QFileInfo(proc.filePath(entry) + QStringLiteral("/exe")).symLinkTarget();
                    // Entries of /proc that are not processes, and processes whose link cannot be
                    // read, give an empty target and are left out.
                    if (!program.isEmpty()) {
                        programs.append(program);
                    }
                }
                return programs;
            }};
}

LetsMove::Actions& actions() {
    static LetsMove::Actions current = defaultActions();
    return current;
}

QString text(const QString& key) {
    return QFLocalizedStrings::text(key);
}

/// Copies the folder tree `from` to `to` (which must not exist), keeping modes: the copied
/// programs keep their execute bits and their signatures stay valid.
bool copyBundle(const QString& from, const QString& to) {
    if (!QDir().mkpath(to)) {
        return false;
    }
    QFile::setPermissions(to, QFile::permissions(from));
    QDirIterator entries(from,
                         QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                         QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        const QString source = entries.next();
        const QFileInfo info = entries.fileInfo();
        // Cutting the length of from leaves the relative part: with from "/a/X.app" (8
        // characters), "/a/X.app/Contents/f" gives "/Contents/f". from must not end in a slash.
        const QString target = to + source.mid(from.size());
        bool copied = false;
        // Tested before isDir, which looks through links: a link to a folder would otherwise
        // become a real folder.
        if (info.isSymLink()) {
            copied = QFile::link(info.symLinkTarget(), target);
        } else if (info.isDir()) {
            copied = QDir().mkpath(target) && QFile::setPermissions(target, info.permissions());
        } else {
            copied =
                QFile::copy(source, target) && QFile::setPermissions(target, info.permissions());
        }
        if (!copied) {
            return false;
        }
    }
    return true;
}

void failureAlert() {
    QFUtilities::displayAlertWithTitle(
        text(QStringLiteral("Could not move to Applications folder")), {});
}

/// Ends the routine where the application goes on from its current place.
void finish() {
    gMoveInProgress = false;
}

void moveRoutine() {
    if (QFPreferences::userPreferences()->boolForKey(QString::fromLatin1(LetsMove::kSuppressKey))) {
        return;
    }
    // The installed program stays where installation put it: its set-group-ID bit, and with it
    // the helper's service, do not follow a copy.
    if (QFApplicationBundle::isInstalled()) {
        return;
    }
    const QString bundlePath = QDir::cleanPath(QFApplicationBundle::path());
    const bool nested = LetsMove::isNestedApplication(bundlePath);
    // An application nested in another one is offered the move even when the outer one already
    // sits in an applications folder.
    if (!nested && LetsMove::isInApplicationsFolder(bundlePath)) {
        return;
    }
    gMoveInProgress = true;

    const QString userApplications = QFPaths::path(QFPaths::Key::UserApplicationsFolder);
    // Changes only the wording of the question; the destination is the same either way.
    const bool userFolderHasApplications =
        !QDir(userApplications).entryList({QStringLiteral("*.app")}, QDir::AllEntries).isEmpty();
    const QString title =
        userFolderHasApplications
            ? text(QStringLiteral("Move to Applications folder in your Home folder?"))
            : text(QStringLiteral("Move to Applications folder?"));
    const QString destination =
        userApplications + QLatin1Char('/') + QFileInfo(bundlePath).fileName();

    QString informative =
        text(QStringLiteral("I can move myself to the Applications folder if you'd like."));
    // The Downloads folder of the home folder that holds the user's applications folder.
    const QString downloads = QFileInfo(userApplications).path() + QStringLiteral("/Downloads");
    if (bundlePath.startsWith(downloads + QLatin1Char('/'))) {
        informative += QLatin1Char(' ') +
                       text(QStringLiteral("This will keep your Downloads folder uncluttered."));
    }
    const QFAlertAnswer answer = QFUtilities::displaySuppressionAlertWithTitle(
        title, informative, {}, text(QStringLiteral("Move to Applications Folder")),
        text(QStringLiteral("Do Not Move")));
    if (answer.response != kAlertFirstButton) {
        // The tick counts only with a refusal; when the move is accepted it is ignored.
        if (answer.suppressed) {
            QFPreferences::userPreferences()->setBool(true,
                                                      QString::fromLatin1(LetsMove::kSuppressKey));
        }
        finish();
        return;
    }

    QFLog::info(kSubsystem, QStringLiteral("INFO -- Moving myself to the Applications folder"));
    const QString program = LetsMove::programInBundle(destination);
    if (QFileInfo::exists(destination)) {
        const QStringList running = actions().runningPrograms();
        const bool destinationRuns =
            std::any_of(running.cbegin(), running.cend(), [&](const QString& path) {
                return QDir::cleanPath(path).startsWith(destination + QLatin1Char('/'));
            });
        if (destinationRuns) {
            QFLog::info(kSubsystem,
                        QStringLiteral("INFO -- Switching to an already running version"));
            actions().startDetached(program, {});
            gMoveInProgress = false;
            actions().exit(0);
            // Reached when a replaced exit action returns; without it the routine would go on and
            // trash the running copy.
            return;
        }
        // copyBundle needs a free destination, so the old copy goes to the trash first.
        if (!moveItemToTrash(destination)) {
            failureAlert();
            finish();
            return;
        }
    }
    if (!QDir().mkpath(userApplications) || !copyBundle(bundlePath, destination)) {
        QFLog::error(kSubsystem, QStringLiteral("ERROR -- Could not copy '%1' to '%2' (%3)")
                                     .arg(bundlePath, destination, QStringLiteral("copy failed")));
        QFLog::error(kSubsystem,
                     QStringLiteral("ERROR -- Could not copy myself to %1").arg(destination));
        QDir(destination).removeRecursively();
        failureAlert();
        finish();
        return;
    }
    // A nested application stays in place as part of the outer one. For the others a failed
    // removal does not stop the routine, because the finished copy can start regardless.
    if (!nested && !QDir(bundlePath).removeRecursively()) {
        QFLog::warning(kSubsystem, QStringLiteral("WARNING -- Could not delete '%1': %2")
                                       .arg(bundlePath, QStringLiteral("removal failed")));
        if (!moveItemToTrash(bundlePath)) {
            QFLog::warning(kSubsystem, QStringLiteral("WARNING -- Could not delete application "
                                                      "after moving it to Applications folder"));
        }
    }
    // The copy starts once this process has gone, so the two never run side by side.
    actions().startDetached(
        QStringLiteral("/bin/sh"),
        {QStringLiteral("-c"),
         QStringLiteral("(while /bin/kill -0 %1 >/dev/null 2>&1; do /bin/sleep 0.1; done; "
                        "exec %2) &")
             .arg(QCoreApplication::applicationPid())
             .arg(LetsMove::shellQuoted(program))});
    // The shell started above polls this process id with kill -0, which sends no signal, and runs
    // the program once the id is gone; the exit below is what lets the copy start.
    gMoveInProgress = false;
    actions().exit(0);
}

} // namespace

// Replaces the whole table without a lock, so it must not run while the routine does.
void LetsMove::setActions(Actions replacement) {
    actions() = std::move(replacement);
}

void LetsMove::resetActions() {
    actions() = defaultActions();
}

QString LetsMove::programInBundle(const QString& bundlePath) {
    return bundlePath + QStringLiteral("/Contents/MacOS/") + QString::fromLatin1(kProgramName);
}

QString LetsMove::shellQuoted(const QString& text) {
    QString quoted = text;
    // Inside single quotes the shell takes everything literally except the quote itself, so each
    // one closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

bool LetsMove::isNestedApplication(const QString& bundlePath) {
    // path() drops the bundle's own name, so only folders above it count:
    // "/a/Outer.app/Contents/X.app" is nested, "/a/X.app" is not.
    const QStringList components =
        QFileInfo(QDir::cleanPath(bundlePath)).path().split(QLatin1Char('/'), Qt::SkipEmptyParts);
    return std::any_of(components.cbegin(), components.cend(),
                       [](const QString& part) { return part.endsWith(QStringLiteral(".app")); });
}

bool LetsMove::isInApplicationsFolder(const QString& bundlePath) {
    const QString path = QDir::cleanPath(bundlePath);
    for (const QFPaths::Key key :
         {QFPaths::Key::UserApplicationsFolder, QFPaths::Key::LocalApplicationsFolder}) {
        if (path.startsWith(QFPaths::path(key) + QLatin1Char('/'))) {
            return true;
        }
    }
    // Beyond the two known folders, a path component spelled exactly "Applications" is enough:
    // "/mnt/Applications/tools/X.app" passes, "/mnt/MyApplications/X.app" does not.
    return path.split(QLatin1Char('/')).contains(QStringLiteral("Applications"));
}

void offerMoveToApplicationsFolder() {
    if (QThread::currentThread() != QCoreApplication::instance()->thread()) {
        // Queued, so the caller returns at once and the question comes later from the main loop;
        // on the main thread the call lasts until the routine is over.
        QMetaObject::invokeMethod(QCoreApplication::instance(), &moveRoutine, Qt::QueuedConnection);
        return;
    }
    moveRoutine();
}

bool moveItemToTrash(const QString& path) {
    if (QFile::moveToTrash(path)) {
        return true;
    }
    // Logs without an alert; the caller decides whether the failure ends the move.
    QFLog::error(kSubsystem, QStringLiteral("ERROR -- Could not trash '%1'").arg(path));
    return false;
}

bool isMoveToApplicationsInProgress() {
    return gMoveInProgress;
}
