/*
 * Sets up a kernel watch on the application's folder and its parents, and turns a reported move
 * into an alert that can end the application. The factory opens two descriptors, one that follows
 * the folder and one that carries inotify reports, and hands both to the watcher. A socket
 * notifier on the second calls readEvents, which drains the queue and then asks for one path
 * check. The reports only trigger that check; comparing paths decides whether the folder has
 * moved.
 */
#include "app/core/move/ApplicationMoveWatcher.h"

#include "app/core/TolvaneAppDelegate.h"
#include "app/core/support/QFApplicationBundle.h"
#include "app/core/support/QFLocalizedStrings.h"
#include "app/core/support/QFUtilities.h"
#include "framework/config/preferences/QFPreferences.h"
#include "framework/core/QFLog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

const QString kSubsystem = QStringLiteral("app.move");

QString applicationName() {
    return QFPreferences::userPreferences()->stringForKey(QStringLiteral("ClientName"));
}

/// The folder that holds `folder`; empty above the root.
QString parentFolder(const QString& folder) {
    // QFileInfo gives "/" as the parent of "/", so the explicit test is what ends the caller's
    // walk: "/opt/X.app" leads to "/opt", "/", then an empty string.
    return folder == QStringLiteral("/") ? QString() : QFileInfo(folder).path();
}

} // namespace

std::unique_ptr<ApplicationMoveWatcher> ApplicationMoveWatcher::watchForApplicationMoving() {
    return watchForApplicationMoving([] {
        // Looked up when Quit is chosen, not when the watch is made; with no delegate by then,
        // Quit does nothing.
        if (const auto delegate = TolvaneAppDelegate::shared()) {
            delegate->terminate();
        }
    });
}

std::unique_ptr<ApplicationMoveWatcher>
ApplicationMoveWatcher::watchForApplicationMoving(std::function<void()> terminationHandler,
                                                  const QString& bundlePath) {
    // Absolute and cleaned, because the text is compared with the kernel's path and the walk over
    // the parents must reach "/". A trailing slash alone would make the comparison fail.
    const QString path =
        QDir::cleanPath(QFileInfo(bundlePath.isEmpty() ? QFApplicationBundle::path() : bundlePath)
                            .absoluteFilePath());
    const QByteArray encoded = QFile::encodeName(path);
    QFFileDescriptor bundle(::open(encoded.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    QFFileDescriptor inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (bundle.get() < 0 || inotify.get() < 0) {
        QFLog::warning(kSubsystem, QStringLiteral("no move watch on %1: %2")
                                       .arg(path, QString::fromLocal8Bit(::strerror(errno))));
        return nullptr;
    }
    // A rename of any folder above the bundle moves it as well, and inotify reports a move only
    // to the watch of the folder that moved: every folder up to the root gets its own watch.
    for (QString folder = path; !folder.isEmpty(); folder = parentFolder(folder)) {
        if (::inotify_add_watch(inotify.get(), QFile::encodeName(folder).constData(),
                                IN_MOVE_SELF | IN_ONLYDIR) < 0) {
            QFLog::warning(kSubsystem, QStringLiteral("no move watch on %1: %2")
                                           .arg(folder, QString::fromLocal8Bit(::strerror(errno))));
            // The bundle's own watch is required; a folder above that cannot be watched only
            // narrows what is seen.
            if (folder == path) {
                return nullptr;
            }
        }
    }
    return std::make_unique<ApplicationMoveWatcher>(std::move(terminationHandler), path,
                                                    std::move(bundle), std::move(inotify));
}

// m_inotify is declared before the notifier, so it is ready when the notifier takes its number and
// outlives it on destruction.
ApplicationMoveWatcher::ApplicationMoveWatcher(std::function<void()> terminationHandler,
                                               QString bundlePath, QFFileDescriptor bundle,
                                               QFFileDescriptor inotify)
    : m_terminationHandler(std::move(terminationHandler)), m_startPath(std::move(bundlePath)),
      m_bundle(std::move(bundle)), m_inotify(std::move(inotify)),
      m_notifier(std::make_unique<QSocketNotifier>(m_inotify.get(), QSocketNotifier::Read)) {
    connect(m_notifier.get(), &QSocketNotifier::activated, this,
            &ApplicationMoveWatcher::readEvents);
}

ApplicationMoveWatcher::~ApplicationMoveWatcher() = default;

void ApplicationMoveWatcher::readEvents() {
    // Aligned as inotify_event requires; one read may carry several events.
    alignas(inotify_event) char buffer[4096];
    bool moved = false;
    // The non-blocking descriptor ends the loop with a failed read once the queue is empty; a
    // blocking one would hang the main thread here. Draining first means that several queued
    // reports lead to one alert.
    for (;;) {
        const ssize_t length = ::read(m_inotify.get(), buffer, sizeof buffer);
        if (length <= 0) {
            break;
        }
        for (ssize_t offset = 0; offset + ssize_t(sizeof(inotify_event)) <= length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            moved = moved || (event->mask & IN_MOVE_SELF) != 0;
            // Records vary in size: len counts the name bytes after the fixed part, so the step
            // must add both to land on the next record.
            offset += ssize_t(sizeof(inotify_event)) + event->len;
        }
    }
    if (moved) {
        checkForApplicationBeingMoved();
    }
}

QString ApplicationMoveWatcher::currentBundlePath() const {
    char target[PATH_MAX];
    const QByteArray link = "/proc/self/fd/" + QByteArray::number(m_bundle.get());
    // readlink adds no terminating zero, so the path is cut by the returned length.
    const ssize_t length = ::readlink(link.constData(), target, sizeof target - 1);
    return length > 0 ? QFile::decodeName(QByteArray(target, length)) : QString();
}

void ApplicationMoveWatcher::checkForApplicationBeingMoved() {
    // m_startPath never changes, so after "Continue" a later report alerts again unless the folder
    // is back at its first place.
    if (currentBundlePath() == m_startPath) {
        return;
    }
    const int response = QFUtilities::displayAlertWithTitle(
        localizedMessageText(), localizedInformativeText(),
        QFLocalizedStrings::text(QStringLiteral("Quit")),
        m_allowContinue ? QFLocalizedStrings::text(QStringLiteral("Continue")) : QString());
    if (response == kAlertFirstButton && m_terminationHandler) {
        m_terminationHandler();
    }
}

QString ApplicationMoveWatcher::localizedMessageText() const {
    // A text set by the caller is returned as it is, with no "%@" replaced. The built-in one is
    // looked up first and filled in afterwards, since the key must keep its placeholder.
    if (!m_localizedMessageText.isEmpty()) {
        return m_localizedMessageText;
    }
    return QFLocalizedStrings::text(
               QStringLiteral("%@ was moved or renamed while running which can cause problems."))
        .replace(QStringLiteral("%@"), applicationName());
}

QString ApplicationMoveWatcher::localizedInformativeText() const {
    if (!m_localizedInformativeText.isEmpty()) {
        return m_localizedInformativeText;
    }
    const QString text =
        m_allowContinue
            ? QStringLiteral("Please quit and relaunch %@, or move the application back to its "
                             "original location before continuing.")
            : QStringLiteral("Please quit and relaunch %@.");
    return QFLocalizedStrings::text(text).replace(QStringLiteral("%@"), applicationName());
}
