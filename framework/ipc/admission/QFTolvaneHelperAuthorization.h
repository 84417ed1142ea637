/** @brief The administrator-right proof a client sends with the helper's sensitive requests. */
#pragma once

#include "framework/platform/process/QFPeerCredentials.h"

#include <QByteArray>
#include <QString>

#include <memory>

/// The authorization string is the base64 text (44 characters) of a 32-byte external form
/// (QFAuthorizationExternalForm) that names the process that made it. The helper half checks that
/// the form names the requesting process and that the system's authority
/// (QFAdministratorAuthority, polkit) grants that process the administrator right.
///
/// The right is a polkit action installed with the helper (helper/service/resources); it cannot be
/// defined at run time, so the client half only makes sure the authority knows it.
///
/// Thread contract: a client-half object is used by one thread at a time; `checkAuthorization`
/// may be called from any thread at the same time.
class QFTolvaneHelperAuthorization {
public:
    static constexpr const char* kRightName = "com.quillfen.Tolvane.performAdminAction";
    static constexpr int kExternalFormSize = 32;

    /// Client half: a new object whose authorization names the calling process.
    static std::shared_ptr<QFTolvaneHelperAuthorization> helperAuthorization();
    /// Runs `setupClientAuthorization`.
    QFTolvaneHelperAuthorization();

    /// Makes the external form naming this process (pid, start time, effective uid, nonce), then
    /// runs `setupAuthorizationRights`. On failure `authorization` stays empty (logged).
    void setupClientAuthorization();
    /// Clears `authorization` when the authority does not know the right or cannot be asked
    /// (logged): a string the helper would refuse anyway is never handed out.
    void setupAuthorizationRights();

    /// The authorization string, or a null string when there is no external form.
    QString getAuthorizationString() const;
    /// The external form; empty when it could not be made.
    QByteArray authorization() const { return m_authorization; }
    void setAuthorization(const QByteArray& authorization) { m_authorization = authorization; }

    /// Helper half: true when `authorizationString` decodes to a 32-byte external form made by
    /// `requester` (the channel's peer) and the authority grants `requester` the right (it may ask
    /// the user). A string that is not exactly such a form is refused without asking the
    /// authority. Runs on the request's thread and blocks it while the authority asks.
    static bool checkAuthorization(const QString& authorizationString,
                                   const QFPeerCredentials& requester);

private:
    QByteArray m_authorization;
};
