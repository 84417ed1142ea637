/** @brief Copies of the admission test client, signed (or not) the way a test needs. */
#pragma once

#include "framework/codesign/certificates/QFSigningIdentity.h"
#include "framework/core/QFError.h"

#include <QString>
#include <QVariantMap>

#include <sys/types.h>

#include <optional>

/// How one copy is signed. The defaults make a client the helper admits with full access.
struct SignedTestClient {
    QString identifier = QStringLiteral("com.ostrelle.OstrellePathmoor");
    QString version = QStringLiteral("1301");
    QVariantMap entitlements;
    bool signature = true; ///< false: no "<program>.sig" at all
    bool tamper = false;   ///< one byte of the program changed after signing
    /// When set, the copy is owned by root and set-group-ID to this group (the test must be root),
    /// as the installed application is to the client group.
    std::optional<gid_t> setGroupID;

    /// Copies `program` (the built admission_test_client) to `folder`/`name`, mode 0755 (2755 when
    /// set-group-ID), and signs it with `identity` as described. Returns the copy's path.
    QFResult<QString> make(const QString& program, const QString& folder, const QString& name,
                           const QFSigningIdentity& identity) const;
};
