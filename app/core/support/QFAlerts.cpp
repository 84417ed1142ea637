#include "app/core/support/QFAlerts.h"

#include "app/core/support/QFMainQueue.h"
#include "framework/core/QFLog.h"

#include <atomic>
#include <deque>
#include <mutex>

namespace {

const QString kSubsystem = QStringLiteral("app");

struct AlertSeam {
    // Touched only on the main thread (inside the hop), so no lock.
    std::unique_ptr<QFAlertPresenter> presenter;
    std::deque<QFAlertAnswer> nextAnswers;
    int open = 0; // alerts the presenter shows now

    std::atomic<bool> dismissing{false};
    std::mutex shownLock; // guards shown: a dismissed alert is recorded on the thread that asked
    QList<QFAlertRequest> shown;

    void record(const QFAlertRequest& request) {
        const std::scoped_lock lock(shownLock);
        shown.append(request);
    }
};

AlertSeam& seam() {
    static AlertSeam instance;
    return instance;
}

/// An alert no one will answer: logged, recorded, answered as dismissed.
QFAlertAnswer dismiss(const QFAlertRequest& request) {
    seam().record(request);
    QFLog::notice(kSubsystem, QStringLiteral("alert not shown, the application quits: %1: %2")
                                  .arg(request.title, request.text));
    return QFAlertAnswer::dismissed(request);
}

} // namespace

QFAlertAnswer QFAlerts::run(const QFAlertRequest& request) {
    AlertSeam& alerts = seam();
    // Without waiting for the main thread: it may be waiting for this very thread to end.
    if (alerts.dismissing) {
        return dismiss(request);
    }
    QFAlertAnswer answer;
    QFMainQueue::performSync([&] {
        // The quit may have begun while the hop waited.
        if (alerts.dismissing) {
            answer = dismiss(request);
            return;
        }
        alerts.record(request);
        if (!alerts.nextAnswers.empty()) {
            answer = alerts.nextAnswers.front();
            alerts.nextAnswers.pop_front();
        } else if (alerts.presenter) {
            ++alerts.open;
            answer = alerts.presenter->present(request);
            --alerts.open;
        } else {
            QFLog::notice(
                kSubsystem,
                QStringLiteral("alert without a window: %1: %2").arg(request.title, request.text));
        }
    });
    return answer;
}

void QFAlerts::dismissFromNowOn() {
    AlertSeam& alerts = seam();
    alerts.dismissing = true;
    if (alerts.presenter) {
        alerts.presenter->dismissAll();
    }
}

bool QFAlerts::anyOpen() {
    return seam().open > 0;
}

void QFAlerts::setPresenter(std::unique_ptr<QFAlertPresenter> presenter) {
    seam().presenter = std::move(presenter);
}

void QFAlerts::setNextAnswer(QFAlertAnswer answer) {
    seam().nextAnswers.push_back(answer);
}

QList<QFAlertRequest> QFAlerts::shown() {
    AlertSeam& alerts = seam();
    const std::scoped_lock lock(alerts.shownLock);
    return alerts.shown;
}

void QFAlerts::clearRecorded() {
    AlertSeam& alerts = seam();
    {
        const std::scoped_lock lock(alerts.shownLock);
        alerts.shown.clear();
    }
    alerts.nextAnswers.clear();
    alerts.dismissing = false;
}
