/*
 * Deals with the report an earlier crash left behind, then turns capture on for the current run.
 * The presenter has to be installed before start-up reaches this point, because the report is
 * shown synchronously from here. Failures are logged and do not stop the start.
 */
#include "app/core/crash/ApplicationCrashReporting.h"

#include "app/core/support/QFUtilities.h"
#include "framework/core/QFLog.h"
#include "framework/platform/crash/QFCrashReport.h"
#include "framework/platform/crash/QFCrashReporter.h"

namespace {

const QString kSubsystem = QStringLiteral("app.crash");

// Main thread only, like the whole start-up.
std::unique_ptr<CrashReportPresenter> gPresenter;

void purge(const QFCrashReporter& reporter) {
    // A failed removal is only logged, so the report may still be pending at the next start.
    if (const QFStatus purged = reporter.purgePendingCrashReport(); purged.failed()) {
        QFLog::error(kSubsystem, purged.error().message);
    }
}

/// What to do with the pending report after it was offered.
bool mayPurgeAfterShowing(const QString& text) {
    if (!gPresenter) {
        QFLog::notice(kSubsystem, QStringLiteral("no window to show the crash report; kept"));
        return false;
    }
    // Sent and Cancelled both settle the report and return true.
    return gPresenter->showReport(text) != CrashReportOutcome::SendFailed;
}

void offerPendingReport(const QFCrashReporter& reporter) {
    if (!reporter.hasPendingCrashReport()) {
        return;
    }
    const QFResult<QByteArray> data = reporter.loadPendingCrashReportData();
    if (!data.ok()) {
        QFLog::error(kSubsystem,
                     QStringLiteral("Could not load crash report: %1").arg(data.error().message));
        // Without this removal, the same unloadable report would fail again at every start.
        purge(reporter);
        return;
    }
    const QFResult<QFCrashReport> report = QFCrashReport::reportWithData(data.value());
    if (!report.ok()) {
        QFLog::error(kSubsystem, QStringLiteral("Could not parse crash report"));
        purge(reporter);
        return;
    }
    if (mayPurgeAfterShowing(report.value().textValue())) {
        purge(reporter);
    }
}

} // namespace

QString ApplicationCrashReporting::reportFolder() {
    return QFUtilities::applicationSupportDirectory() + QStringLiteral("/CrashReports");
}

void ApplicationCrashReporting::setPresenter(std::unique_ptr<CrashReportPresenter> presenter) {
    // Replaces and destroys an earlier presenter; after a null one, pending reports are kept
    // unshown.
    gPresenter = std::move(presenter);
}

void ApplicationCrashReporting::startCrashReporting(const QString& folder) {
    QFCrashReporter reporter(folder);
    // Runs first and blocks while the report window is open; whatever its outcome, capture is
    // enabled afterwards.
    offerPendingReport(reporter);
    if (const QFStatus enabled = reporter.enableCrashReporter(); enabled.failed()) {
        QFLog::error(kSubsystem,
                     QStringLiteral("crash capture not enabled: %1").arg(enabled.error().message));
    }
}
