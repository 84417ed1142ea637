/** @brief A program's crash capture: a fatal signal leaves one report file for a later run. */
#pragma once

#include "framework/core/QFError.h"
#include "framework/core/QFPaths.h"

#include <QByteArray>
#include <QString>

/// Once enabled, a SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT or SIGTRAP writes a report
/// (`QFCrashReport`'s stored form: signal, fault address, backtrace) to "CrashReport" in the
/// report folder, owned by the process's user with mode 0600, and the process then dies of that
/// same signal. The handler uses only async-signal-safe calls on paths computed at enable time. It
/// writes to a temporary name in the same folder and renames the file into place only when it was
/// written and synced whole, so a report is there whole or not at all; a second fault while the
/// report is written ends the process at once without one.
///
/// Thread contract: `enableCrashReporter` runs once per process, on the main thread, before other
/// threads can crash (enabling another reporter later moves the report folder; tests do that in
/// forked children). Only the enabling thread runs the handler on an alternate signal stack, so
/// a stack overflow of another thread ends the process without a report. The pending-report
/// operations may run on any thread and take no lock: the report file is only ever replaced by
/// rename.
class QFCrashReporter {
public:
    static constexpr const char* kReportFileName = "CrashReport";
    static constexpr const char* kPartialFileName = "CrashReport.partial";
    /// A stored report larger than this is not loaded.
    static constexpr qint64 kReportSizeLimit = 1 << 20;

    /// A reporter whose reports live in `reportFolder`: the helper's state folder unless told
    /// otherwise (the application keeps its reports in its data folder).
    explicit QFCrashReporter(QString reportFolder = QFPaths::path(QFPaths::Key::HelperStateFolder));

    /// Makes the report folder if needed, removes a report cut short by an earlier crash and
    /// installs the signal handlers.
    QFStatus enableCrashReporter();

    /// True when a report (whole, or whatever was put in its place) waits in the folder.
    bool hasPendingCrashReport() const;
    /// The stored report's bytes; fails for a missing file, one larger than `kReportSizeLimit`,
    /// or anything but a file of this program's own user (QFRootOwnedFile), which is set aside.
    QFResult<QByteArray> loadPendingCrashReportData() const;
    /// Removes the stored report; a missing one is no error.
    QFStatus purgePendingCrashReport() const;

    QString reportPath() const;

private:
    const QString m_reportFolder;
};
