/** @brief Warns when the application's folder is moved or renamed while the application runs. */
#pragma once

#include "framework/core/QFFileDescriptor.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QSocketNotifier;

/// Holds the bundle folder open (O_PATH): the kernel keeps that descriptor's path current when
/// the folder moves, as a file reference would. inotify reports the move of the folder or of any
/// folder above it (IN_MOVE_SELF on each); each report compares the descriptor's current path with
/// the path the application started from, and a difference raises the alert: "Quit" runs the
/// termination handler, "Continue" (when allowed) leaves the application running and the watch in
/// place. Moving the folder back before the report is handled shows nothing. Relaunching is never
/// offered: the first button is always "Quit".
///
/// Thread contract: made, used and destroyed on the main thread; reports arrive on its loop.
class ApplicationMoveWatcher : public QObject {
public:
    /// A watcher whose Quit terminates the application (the delegate's quit path).
    static std::unique_ptr<ApplicationMoveWatcher> watchForApplicationMoving();
    /// None when the watch cannot be set up: the application then runs without move detection.
    static std::unique_ptr<ApplicationMoveWatcher>
    watchForApplicationMoving(std::function<void()> terminationHandler,
                              const QString& bundlePath = {});

    ApplicationMoveWatcher(std::function<void()> terminationHandler, QString bundlePath,
                           QFFileDescriptor bundle, QFFileDescriptor inotify);
    ~ApplicationMoveWatcher() override;

    /// Compares the folder's current path with the start path; alerts when they differ.
    void checkForApplicationBeingMoved();

    bool allowContinue() const { return m_allowContinue; }
    void setAllowContinue(bool allow) { m_allowContinue = allow; }
    QString localizedMessageText() const;
    QString localizedInformativeText() const;
    void setLocalizedMessageText(const QString& text) { m_localizedMessageText = text; }
    void setLocalizedInformativeText(const QString& text) { m_localizedInformativeText = text; }

    /// Where the folder is now; empty when that cannot be told.
    QString currentBundlePath() const;

private:
    void readEvents();

    const std::function<void()> m_terminationHandler;
    const QString m_startPath;
    const QFFileDescriptor m_bundle;
    const QFFileDescriptor m_inotify;
    std::unique_ptr<QSocketNotifier> m_notifier;
    bool m_allowContinue = true;
    QString m_localizedMessageText;
    QString m_localizedInformativeText;
};
