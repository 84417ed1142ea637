/** @brief Certificate: creation, exports, facts and matching. */
#include "app/core/certificates/Certificate.h"

#include "framework/core/codecs/QFBase64.h"
#include "framework/net/QFCertificate.h"
#include "framework/net/QFPEMBlock.h"

#include <QCryptographicHash>
#include <QFile>
#include <QRegularExpression>
#include <QStringDecoder>

#include <openssl/objects.h>

namespace {

const QString kPEMHeader = QStringLiteral("-----BEGIN CERTIFICATE-----");
const QString kPEMFooter = QStringLiteral("-----END CERTIFICATE-----");

/// Compiled once, shared by every import (static initialisation is thread-safe).
const QRegularExpression& pemBlockPattern() {
    // The lazy `.*?` ends each block at its nearest footer. A greedy match would take two
    // certificates in one text as a single block, from the first header to the last footer.
    static const QRegularExpression pattern(
        QStringLiteral("-----BEGIN CERTIFICATE-----(.*?)-----END CERTIFICATE-----"),
        QRegularExpression::DotMatchesEverythingOption);
    return pattern;
}

std::optional<QString> utf8Text(const QByteArray& data) {
    // Stateless, so a multi-byte sequence cut off at the end of the data counts as an error
    // instead of being held back for a further call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(data);
    if (decoder.hasError()) {
        return std::nullopt;
    }
    return text;
}

QString hexUpper(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toHex()).toUpper();
}

/// Name entries in certificate order: dotted object identifier to UTF-8 values.
std::shared_ptr<DistinguishedName> nameOf(const X509_NAME* name) {
    if (name == nullptr) {
        return nullptr;
    }
    DistinguishedNameMap map;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        char oid[80];
        const int oidLength = OBJ_obj2txt(oid, sizeof(oid), X509_NAME_ENTRY_get_object(entry), 1);
        unsigned char* utf8 = nullptr;
        const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
        // An entry whose identifier does not fit or whose value cannot be converted is left out;
        // the rest of the name is kept.
        if (oidLength > 0 && oidLength < static_cast<int>(sizeof(oid)) && length >= 0) {
            map[QString::fromLatin1(oid)].append(
                QString::fromUtf8(reinterpret_cast<const char*>(utf8), length));
        }
        // The conversion allocates this buffer, so it is freed for skipped entries too; after a
        // failed conversion it is still null, which is allowed.
        OPENSSL_free(utf8);
    }
    return DistinguishedName::withAttributes(map);
}

} // namespace

Certificate::Certificate(std::shared_ptr<QFCertificate> handle)
    : m_secCertificate(std::move(handle)) {}

// Takes the chain apart in a loop, because letting each member destroy the next would recurse once
// per certificate and a long chain could exhaust the stack. The loop stops at a member that
// someone else also holds: that member keeps the rest of its chain.
Certificate::~Certificate() {
    std::shared_ptr<Certificate> next = std::move(m_chainedCertificate);
    while (next && next.use_count() == 1) {
        // The link is moved out before `next` is replaced, so the member destroyed by the
        // assignment no longer owns a successor.
        std::shared_ptr<Certificate> after = std::move(next->m_chainedCertificate);
        next = std::move(after);
    }
}

// Detects trailing bytes by comparing the length of the handle's DER with the input's: a 900-byte
// certificate followed by 4 more bytes gives 900 against 904, and null.
std::shared_ptr<Certificate> Certificate::withDER(const QByteArray& der) {
    auto handle = QFCertificate::certificateWithDERData(der);
    // Bytes after the certificate make the whole input no certificate.
    if (!handle || handle->certificateAsDER().size() != der.size()) {
        return nullptr;
    }
    return std::make_shared<Certificate>(std::move(handle));
}

std::shared_ptr<Certificate> Certificate::withSecCertificate(const QFSharedX509& certificate) {
    if (!certificate) {
        return nullptr;
    }
    return std::make_shared<Certificate>(
        QFCertificate::certificateWithSecCertificateRef(certificate));
}

