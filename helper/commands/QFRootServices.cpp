/*
 * Serves small root operations, each turning its result into a reply map for the requesting
 * client. Reading a file, copying the shared configurations and storing a setting begin with the
 * authorization check and return before any other work when it refuses; reading a setting and
 * fetching the crash report take no authorization. Where the reply holds a bare status, the reason
 * goes to the log. The two settings operations share the secure global store, and the crash
 * reporter is used under a lock of this class.
 */
#include "helper/commands/QFRootServices.h"

#include "framework/config/preferences/QFPreferences.h"
#include "framework/core/QFLog.h"
#include "framework/core/QFPaths.h"
#include "framework/ipc/admission/QFTolvaneHelperAuthorization.h"
#include "framework/platform/crash/QFCrashReport.h"
#include "framework/platform/crash/QFCrashReporter.h"
#include "framework/platform/files/QFRegularFileReader.h"
#include "helper/system/QFHelperReply.h"
#include "helper/system/QFPrivateTreeCopy.h"

#include <QStringDecoder>
#include <QUuid>

namespace {

const QString kSubsystem = QStringLiteral("helper");

// The status is OK even here: no reporter, no pending report, a failed load and a failed parse
// look the same to the client, and only the log tells the last two apart.
QVariantMap noCrashReport() {
    return QFHelperReply::ok({{QStringLiteral("reportAvailable"), false}});
}

} // namespace

QFRootServices::QFRootServices(std::shared_ptr<QFCrashReporter> crashReporter)
    : m_crashReporter(std::move(crashReporter)) {}

QVariantMap QFRootServices::readFileAtPath(const QString& path, const QString& withAuthorization,
                                           const QFPeerCredentials& requester) {
    // Checked before the path is opened, so a refused requester gets the same answer whether or
    // not the file exists.
    if (!QFTolvaneHelperAuthorization::checkAuthorization(withAuthorization, requester)) {
        return QFHelperReply::status(QFHelperReply::kAuthFail);
    }
    const QFResult<QByteArray> bytes = QFRegularFileReader::readRegularFile(path, kReadFileLimit);
    if (!bytes) {
        QFLog::info(kSubsystem, QStringLiteral("readFile: ") + bytes.error().message);
        return QFHelperReply::status(QFHelperReply::kFail);
    }
    QStringDecoder decoder(QStringDecoder::Utf8);
    // The explicit QString matters: decode() returns a proxy that does its work on conversion, so
    // with auto the hasError() test below would run before any byte was decoded.
    const QString text = decoder.decode(bytes.value());
    if (decoder.hasError()) {
        QFLog::info(kSubsystem, QStringLiteral("readFile: %1 is not UTF-8 text").arg(path));
        return QFHelperReply::status(QFHelperReply::kFail);
    }
    return QFHelperReply::ok({{QStringLiteral("data"), text}});
}

QVariantMap
QFRootServices::readWendbrookConnectionsWithAuthorization(const QString& authorization,
                                                          const QFPeerCredentials& requester) {
    if (!QFTolvaneHelperAuthorization::checkAuthorization(authorization, requester)) {
        return QFHelperReply::status(QFHelperReply::kAuthFail);
    }
    // The fresh UUID names the new folder, so simultaneous requests and copies left from earlier
    // ones do not collide in the shared parent folder.
    const QFResult<QString> copy =
        QFPrivateTreeCopy::copyFolder(QFPaths::rooted(QString::fromLatin1(kWendbrookSharedFolder)),
                                      QFPaths::rooted(QString::fromLatin1(kCopyParentFolder)),
                                      QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(),
                                      {requester.uid, requester.gid});
    if (!copy) {
        QFLog::info(kSubsystem,
                    QStringLiteral("readWendbrookConnections: ") + copy.error().message);
        // This command fails with ERROR where readFileAtPath uses FAIL; clients can see the
        // difference, so keep the two apart.
        return QFHelperReply::status(QFHelperReply::kError);
    }
    return QFHelperReply::ok({{QStringLiteral("directory"), copy.value()}});
}

QVariantMap QFRootServices::getSecureGlobalSetting(const QString& setting) {
    return QFHelperReply::ok({{QStringLiteral("setting"),
                               QFPreferences::secureGlobalPreferences()->boolForKey(setting)}});
}

// A value that does not convert to a number counts as 0 and is stored as false, for example a null
// variant or the text "yes"; -1 is stored as true.
QVariantMap QFRootServices::setSecureGlobalSetting(const QString& setting, const QVariant& toValue,
                                                   const QString& withAuthorization,
                                                   const QFPeerCredentials& requester) {
    if (!QFTolvaneHelperAuthorization::checkAuthorization(withAuthorization, requester)) {
        return QFHelperReply::status(QFHelperReply::kAuthFail);
    }
    // Any number but zero is true, whatever its width or sign; a fraction such as 0.5 too.
    const QFStatus stored =
        QFPreferences::secureGlobalPreferences()->storeObject(toValue.toDouble() != 0.0, setting);
    if (stored.failed()) {
        // Only what reached the file lasts beyond this helper's run: no "OK" for less.
        QFLog::warning(
            kSubsystem,
            QStringLiteral("setSecureGlobalSetting %1: %2").arg(setting, stored.error().message));
        return QFHelperReply::error(stored.error().message);
    }
    return QFHelperReply::ok();
}

QVariantMap QFRootServices::checkForCrashReport() {
    if (!m_crashReporter) {
        return noCrashReport();
    }
    // Held from the pending test to the purge. A second caller waits here and, once the first has
    // purged the report, finds nothing pending.
    std::scoped_lock lock(m_crashReportLock);
    if (!m_crashReporter->hasPendingCrashReport()) {
        return noCrashReport();
    }
    const QFResult<QByteArray> data = m_crashReporter->loadPendingCrashReportData();
    // The negative answer is the default and only the last branch replaces it. Load and parse
    // failures fall through to the purge as well, so an unreadable report does not come up again
    // at every later request.
    QVariantMap reply = noCrashReport();
    if (!data) {
        QFLog::warning(kSubsystem,
                       QStringLiteral("Could not load crash report: %1").arg(data.error().message));
    } else if (const QFResult<QFCrashReport> report = QFCrashReport::reportWithData(data.value());
               !report) {
        QFLog::warning(kSubsystem, QStringLiteral("Could not parse crash report"));
    } else {
        reply = QFHelperReply::ok({{QStringLiteral("reportAvailable"), true},
                                   {QStringLiteral("report"), report.value().textValue()}});
    }
    // The reply is already built, so a failed purge is logged and the client still receives the
    // report.
    if (const QFStatus purged = m_crashReporter->purgePendingCrashReport(); purged.failed()) {
        QFLog::warning(kSubsystem, purged.error().message);
    }
    return reply;
}
