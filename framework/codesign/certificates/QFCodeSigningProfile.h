/** @brief Our certificate profile for code signing: what each requirement field marker demands. */
#pragma once

#include "framework/net/tls/QFOpenSSL.h"

#include <QString>

#include <vector>

/// Requirement texts name two certificate field markers (a developer intermediate at chain
/// position 1, a developer application leaf). Our own certificates carry our own marker
/// extensions instead; the table in the source maps each requirement marker to the chain position
/// it applies to and the check of our profile:
///
/// - developer intermediate: a CA certificate issued under the anchor (not the anchor itself)
///   carrying kIntermediateMarkerOID;
/// - developer application leaf: not a CA, extended key usage codeSigning, carrying kLeafMarkerOID.
///
/// The marker OIDs are UUID-based object identifiers (arc 2.25), needing no registration.
/// Thread-safe: constant data and pure functions.
class QFCodeSigningProfile {
public:
    static constexpr const char* kIntermediateMarkerOID =
        "2.25.255394186119142549488181131904039967109";
    static constexpr const char* kLeafMarkerOID = "2.25.309726024098989925695310283347053335489";

    struct Marker {
        const char* requirementField; ///< the OID the requirement text names
        int chainPosition;            ///< 0 for the leaf, 1 for the leaf's issuer
        const char* profileOID;       ///< the extension our certificate must carry
        bool (*meetsRole)(X509* certificate, int position, int chainLength);
    };

    /// The marker for a requirement's `certificate <position>[field.<oid>]`, or null when our
    /// profile has no check for that OID.
    static const Marker* markerForField(const QString& oid);
    /// Whether `chain` (leaf first, anchor last) has, at the marker's position, a certificate of
    /// the marker's role carrying the marker's extension.
    static bool chainMeets(const Marker& marker, const std::vector<QFSharedX509>& chain);
    /// The subject's organisational unit when it has exactly one, else nothing.
    static std::optional<QString> organizationalUnit(X509* certificate);
};
