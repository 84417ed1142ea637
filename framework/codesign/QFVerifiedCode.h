/** @brief Code whose signature checked out: its manifest and the chain that signed it. */
#pragma once

#include "framework/codesign/manifest/QFCodeManifest.h"
#include "framework/net/tls/QFOpenSSL.h"

#include <vector>

/// Made only by QFCodeSignature after the signature verified against a pinned anchor; requirements
/// (QFCodeRequirement) are evaluated against it. A value type; thread contract: like any value.
struct QFVerifiedCode {
    QFCodeManifest manifest;
    QFSharedX509 leaf;               ///< the signer's certificate, chain[0]
    std::vector<QFSharedX509> chain; ///< leaf first, the pinned anchor last
};
