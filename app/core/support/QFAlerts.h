/** @brief The one seam every alert of the application goes through. */
#pragma once

#include "app/core/support/QFAlert.h"

#include <QList>

#include <memory>

/// Runs an alert on the main thread (through the main-queue hop) and returns the answer. The
/// application installs the widget presenter at start; without one an alert is only logged and
/// answers the first button. Tests queue answers with `setNextAnswer`: a queued answer is taken
/// instead of showing anything, and every alert asked for is recorded in `shown`.
///
/// Once the application quits, no one answers an alert: the alerts open then are closed, and an
/// alert asked for later is only logged; each answers `QFAlertAnswer::dismissed` at once, so the
/// thread that asked (a connection's, which the quit waits for) goes on.
///
/// Thread contract: `run` from any thread; the other operations on the main thread.
class QFAlerts {
public:
    static QFAlertAnswer run(const QFAlertRequest& request);
    /// The quit has begun: closes the alerts open and answers every later one as dismissed.
    static void dismissFromNowOn();
    /// An alert is on screen: the main thread runs inside its loop, which returns (closed or
    /// answered) only once the code it runs now has returned.
    static bool anyOpen();

    static void setPresenter(std::unique_ptr<QFAlertPresenter> presenter);
    static void setNextAnswer(QFAlertAnswer answer);
    /// The alerts asked for since the last `clearRecorded`, oldest first, the dismissed included.
    static QList<QFAlertRequest> shown();
    /// Forgets what was recorded and queued, and shows alerts again after a quit (tests).
    static void clearRecorded();
};
