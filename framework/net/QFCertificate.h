/** @brief One X.509 certificate, or a chain of them, over OpenSSL certificates. */
#pragma once

#include "framework/net/tls/QFOpenSSL.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QVariantMap>

#include <memory>
#include <mutex>
#include <optional>

class QFKey;

/// A chain is a singly linked list: the first object is the first certificate received or parsed
/// (the leaf of a server chain), each pointing to the next. `certificates...` operations walk the
/// whole list; `certificate...` ones concern this object alone.
///
/// Thread contract: immutable in use, may be read from any thread; `chainedCertificate` is read
/// and written atomically.
class QFCertificate {
public:
    // Creation: each gives null on failure.
    /// Takes over `certificate`.
    static std::shared_ptr<QFCertificate>
    certificateWithSecCertificateRef(QFSharedX509 certificate);
    /// Makes its own certificate from the DER of `certificate`.
    static std::shared_ptr<QFCertificate> certificateWithCopiedSecCertificateRef(X509* certificate);
    static std::shared_ptr<QFCertificate> certificateWithDERData(const QByteArray& der);
    static std::shared_ptr<QFCertificate> certificateWithPEMData(const QByteArray& data);
    /// One certificate or a chain: every "-----BEGIN CERTIFICATE-----" block in order; one bad
    /// block gives nothing at all.
    static std::shared_ptr<QFCertificate> certificateWithPEMString(const QString& text);
    static std::shared_ptr<QFCertificate> certificateWithBase64EncodedData(const QString& text);
    /// PEM when the text, trimmed, begins with a BEGIN CERTIFICATE line; DER otherwise.
    static std::shared_ptr<QFCertificate> certificateWithData(const QByteArray& data);
    static std::shared_ptr<QFCertificate> certificateWithCertificateFile(const QString& path);
    /// Certificates over `handles`, each linked to the next in order; the first, or null when
    /// there is none or one handle is null.
    static std::shared_ptr<QFCertificate>
    chainWithSecCertificateRefs(const QList<QFSharedX509>& handles);

    // Output of this certificate; null without a certificate.
    QByteArray certificateAsDER() const;
    QString certificateAsBase64() const;
    QString certificateAsPEM() const;
    // Output of the whole chain from this certificate on.
    QList<QFSharedX509> certificatesAsSecCertificateRef() const;
    QList<QByteArray> certificatesAsDER() const;
    QStringList certificatesAsBase64() const;
    QString certificatesAsPEM() const;

    // Fields of this certificate.
    QString commonName() const;
    QString emailAddress() const;
    /// "CountryName", "StateProvinceName", "LocalityName", "OrganizationName", "EmailAddress",
    /// "CommonName" of the issuer (the last of each kind wins); empty map when none is present.
    QVariantMap issuer() const;
    QString shortDescription() const;
    QString longDescription() const;
    QString summary() const;
    QByteArray serialNumber() const;
    /// Validity bounds, held in 64 bits; invalid when unreadable.
    QDateTime notValidBefore() const;
    QDateTime notValidAfter() const;
    bool expired() const;
    std::shared_ptr<QFKey> publicKey() const;
    /// SHA-1 of the subject public key bits; null when it cannot be had.
    QByteArray publicKeyHash() const;
    /// System trust of the chain for a TLS server of that host name: 0 trusted, 1 denied,
    /// 2 not trusted (a recoverable failure such as a wrong host name, an unknown root, or a key
    /// or signature weaker than the TLS sessions accept). An empty name, or one holding a NUL, is
    /// never trusted. A root the trust store rejects for servers gives 1. The system's trust
    /// store is OpenSSL's default (SSL_CERT_FILE / SSL_CERT_DIR honoured). Why a chain is not
    /// trusted goes to the log.
    int isTrustedBySystemForHostName(const QString& hostName) const;
    /// The same verdicts with `anchors` trusted beside the system's roots, or instead of them when
    /// `anchorsOnly`; without `hostName` no name and no server purpose is checked.
    int evaluateTrust(const std::optional<QString>& hostName, const QList<QFSharedX509>& anchors,
                      bool anchorsOnly) const;

    /// Why the chain from this certificate on is weaker than the TLS sessions accept (a key or a
    /// signature below their security level; a self-signed last member's own signature does not
    /// count); null when it is not. The chain is judged as sent and as the system's trust store
    /// completes it, so a weak root that a server leaves out (the store holds it) counts too.
    QString weakness() const;

    /// A new certificate from this one's DER, without a chain.
    std::shared_ptr<QFCertificate> copy() const;
    /// Equal when the DER of the two whole chains is equal.
    bool isEqualToCertificate(const QFCertificate* other) const;
    size_t hash() const;
    QString description() const { return longDescription(); }

    const QFSharedX509& secCertificateRef() const { return m_secCertificateRef; }
    void setSecCertificateRef(const QFSharedX509& certificate) {
        m_secCertificateRef = certificate;
    }
    std::shared_ptr<QFCertificate> chainedCertificate() const;
    void setChainedCertificate(const std::shared_ptr<QFCertificate>& next);

    explicit QFCertificate(QFSharedX509 certificate)
        : m_secCertificateRef(std::move(certificate)) {}
    /// Releases a long chain link by link rather than by recursion.
    ~QFCertificate();
    QFCertificate(const QFCertificate&) = delete;
    QFCertificate& operator=(const QFCertificate&) = delete;

private:
    QString subjectField(int nid) const;
    /// `chain` with the issuers the system's trust store adds to it, as far as it can be built;
    /// empty when nothing could be built.
    static QList<QFSharedX509> completedBySystem(const QList<QFSharedX509>& chain);
    /// `weakness` of these members, the last one's own signature exempt when it is self-signed.
    static QString weaknessOf(const QList<QFSharedX509>& chain);

    QFSharedX509 m_secCertificateRef;
    mutable std::mutex m_chainLock; // guards m_chainedCertificate
    std::shared_ptr<QFCertificate> m_chainedCertificate;
};
