/** @brief Makes development code-signing identities: an anchor CA, an intermediate and a leaf. */
#pragma once

#include "framework/core/QFError.h"

#include <QString>

#include <optional>

/// What kind of identity to make. The defaults follow our certificate profile
/// (QFCodeSigningProfile); tests turn parts off to make identities the profile refuses.
struct DevelopmentIdentityOptions {
    QString team = QStringLiteral("R4KT9WQ2HB"); ///< the leaf's subject OU
    bool intermediateMarker = true;              ///< the intermediate carries the profile marker
    bool leafMarker = true;                      ///< the leaf carries the profile marker
    bool leafCodeSigningUsage = true;            ///< the leaf has extended key usage codeSigning
    int validDays = 3650;
};

/// Writes, into one folder (created when missing): the anchor's certificate and key, the
/// intermediate's certificate and key, the leaf's key and the signing chain (leaf, then
/// intermediate). Keys are EC P-256, written mode 0600; nothing logs them. Files that exist are
/// replaced. Thread-safe: no shared state.
class DevelopmentIdentity {
public:
    static constexpr const char* kAnchorFile = "anchor.pem";
    static constexpr const char* kAnchorKeyFile = "anchor-key.pem";
    static constexpr const char* kIntermediateFile = "intermediate.pem";
    static constexpr const char* kIntermediateKeyFile = "intermediate-key.pem";
    static constexpr const char* kSigningKeyFile = "signing-key.pem";
    static constexpr const char* kSigningChainFile = "signing-chain.pem";

    static QFStatus create(const QString& folder, const DevelopmentIdentityOptions& options = {});

    static QString anchorPath(const QString& folder);
    static QString signingKeyPath(const QString& folder);
    static QString signingChainPath(const QString& folder);
};
