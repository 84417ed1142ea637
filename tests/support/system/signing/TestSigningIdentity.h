/** @brief A development code-signing identity made for one test, in its own temporary folder. */
#pragma once

#include "framework/codesign/certificates/QFCodeAnchor.h"
#include "framework/codesign/certificates/QFSigningIdentity.h"
#include "tools/codesign/DevelopmentIdentity.h"

#include <QString>
#include <QTemporaryDir>

/// Its own anchor, intermediate and leaf, made by DevelopmentIdentity with `options` (tests turn
/// profile parts off or change the team). Check `error()` first. Main test thread only.
class TestSigningIdentity {
public:
    explicit TestSigningIdentity(const DevelopmentIdentityOptions& options = {});

    /// Empty when the identity was made and loads.
    QString error() const { return m_error; }
    QString folder() const { return m_folder.path(); }
    QString anchorPath() const { return DevelopmentIdentity::anchorPath(m_folder.path()); }
    QFSigningIdentity signingIdentity() const;
    QFCodeAnchor anchor() const;

private:
    QTemporaryDir m_folder;
    QString m_error;
};