// Goes through DER and back, so the result is built from bytes and does not share the caller's
// X509 object.
std::shared_ptr<Certificate> Certificate::withCopiedSecCertificate(X509* certificate) {
    return certificate ? withDER(QFOpenSSL::x509ToDER(certificate)) : nullptr;
}

// Links the blocks in text order, the first becoming the head that is returned. Text outside the
// blocks is ignored, and text without any block gives null.
std::shared_ptr<Certificate> Certificate::withPEM(const QString& text) {
    std::shared_ptr<Certificate> first;
    // Not owning: the certificate it points to is kept alive by `first` or by its predecessor's
    // link.
    Certificate* last = nullptr;
    QRegularExpressionMatchIterator blocks = pemBlockPattern().globalMatch(text);
    while (blocks.hasNext()) {
        const QByteArray der = QFPEMBlock::decodeSkippingForeign(blocks.next().captured(1));
        auto certificate = der.isEmpty() ? nullptr : withDER(der);
        if (!certificate) {
            return nullptr; // no partial chain
        }
        // Taken before the move below, which leaves `certificate` empty.
        Certificate* added = certificate.get();
        if (last == nullptr) {
            first = std::move(certificate);
        } else {
            last->m_chainedCertificate = std::move(certificate);
        }
        last = added;
    }
    return first;
}

std::shared_ptr<Certificate> Certificate::withPEMData(const QByteArray& data) {
    const auto text = utf8Text(data);
    return text ? withPEM(*text) : nullptr;
}

// Tries text first. A DER certificate longer than 255 bytes begins 30 82, and 82 cannot follow 30
// in UTF-8, so such input falls through to `withDER`. PEM is recognised only when the header comes
// first after trimming; with other text ahead of it the data is taken as DER, although `withPEM`
// itself would skip that text. Once the header is seen, a failure in `withPEM` is final.
std::shared_ptr<Certificate> Certificate::withData(const QByteArray& data) {
    if (const auto text = utf8Text(data)) {
        const QString trimmed = text->trimmed();
        if (trimmed.startsWith(kPEMHeader)) {
            return withPEM(trimmed);
        }
    }
    return withDER(data);
}

// Takes bare base64 for one certificate, so the result has no chain.
std::shared_ptr<Certificate> Certificate::withBase64EncodedString(const QString& text) {
    const QByteArray der = QFPEMBlock::decodeSkippingForeign(text);
    return der.isEmpty() ? nullptr : withDER(der);
}

// Null stands for a URL that is not local, a file that cannot be opened and content that is no
// certificate alike; the caller cannot tell them apart.
std::shared_ptr<Certificate> Certificate::withURL(const QUrl& url) {
    if (!url.isLocalFile()) {
        return nullptr;
    }
    QFile file(url.toLocalFile());
    if (!file.open(QIODevice::ReadOnly)) {
        return nullptr;
    }
    return withData(file.readAll());
}

// Reads back what `encode` writes, chain included. Error 1 means the key is missing or its value
// is not a string (a byte array is not converted); error 2 means the text was there but `withPEM`
// rejected it.
QFResult<std::shared_ptr<Certificate>> Certificate::fromDecoder(const QVariantMap& keyed) {
    const QVariant value = keyed.value(QStringLiteral("pemData"));
    if (value.typeId() != QMetaType::QString) {
        return QFError{QStringLiteral("certificate"), 1,
                       QStringLiteral("decode certificate: no text under \"pemData\"")};
    }
    auto certificate = withPEM(value.toString());
    if (!certificate) {
        return QFError{QStringLiteral("certificate"), 2,
                       QStringLiteral("decode certificate: \"pemData\" holds no certificate")};
    }
    return certificate;
}

QByteArray Certificate::certificateAsDER() const {
    return m_secCertificate->certificateAsDER();
}

QString Certificate::certificateAsBase64() const {
    return QFBase64::base64EncodedStringWithSeparateLines(certificateAsDER(), false);
}

// Ends at the footer without a newline; `certificateChainAsPEM` relies on this when it joins
// blocks with one newline each.
QString Certificate::certificateAsPEM() const {
    return kPEMHeader + QLatin1Char('\n') +
           QFBase64::base64EncodedStringWithSeparateLines(certificateAsDER(), true) +
           QLatin1Char('\n') + kPEMFooter;
}

