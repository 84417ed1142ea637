/** @brief The application's crash capture and, at start, the offer of an earlier crash's report.
 */
#pragma once

#include <QString>

#include <memory>

/// How the report window ended.
enum class CrashReportOutcome {
    Sent,      ///< the page took the report
    Cancelled, ///< the user chose not to send it
    SendFailed ///< the post failed; the user was told
};

/// Shows a report modally and returns once the window has closed. The window lives with the
/// interface; the application installs it at start.
class CrashReportPresenter {
public:
    virtual ~CrashReportPresenter() = default;
    virtual CrashReportOutcome showReport(const QString& reportText) = 0;
};

/// Class-level operations only.
///
/// Thread contract: main thread only; `startCrashReporting` at start-up, before other threads
/// run.
class ApplicationCrashReporting {
public:
    ApplicationCrashReporting() = delete;

    /// "<data folder>/CrashReports".
    static QString reportFolder();
    static void setPresenter(std::unique_ptr<CrashReportPresenter> presenter);

    /// A pending report of an earlier crash is loaded and shown; one that cannot be loaded
    /// ("Could not load crash report: ...") or parsed ("Could not parse crash report") is
    /// logged and removed. A shown report is removed once sent or cancelled, and kept for the
    /// next start when the post failed (or no window could show it). Then crash capture is
    /// enabled for this run.
    static void startCrashReporting(const QString& folder = reportFolder());
};
