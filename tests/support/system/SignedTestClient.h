/** @brief Copies of the admission test client, signed (or not) the way a test needs. */
#pragma once

#include "framework/codesign/certificates/QFSigningIdentity.h"
#include "framework/core/QFError.h"

#include <QString>
#include <QVariantMap>

/// How one copy is signed. The defaults make a client the helper admits with full access.
struct SignedTestClient {
    QString identifier = QStringLiteral("com.ostrelle.OstrellePathmoor");
    QString version = QStringLiteral("1301");
    QVariantMap entitlements;
    bool signature = true; ///< false: no "<program>.sig" at all
    bool tamper = false;   ///< one byte of the program changed after signing

    /// Copies `program` (the built admission_test_client) to `folder`/`name`, mode 0755, and signs
    /// it with `identity` as described. Returns the copy's path.
    QFResult<QString> make(const QString& program, const QString& folder, const QString& name,
                           const QFSigningIdentity& identity) const;
};
