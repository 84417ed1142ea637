/*
 * The client half builds an external form for its own process, keeps the bytes only if the
 * authority knows the right, and hands them out as base64 text. The helper half decodes such text,
 * matches it to the requester and then asks the authority. The halves share no object state, only
 * the form's layout and the right's name.
 */
#include "framework/ipc/admission/QFTolvaneHelperAuthorization.h"

#include "framework/core/QFLog.h"
#include "framework/core/codecs/QFBase64.h"
#include "framework/ipc/admission/QFAuthorizationExternalForm.h"
#include "framework/platform/authority/QFAdministratorAuthority.h"

namespace {

const QString kLogSubsystem = QStringLiteral("authorization");

QString rightName() {
    return QString::fromLatin1(QFTolvaneHelperAuthorization::kRightName);
}

} // namespace

// Ties the published size to the form's own, so changing one alone stops the build. 32 bytes make
// 11 base64 groups of 4, the 44 characters of the string.
static_assert(QFTolvaneHelperAuthorization::kExternalFormSize ==
              QFAuthorizationExternalForm::kSize);

std::shared_ptr<QFTolvaneHelperAuthorization> QFTolvaneHelperAuthorization::helperAuthorization() {
    return std::make_shared<QFTolvaneHelperAuthorization>();
}

QFTolvaneHelperAuthorization::QFTolvaneHelperAuthorization() {
    setupClientAuthorization();
}

void QFTolvaneHelperAuthorization::setupClientAuthorization() {
    // Cleared first, so a repeated call that fails does not leave the earlier form behind.
    m_authorization.clear();
    const QFResult<QFAuthorizationExternalForm> form =
        QFAuthorizationExternalForm::madeByThisProcess();
    if (!form) {
        QFLog::error(kLogSubsystem,
                     QStringLiteral("Cannot make an authorization: ") + form.error().message);
        return;
    }
    // Stored before the rights check, which withdraws the form by clearing this same field.
    m_authorization = form.value().bytes();
    setupAuthorizationRights();
}

void QFTolvaneHelperAuthorization::setupAuthorizationRights() {
    const QFResult<bool> defined =
        QFAdministratorAuthority::instance()->isRightDefined(rightName());
    if (!defined) {
        QFLog::error(kLogSubsystem, QStringLiteral("Cannot look up the right %1: %2")
                                        .arg(rightName(), defined.error().message));
        // A failed lookup ends like an unknown right: getAuthorizationString then returns a null
        // string.
        m_authorization.clear();
    } else if (!defined.value()) {
        QFLog::error(kLogSubsystem,
                     QStringLiteral("The right %1 is not installed").arg(rightName()));
        m_authorization.clear();
    }
}

QString QFTolvaneHelperAuthorization::getAuthorizationString() const {
    if (m_authorization.isEmpty()) {
        return {};
    }
    return QFBase64::base64EncodedStringWithSeparateLines(m_authorization, false);
}

bool QFTolvaneHelperAuthorization::checkAuthorization(const QString& authorizationString,
                                                      const QFPeerCredentials& requester) {
    // The string itself is a credential: it is never logged.
    const std::optional<QFAuthorizationExternalForm> form =
        QFAuthorizationExternalForm::fromAuthorizationString(authorizationString);
    if (!form) {
        QFLog::notice(kLogSubsystem,
                      QStringLiteral("Refused an authorization from pid %1: not an external form")
                          .arg(requester.pid));
        return false;
    }
    // Without a start time the pid alone could name a later process that reused it.
    if (requester.pid <= 0 || requester.startTime == 0 || !form->names(requester)) {
        QFLog::notice(
            kLogSubsystem,
            QStringLiteral("Refused an authorization from pid %1: made by another process")
                .arg(requester.pid));
        return false;
    }
    // Comes last because it may ask the user: a form that does not name the requester never gets
    // this far. The question is about the channel's peer, not about anything read from the string.
    return QFAdministratorAuthority::instance()->checkRight(requester, rightName(), true);
}
