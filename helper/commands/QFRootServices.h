/** @brief The helper's small root services: file reading, configuration copy, settings, crashes. */
#pragma once

#include "framework/platform/process/QFPeerCredentials.h"

#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <memory>
#include <mutex>

class QFCrashReporter;

/// Each operation answers with the reply of its command. The ones that read or change something
/// sensitive first check the authorization string against the requesting process
/// (`QFTolvaneHelperAuthorization`); a refusal is answered {"status": "AUTHFAIL"} and touches
/// nothing.
///
/// Thread contract: the operations run on the requesting channel's thread, several at a time.
/// The secure settings go to the process-wide secure store, which serialises its own writes; the
/// crash-report hand-out is serialised here so a report goes to one client only.
class QFRootServices {
public:
    /// The largest file "readFile" hands out: its whole text travels in one reply.
    static constexpr qint64 kReadFileLimit = qint64{16} * 1024 * 1024;
    /// The other VPN client's shared configurations, and where their copy is made.
    static constexpr const char* kWendbrookSharedFolder =
        "/Library/Application Support/Wendbrook/Shared";
    static constexpr const char* kCopyParentFolder = "/tmp";

    /// `crashReporter` may be null: the crash report is then never available.
    explicit QFRootServices(std::shared_ptr<QFCrashReporter> crashReporter);

    /// {"status": "OK", "data": text} for a regular file of valid UTF-8 of at most
    /// `kReadFileLimit` bytes whose last path component is not a symbolic link; {"status":
    /// "FAIL"} for anything else.
    QVariantMap readFileAtPath(const QString& path, const QString& withAuthorization,
                               const QFPeerCredentials& requester);
    /// Copies the shared configurations into a new folder in the temporary folder, owned by the
    /// requester (`QFPrivateTreeCopy`): {"status": "OK", "directory": path}, or {"status":
    /// "ERROR"} when the source is missing or the copy failed (and was removed again).
    QVariantMap readWendbrookConnectionsWithAuthorization(const QString& authorization,
                                                          const QFPeerCredentials& requester);
    /// {"status": "OK", "setting": boolean}; an unknown or non-boolean setting reads false.
    QVariantMap getSecureGlobalSetting(const QString& setting);
    /// Stores `toValue` as a boolean (0 false, any other number true) and answers {"status":
    /// "OK"} once it is in the settings file; {"status": "ERROR", "output": why} when the file was
    /// not written (the helper's answers then stay as the file has them).
    QVariantMap setSecureGlobalSetting(const QString& setting, const QVariant& toValue,
                                       const QString& withAuthorization,
                                       const QFPeerCredentials& requester);
    /// Hands the pending crash report out once as text and purges it, whatever the outcome:
    /// {"status": "OK", "reportAvailable": true, "report": text}, or "reportAvailable" false.
    QVariantMap checkForCrashReport();

private:
    const std::shared_ptr<QFCrashReporter> m_crashReporter;
    std::mutex m_crashReportLock; // makes "load, then purge" one step: guards the report file
};
