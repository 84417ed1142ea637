/*
 * Maps the extension OIDs that requirements name to this profile's own marker OIDs, and reads the
 * team from a certificate. markerForField finds the table entry for a requirement's OID;
 * chainMeets then checks the certificate at that entry's chain position for both its role and the
 * marker extension. Chains are ordered leaf first, so position 0 is the signer.
 */
#include "framework/codesign/certificates/QFCodeSigningProfile.h"

#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <array>

namespace {

bool isCA(X509* certificate) {
    return (X509_get_extension_flags(certificate) & EXFLAG_CA) != 0;
}

// In a chain of three, position 1 passes and position 2, the anchor, does not. In a chain of two,
// position 1 is already the anchor, so no intermediate is found.
bool isDeveloperIntermediate(X509* certificate, int position, int chainLength) {
    // Position 1 of a chain that continues above it: issued under the anchor, never the anchor.
    return position >= 1 && position < chainLength - 1 && isCA(certificate);
}

bool isDeveloperApplicationLeaf(X509* certificate, int position, int) {
    const uint32_t flags = X509_get_extension_flags(certificate);
    // The EXFLAG_XKUSAGE test is needed because OpenSSL reports all usage bits set when the
    // extension is absent; without it, such a leaf would pass as a code signer.
    return position == 0 && !isCA(certificate) && (flags & EXFLAG_XKUSAGE) != 0 &&
           (X509_get_extended_key_usage(certificate) & XKU_CODE_SIGN) != 0;
}

const std::array<QFCodeSigningProfile::Marker, 2> kMarkers{{
    {"1.2.840.113635.100.6.2.6", 1, QFCodeSigningProfile::kIntermediateMarkerOID,
     isDeveloperIntermediate},
    {"1.2.840.113635.100.6.1.13", 0, QFCodeSigningProfile::kLeafMarkerOID,
     isDeveloperApplicationLeaf},
}};

struct ObjectFree {
    void operator()(ASN1_OBJECT* o) const { ASN1_OBJECT_free(o); }
};

bool carriesExtension(X509* certificate, const char* oid) {
    // The 1 accepts only dotted numeric OIDs, not object names. Text that does not parse gives
    // null, which counts as not carried.
    const std::unique_ptr<ASN1_OBJECT, ObjectFree> object(OBJ_txt2obj(oid, 1));
    return object && X509_get_ext_by_OBJ(certificate, object.get(), -1) >= 0;
}

} // namespace

const QFCodeSigningProfile::Marker* QFCodeSigningProfile::markerForField(const QString& oid) {
    for (const Marker& marker : kMarkers) {
        if (oid == QLatin1String(marker.requirementField)) {
            return &marker;
        }
    }
    return nullptr;
}

bool QFCodeSigningProfile::chainMeets(const Marker& marker,
                                      const std::vector<QFSharedX509>& chain) {
    const int length = int(chain.size());
    // Guards the index below: a chain holding only the leaf cannot meet a marker at position 1.
    if (marker.chainPosition >= length) {
        return false;
    }
    X509* certificate = chain[marker.chainPosition].get();
    return certificate != nullptr && marker.meetsRole(certificate, marker.chainPosition, length) &&
           carriesExtension(certificate, marker.profileOID);
}

std::optional<QString> QFCodeSigningProfile::organizationalUnit(X509* certificate) {
    const X509_NAME* subject = certificate ? X509_get_subject_name(certificate) : nullptr;
    if (subject == nullptr) {
        return std::nullopt;
    }
    const int index = X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, -1);
    // Searching again from `index` finds a second OU. Two are refused like none, since either
    // could be taken for the team.
    if (index < 0 || X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, index) >= 0) {
        return std::nullopt;
    }
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, value);
    if (length < 0) {
        return std::nullopt;
    }
    QString text = QString::fromUtf8(reinterpret_cast<const char*>(utf8), length);
    // The UTF-8 buffer was allocated by OpenSSL and is freed once `text` holds its copy.
    OPENSSL_free(utf8);
    return text;
}
