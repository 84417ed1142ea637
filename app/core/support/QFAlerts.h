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
/// Thread contract: `run` from any thread; the other operations on the main thread.
class QFAlerts {
public:
    static QFAlertAnswer run(const QFAlertRequest& request);

    static void setPresenter(std::unique_ptr<QFAlertPresenter> presenter);
    static void setNextAnswer(QFAlertAnswer answer);
    /// The alerts asked for since the last `clearRecorded`, oldest first.
    static QList<QFAlertRequest> shown();
    static void clearRecorded();
};