// The walk starts at this certificate, so the list holds at least one element and its order is
// that of the links. `isEqual` compares these lists.
QList<QByteArray> Certificate::certificateChainAsDER() const {
    QList<QByteArray> result;
    for (const Certificate* member = this; member != nullptr;
         member = member->m_chainedCertificate.get()) {
        result.append(member->certificateAsDER());
    }
    return result;
}

QStringList Certificate::certificateChainAsBase64() const {
    QStringList result;
    for (const Certificate* member = this; member != nullptr;
         member = member->m_chainedCertificate.get()) {
        result.append(member->certificateAsBase64());
    }
    return result;
}

QString Certificate::certificateChainAsPEM() const {
    QStringList blocks;
    for (const Certificate* member = this; member != nullptr;
         member = member->m_chainedCertificate.get()) {
        blocks.append(member->certificateAsPEM());
    }
    return blocks.join(QLatin1Char('\n'));
}

QList<QFSharedX509> Certificate::certificateChain() const {
    QList<QFSharedX509> result;
    for (const Certificate* member = this; member != nullptr;
         member = member->m_chainedCertificate.get()) {
        result.append(member->secCertificate());
    }
    return result;
}

// Stores the chain from this certificate onwards; members that link to this one from before are
// not included.
QVariantMap Certificate::encode() const {
    return {{QStringLiteral("pemData"), certificateChainAsPEM()}};
}

QString Certificate::commonName() const {
    return m_secCertificate->commonName();
}
QString Certificate::shortDescription() const {
    return m_secCertificate->shortDescription();
}
QString Certificate::longDescription() const {
    return m_secCertificate->longDescription();
}
QString Certificate::summary() const {
    return m_secCertificate->summary();
}

// Turns a null description into an empty string that is not null.
QString Certificate::description() const {
    const QString text = shortDescription();
    return text.isNull() ? QStringLiteral("") : text;
}

// The X509 keeps ownership of the name; `nameOf` copies its entries into a new object on each
// call.
std::shared_ptr<DistinguishedName> Certificate::subjectName() const {
    return nameOf(X509_get_subject_name(secCertificate().get()));
}

std::shared_ptr<DistinguishedName> Certificate::issuerName() const {
    return nameOf(X509_get_issuer_name(secCertificate().get()));
}

QByteArray Certificate::serialNumber() const {
    // The content bytes of the DER integer, sign byte included (00 AB 0F, not AB 0F).
    const ASN1_INTEGER* serial = X509_get0_serialNumber(secCertificate().get());
    // Left null so that OpenSSL allocates the output, which then has to be freed on both paths
    // below.
    unsigned char* encoded = nullptr;
    const int length = serial ? i2d_ASN1_INTEGER(serial, &encoded) : -1;
    if (length < 2) {
        OPENSSL_free(encoded);
        return {};
    }
    // Copies the bytes, so the buffer can be freed before the header is parsed.
    const QByteArray tlv(reinterpret_cast<const char*>(encoded), length);
    OPENSSL_free(encoded);
    // The second byte is the DER length. Below 80 it is the length itself, so the header is 2
    // bytes: 02 03 00 AB 0F yields 00 AB 0F. Otherwise its low seven bits count the length bytes
    // that follow: 81 makes the header 3 bytes.
    const auto first = static_cast<unsigned char>(tlv.at(1));
    const int header = (first & 0x80) ? 2 + (first & 0x7f) : 2;
    return header <= tlv.size() ? tlv.mid(header) : QByteArray();
}

// Keeps null (no serial could be read) apart from empty. Leading zeros stay: 00 AB 0F becomes
// "00AB0F".
QString Certificate::serialNumberString() const {
    const QByteArray serial = serialNumber();
    if (serial.isNull()) {
        return {};
    }
    return serial.isEmpty() ? QStringLiteral("") : hexUpper(serial);
}

QString Certificate::sha1Fingerprint() const {
    return hexUpper(QCryptographicHash::hash(certificateAsDER(), QCryptographicHash::Sha1));
}

