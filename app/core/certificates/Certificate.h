/** @brief The application's model of one X.509 certificate, optionally chained to its issuers. */
#pragma once

#include "app/core/certificates/CertificateTrustState.h"
#include "app/core/certificates/DistinguishedName.h"
#include "framework/core/QFError.h"
#include "framework/net/tls/QFOpenSSL.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>

#include <memory>

class QFCertificate;

/// A chain is a singly linked list from the leaf towards the root; each member owns the next.
/// Facts are computed from the certificate on every call; nothing is cached. The handle and its
/// facts come from the framework's QFCertificate; the PEM forms, names, fingerprints, matching and
/// the trust evaluation with its prompt are this class's own.
///
/// Thread contract: a certificate whose fields are not being replaced may be used from any
/// thread; the trust prompt moves itself to the main thread.
class Certificate {
public:
    // Creation: each gives null on failure, never raising or logging.
    static std::shared_ptr<Certificate> withDER(const QByteArray& der);
    /// Wraps that very handle (shared); null only for a null handle.
    static std::shared_ptr<Certificate> withSecCertificate(const QFSharedX509& certificate);
    /// A handle of its own, made from the DER of `certificate`.
    static std::shared_ptr<Certificate> withCopiedSecCertificate(X509* certificate);
    /// Every PEM block in order; the second and later become the chain. One bad block: null.
    static std::shared_ptr<Certificate> withPEM(const QString& text);
    /// UTF-8 bytes, then `withPEM`; null when they are not UTF-8.
    static std::shared_ptr<Certificate> withPEMData(const QByteArray& data);
    /// PEM when the bytes are UTF-8 and, trimmed, begin with the PEM header; DER otherwise.
    static std::shared_ptr<Certificate> withData(const QByteArray& data);
    /// Skips every character outside the base64 alphabet, then `withDER`.
    static std::shared_ptr<Certificate> withBase64EncodedString(const QString& text);
    /// The whole contents of a local file URL, then `withData`.
    static std::shared_ptr<Certificate> withURL(const QUrl& url);
    /// The keyed form {"pemData": chain as PEM}; a missing or non-text entry, or a text that
    /// yields no certificate, is a decoding error.
    static QFResult<std::shared_ptr<Certificate>> fromDecoder(const QVariantMap& keyed);

    // Exports.
    QByteArray certificateAsDER() const;
    /// One line, no line break.
    QString certificateAsBase64() const;
    /// Header, "\n", base64 in 64-character lines joined by CR LF, "\n", footer.
    QString certificateAsPEM() const;
    QList<QByteArray> certificateChainAsDER() const;
    QStringList certificateChainAsBase64() const;
    /// The members' PEM joined by one line feed.
    QString certificateChainAsPEM() const;
    QList<QFSharedX509> certificateChain() const;
    QVariantMap encode() const;

    // Facts.
    QString commonName() const;
    QString shortDescription() const;
    QString longDescription() const;
    QString summary() const;
    /// The short description, or "" when there is none.
    QString description() const;
    std::shared_ptr<DistinguishedName> subjectName() const;
    std::shared_ptr<DistinguishedName> issuerName() const;
    /// Content bytes of the DER integer.
    QByteArray serialNumber() const;
    /// Uppercase hexadecimal of the serial bytes, no separators.
    QString serialNumberString() const;
    /// Uppercase hexadecimal digests of this certificate's DER (never the chain).
    QString sha1Fingerprint() const;
    QString sha256Fingerprint() const;
    /// Invalid when unreadable.
    QDateTime notValidBefore() const;
    QDateTime notValidAfter() const;
    bool expired() const;
    /// The first e-mail address of the subject or its alternative names.
    QString emailAddress() const;
    /// SHA-1 of the subject public key bits.
    QByteArray publicKeyHash() const;

    // Comparison and matching.
    /// Same chain DER: same members, same bytes, same order.
    bool isEqual(const Certificate& other) const;
    /// The equality of two certificates that may be absent: false when either is absent (also
    /// when both are); otherwise `isEqual`.
    static bool areEqual(const std::shared_ptr<Certificate>& a,
                         const std::shared_ptr<Certificate>& b);
    bool subjectMatches(const DistinguishedName& pattern) const;
    bool issuerMatches(const DistinguishedName& pattern) const;
    /// Exact text equality with either fingerprint.
    bool matchesFingerprint(const QString& fingerprint) const;
    static QList<std::shared_ptr<Certificate>>
    certificatesMatchingSubject(const QList<std::shared_ptr<Certificate>>& certificates,
                                const DistinguishedName& pattern);
    static QList<std::shared_ptr<Certificate>>
    certificatesMatchingIssuer(const QList<std::shared_ptr<Certificate>>& certificates,
                               const DistinguishedName& pattern);
    static QList<std::shared_ptr<Certificate>>
    certificatesMatchingFingerprint(const QList<std::shared_ptr<Certificate>>& certificates,
                                    const QString& fingerprint);

    // Trust (CertificateTrust.cpp). Both return only after a prompt, if any, was answered.
    /// The system's roots, plus `additionalTrustedCA`'s chain when given, under the TLS server
    /// policy for `hostName`.
    CertificateTrustState isTrustedBySystemForHostName(
        const QString& hostName, bool promptUser = false,
        const QString& appName = QStringLiteral("Tolvane"),
        const std::shared_ptr<Certificate>& additionalTrustedCA = nullptr) const;
    /// Only paths ending at `ca`'s chain; an empty `hostName` checks no name and never prompts.
    CertificateTrustState isTrustedByCA(const Certificate& ca, const QString& hostName,
                                        bool promptUser = false,
                                        const QString& appName = QStringLiteral("Tolvane")) const;

    const QFSharedX509& secCertificate() const;
    void setSecCertificate(const QFSharedX509& certificate);
    std::shared_ptr<Certificate> chainedCertificate() const { return m_chainedCertificate; }
    void setChainedCertificate(std::shared_ptr<Certificate> next) {
        m_chainedCertificate = std::move(next);
    }

    explicit Certificate(std::shared_ptr<QFCertificate> handle);
    /// Releases a long chain link by link rather than by recursion.
    ~Certificate();
    Certificate(const Certificate&) = delete;
    Certificate& operator=(const Certificate&) = delete;

private:
    /// The framework's certificate without a chain: the platform handle and its facts.
    std::shared_ptr<QFCertificate> m_secCertificate;
    std::shared_ptr<Certificate> m_chainedCertificate;
};
