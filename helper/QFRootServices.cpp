/*
 * Answers helper requests for file contents, a copy of a shared connections folder, global
 * settings and a pending crash report. Each operation returns a map whose "status" tells the
 * outcome, with the result under a second key when there is one; error details go to the log and
 * not into the reply. Operations that take an authorization check it before they touch anything
 * else and answer "AUTHFAIL" when it is refused. Crash report handling is serialized by a lock.
 */
#include "helper/QFRootServices.h"

#include "framework/config/QFPreferences.h"
#include "framework/core/QFLog.h"
#include "framework/core/QFPaths.h"
#include "framework/ipc/QFTolvaneHelperAuthorization.h"
#include "helper/QFCrashReport.h"
#include "helper/QFCrashReporter.h"
#include "helper/QFPrivateTreeCopy.h"
#include "helper/QFRegularFileReader.h"

#include <QStringDecoder>
#include <QUuid>

namespace {

const QString kSubsystem = QStringLiteral("helper");
const QString kStatus = QStringLiteral("status");

QVariantMap status(const char* word) {
    return {{kStatus, QString::fromLatin1(word)}};
}

// Also the answer when a report exists but cannot be loaded or parsed; only the log tells these
// cases apart.
QVariantMap noCrashReport() {
    return {{kStatus, QStringLiteral("OK")}, {QStringLiteral("reportAvailable"), false}};
}

} // namespace

QFRootServices::QFRootServices(std::shared_ptr<QFCrashReporter> crashReporter)
    : m_crashReporter(std::move(crashReporter)) {}

QVariantMap QFRootServices::readFileAtPath(const QString& path, const QString& withAuthorization,
                                           const QFPeerCredentials& requester) {
    if (!QFTolvaneHelperAuthorization::checkAuthorization(withAuthorization, requester)) {
        return status("AUTHFAIL");
    }
    // The reader gets a size limit, which bounds what one request can bring into memory and into
    // the reply.
    const QFResult<QByteArray> bytes = QFRegularFileReader::readRegularFile(path, kReadFileLimit);
    if (!bytes) {
        QFLog::info(kSubsystem, QStringLiteral("readFile: ") + bytes.error().message);
        return status("FAIL");
    }
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder.decode(bytes.value());
    // The decoder puts replacement characters in place of malformed bytes and carries on, so the
    // error state has to be asked for after decoding. Without this test, altered text would be
    // returned as "OK".
    if (decoder.hasError()) {
        QFLog::info(kSubsystem, QStringLiteral("readFile: %1 is not UTF-8 text").arg(path));
        return status("FAIL");
    }
    return {{kStatus, QStringLiteral("OK")}, {QStringLiteral("data"), text}};
}

QVariantMap
QFRootServices::readTunnelblickConnectionsWithAuthorization(const QString& authorization,
                                                            const QFPeerCredentials& requester) {
    if (!QFTolvaneHelperAuthorization::checkAuthorization(authorization, requester)) {
        return status("AUTHFAIL");
    }
    // A fresh UUID names each copy, so that repeated or simultaneous requests do not share a
    // target folder. The reply carries the resulting path, not the contents.
    const QFResult<QString> copy = QFPrivateTreeCopy::copyFolder(
        QFPaths::rooted(QString::fromLatin1(kTunnelblickSharedFolder)),
        QFPaths::rooted(QString::fromLatin1(kCopyParentFolder)),
        QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(),
        {requester.uid, requester.gid});
    if (!copy) {
        QFLog::info(kSubsystem,
                    QStringLiteral("readTunnelblickConnections: ") + copy.error().message);
        return status("ERROR");
    }
    return {{kStatus, QStringLiteral("OK")}, {QStringLiteral("directory"), copy.value()}};
}

QVariantMap QFRootServices::getSecureGlobalSetting(const QString& setting) {
    return {
        {kStatus, QStringLiteral("OK")},
        {QStringLiteral("setting"), QFPreferences::secureGlobalPreferences()->boolForKey(setting)}};
}

QVariantMap QFRootServices::setSecureGlobalSetting(const QString& setting, const QVariant& toValue,
                                                   const QString& withAuthorization,
                                                   const QFPeerCredentials& requester) {
    // Checked before the value is looked at. A value that does not convert to a number counts as 0
    // below and is stored as false.
    if (!QFTolvaneHelperAuthorization::checkAuthorization(withAuthorization, requester)) {
        return status("AUTHFAIL");
    }
    // Any number but zero is true, whatever its width or sign; a fraction such as 0.5 too.
    QFPreferences::secureGlobalPreferences()->setBool(toValue.toDouble() != 0.0, setting);
    return status("OK");
}

QVariantMap QFRootServices::checkForCrashReport() {
    if (!m_crashReporter) {
        return noCrashReport();
    }
    // Held from the pending check through the purge, so that two simultaneous requests cannot both
    // deliver the same report.
    std::scoped_lock lock(m_crashReportLock);
    if (!m_crashReporter->hasPendingCrashReport()) {
        return noCrashReport();
    }
    const QFResult<QByteArray> data = m_crashReporter->loadPendingCrashReportData();
    // Starts as "no report" and is replaced only once loading and parsing have both succeeded.
    QVariantMap reply = noCrashReport();
    if (!data) {
        QFLog::warning(kSubsystem,
                       QStringLiteral("Could not load crash report: %1").arg(data.error().message));
    } else if (const QFResult<QFCrashReport> report = QFCrashReport::reportWithData(data.value());
               !report) {
        QFLog::warning(kSubsystem, QStringLiteral("Could not parse crash report"));
    } else {
        reply = {{kStatus, QStringLiteral("OK")},
                 {QStringLiteral("reportAvailable"), true},
                 {QStringLiteral("report"), report.value().textValue()}};
    }
    // The purge runs after a failed load or parse too; otherwise an unreadable report would come
    // up again at every check. If the purge itself fails, the reply still stands.
    if (const QFResult<bool> purged = m_crashReporter->purgePendingCrashReport(); !purged) {
        QFLog::warning(kSubsystem, purged.error().message);
    }
    return reply;
}