QString Certificate::sha256Fingerprint() const {
    return hexUpper(QCryptographicHash::hash(certificateAsDER(), QCryptographicHash::Sha256));
}

QDateTime Certificate::notValidBefore() const {
    return m_secCertificate->notValidBefore();
}
QDateTime Certificate::notValidAfter() const {
    return m_secCertificate->notValidAfter();
}

// Looks at the end date only: a certificate that is not valid yet is not expired, nor is one whose
// end date cannot be read.
bool Certificate::expired() const {
    const QDateTime end = notValidAfter();
    return end.isValid() && QDateTime::currentDateTimeUtc() > end;
}

QString Certificate::emailAddress() const {
    return m_secCertificate->emailAddress();
}
QByteArray Certificate::publicKeyHash() const {
    return m_secCertificate->publicKeyHash();
}

// Compares whole chains byte for byte, so the same certificate with and without its issuer
// attached is not equal.
bool Certificate::isEqual(const Certificate& other) const {
    return certificateChainAsDER() == other.certificateChainAsDER();
}

// Two null pointers are not equal here, unlike with a plain pointer comparison.
bool Certificate::areEqual(const std::shared_ptr<Certificate>& a,
                           const std::shared_ptr<Certificate>& b) {
    return a && b && a->isEqual(*b);
}

// A certificate whose name is missing matches no pattern, not even an empty one.
bool Certificate::subjectMatches(const DistinguishedName& pattern) const {
    const auto name = subjectName();
    return name && pattern.matches(*name, true);
}

bool Certificate::issuerMatches(const DistinguishedName& pattern) const {
    const auto name = issuerName();
    return name && pattern.matches(*name, true);
}

// Compares exactly with the form the fingerprint methods produce: upper-case hex without
// separators, 40 digits for SHA-1 or 64 for SHA-256. Lower-case or colon-separated input does not
// match.
bool Certificate::matchesFingerprint(const QString& fingerprint) const {
    return fingerprint == sha1Fingerprint() || fingerprint == sha256Fingerprint();
}

// Null entries are skipped, while order and duplicates are kept. The result shares the
// certificates with the input list, so a change made through one is seen through the other.
QList<std::shared_ptr<Certificate>>
Certificate::certificatesMatchingSubject(const QList<std::shared_ptr<Certificate>>& certificates,
                                         const DistinguishedName& pattern) {
    QList<std::shared_ptr<Certificate>> result;
    for (const auto& certificate : certificates) {
        if (certificate && certificate->subjectMatches(pattern)) {
            result.append(certificate);
        }
    }
    return result;
}

QList<std::shared_ptr<Certificate>>
Certificate::certificatesMatchingIssuer(const QList<std::shared_ptr<Certificate>>& certificates,
                                        const DistinguishedName& pattern) {
    QList<std::shared_ptr<Certificate>> result;
    for (const auto& certificate : certificates) {
        if (certificate && certificate->issuerMatches(pattern)) {
            result.append(certificate);
        }
    }
    return result;
}

QList<std::shared_ptr<Certificate>> Certificate::certificatesMatchingFingerprint(
    const QList<std::shared_ptr<Certificate>>& certificates, const QString& fingerprint) {
    QList<std::shared_ptr<Certificate>> result;
    for (const auto& certificate : certificates) {
        if (certificate && certificate->matchesFingerprint(fingerprint)) {
            result.append(certificate);
        }
    }
    return result;
}

// Copy the result if it is needed beyond a call to `setSecCertificate`, which lets go of the
// handle this reference was obtained from.
const QFSharedX509& Certificate::secCertificate() const {
    return m_secCertificate->secCertificateRef();
}

// Replaces only this member's handle. The chained certificates stay linked, and names, serial
// number and fingerprints, being computed on request, follow the new certificate from the next
// call on.
void Certificate::setSecCertificate(const QFSharedX509& certificate) {
    // A certificate always has a handle: a null one is no replacement.
    if (certificate) {
        m_secCertificate = QFCertificate::certificateWithSecCertificateRef(certificate);
    }
}
