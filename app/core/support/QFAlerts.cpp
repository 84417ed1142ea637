#include "app/core/support/QFAlerts.h"

#include "app/core/support/QFMainQueue.h"
#include "framework/core/QFLog.h"

#include <deque>

namespace {

// Touched only on the main thread (inside the hop), so no lock.
struct AlertSeam {
    std::unique_ptr<QFAlertPresenter> presenter;
    std::deque<QFAlertAnswer> nextAnswers;
    QList<QFAlertRequest> shown;
};

AlertSeam& seam() {
    static AlertSeam instance;
    return instance;
}

} // namespace

QFAlertAnswer QFAlerts::run(const QFAlertRequest& request) {
    QFAlertAnswer answer;
    QFMainQueue::performSync([&] {
        AlertSeam& alerts = seam();
        alerts.shown.append(request);
        if (!alerts.nextAnswers.empty()) {
            answer = alerts.nextAnswers.front();
            alerts.nextAnswers.pop_front();
        } else if (alerts.presenter) {
            answer = alerts.presenter->present(request);
        } else {
            QFLog::notice(
                QStringLiteral("app"),
                QStringLiteral("alert without a window: %1: %2").arg(request.title, request.text));
        }
    });
    return answer;
}

void QFAlerts::setPresenter(std::unique_ptr<QFAlertPresenter> presenter) {
    seam().presenter = std::move(presenter);
}

void QFAlerts::setNextAnswer(QFAlertAnswer answer) {
    seam().nextAnswers.push_back(answer);
}

QList<QFAlertRequest> QFAlerts::shown() {
    return seam().shown;
}

void QFAlerts::clearRecorded() {
    seam().shown.clear();
    seam().nextAnswers.clear();
}
