/** @brief The administrator-right proof a client sends with the helper's sensitive requests. */
#pragma once

#include "framework/platform/QFPeerCredentials.h"

#include <QByteArray>
#include <QString>

/// The authorization string is the base64 text (44 characters) of a 32-byte external form that
/// names the process that made it. The helper half checks that the form names the requesting
/// process and that the system's authority grants that process the administrator right.
class QFTolvaneHelperAuthorization {
public:
    static constexpr const char* kRightName = "com.quillfen.Tolvane.performAdminAction";
    static constexpr int kExternalFormSize = 32;

    /// Helper half: true when `authorizationString` decodes to a 32-byte external form made by
    /// `requester` and the authority grants `requester` the right (it may ask the user). Runs on
    /// the request's thread and blocks it while the authority asks. Thread-safe.
    static bool checkAuthorization(const QString& authorizationString,
                                   const QFPeerCredentials& requester);
};
