/*
 * Joins a certificate and a private key and moves the pair between PEM text, the platform form and
 * the key registry. secIdentityRef() is the centre: it pairs the two through the registry once and
 * keeps the result, and the three keychain methods start from it, so they fail when no pairing can
 * be made. m_partsLock covers the certificate and the key alone, each read as a shared pointer
 * copy, while the kept platform identity and the two flags are used without it.
 */
#include "framework/net/QFIdentity.h"

#include "framework/core/QFLog.h"
#include "framework/net/QFCertificate.h"
#include "framework/net/QFKey.h"
#include "framework/net/QFKeyRegistry.h"

#include <QStringDecoder>

namespace {
const QString kSubsystem = QStringLiteral("net");
} // namespace

QFIdentity::QFIdentity(std::shared_ptr<QFCertificate> certificate, std::shared_ptr<QFKey> key)
    : m_certificate(std::move(certificate)), m_key(std::move(key)) {}

std::shared_ptr<QFIdentity>
QFIdentity::identityWithCertificate(const std::shared_ptr<QFCertificate>& certificate,
                                    const std::shared_ptr<QFKey>& key) {
    // Null parts are stored as they are; identityAsPEM() and secIdentityRef() check for them
    // later.
    return std::make_shared<QFIdentity>(certificate, key);
}

std::shared_ptr<QFIdentity>
QFIdentity::identityWithSecIdentityRef(const QFSharedPlatformIdentity& identity) {
    if (!identity) {
        return nullptr;
    }
    std::shared_ptr<QFCertificate> certificate =
        QFCertificate::certificateWithSecCertificateRef(identity->certificate);
    // keyWithSecKeyRef() reads the key's type, class and size from the registry, and may add the
    // key there for a moment to do so.
    std::shared_ptr<QFKey> key = QFKey::keyWithSecKeyRef(identity->privateKey);
    auto result = std::make_shared<QFIdentity>(certificate, key);
    // Kept so that secIdentityRef() returns this very object and skips the pairing.
    result->m_secIdentityRef = identity;
    return result;
}

std::shared_ptr<QFIdentity> QFIdentity::identityWithPEMData(const QByteArray& data) {
    QStringDecoder decoder(QStringDecoder::Utf8);
    // The conversion to QString runs the decoder, so hasError() has a meaning only after this
    // line.
    const QString text = decoder.decode(data);
    return decoder.hasError() ? nullptr : identityWithPEMString(text);
}

std::shared_ptr<QFIdentity> QFIdentity::identityWithPEMString(const QString& text) {
    // Both parsers search the same text for their own kind of block, so the key may stand before
    // or after the certificates.
    std::shared_ptr<QFCertificate> certificate = QFCertificate::certificateWithPEMString(text);
    std::shared_ptr<QFKey> key = QFKey::keyWithPEMString(text);
    if (!certificate || !key) {
        return nullptr;
    }
    return identityWithCertificate(certificate, key);
}

QString QFIdentity::identityAsPEM() const {
    // Local copies keep both objects alive even if another thread replaces the parts during the
    // export.
    const std::shared_ptr<QFCertificate> certificate = this->certificate();
    const std::shared_ptr<QFKey> key = this->key();
    if (!certificate || !key) {
        return {};
    }
    const QString keyPEM = key->keyAsPEM();
    const QString chainPEM = certificate->certificatesAsPEM();
    if (keyPEM.isNull() || chainPEM.isNull()) {
        return {};
    }
    return keyPEM + QLatin1Char('\n') + chainPEM;
}

QFSharedPlatformIdentity QFIdentity::secIdentityRef() {
    // A failed attempt is not remembered: each later call tries the pairing again until one
    // succeeds.
    if (m_secIdentityRef) {
        return m_secIdentityRef;
    }
    const std::shared_ptr<QFCertificate> certificate = this->certificate();
    const std::shared_ptr<QFKey> key = this->key();
    if (!certificate || !key || !certificate->secCertificateRef() || !key->secKeyRef()) {
        return nullptr;
    }
    QFKeyRegistry& registry = QFKeyRegistry::shared();
    X509* x509 = certificate->secCertificateRef().get();
    QFSharedPKey pairedKey;
    QFKeyRegistry::Status status = registry.identityKeyForCertificate(x509, &pairedKey);
    quint64 addedReference = 0;
    // Only a missing key is worth adding. Any other failure skips to the error log below.
    if (status == QFKeyRegistry::ItemNotFound) {
        QFKeyRegistry::KeyAttributes attributes;
        if (registry.addKey(key->secKeyRef(), &attributes) != QFKeyRegistry::Success) {
            return nullptr;
        }
        // Records that a key was added at some point; it stays true when the key is taken out
        // again below.
        m_addedToKeychain = true;
        addedReference = attributes.persistentReference;
        // The label has to be in place before the lookup is repeated, since the first lookup
        // without it found nothing.
        status = registry.setKeyLabel(addedReference, certificate->publicKeyHash());
        if (status == QFKeyRegistry::Success) {
            status = registry.identityKeyForCertificate(x509, &pairedKey);
        }
        // A key added only to make the pairing never outlives a failed attempt.
        if (m_autoRemoveFromKeychain || status != QFKeyRegistry::Success) {
            // Removal by reference hits the entry added above. A failure here only warns, because
            // the pairing may still have worked.
            if (registry.deleteKey(addedReference) != QFKeyRegistry::Success) {
                QFLog::warning(
                    kSubsystem,
                    QStringLiteral("Warning: Key was not removed from Keychain after use"));
            }
        }
    }
    if (status != QFKeyRegistry::Success) {
        QFLog::error(kSubsystem, QStringLiteral("Identity creation error: %1").arg(status));
        return nullptr;
    }
    // The private key is the one the registry returned for this certificate, not the one held in
    // m_key.
    m_secIdentityRef = std::make_shared<QFPlatformIdentity>(
        QFPlatformIdentity{certificate->secCertificateRef(), pairedKey});
    return m_secIdentityRef;
}

// Not const, as the first call may make the platform identity. Either the certificate's entry,
// looked up by serial number, or the key is enough for true; with auto-removal off, a key that
// secIdentityRef() added is found here.
bool QFIdentity::inKeychain() {
    const QFSharedPlatformIdentity identity = secIdentityRef();
    if (!identity) {
        return false;
    }
    QFKeyRegistry& registry = QFKeyRegistry::shared();
    return registry.findIdentity(QFKeyRegistry::serialNumber(identity->certificate.get())) ==
               QFKeyRegistry::Success ||
           registry.findKey(identity->privateKey, nullptr) == QFKeyRegistry::Success;
}

bool QFIdentity::saveToKeychain() {
    const QFSharedPlatformIdentity identity = secIdentityRef();
    if (!identity) {
        return false;
    }
    // A repeated save succeeds without adding anything.
    if (inKeychain()) {
        return true;
    }
    const QFKeyRegistry::Status status =
        QFKeyRegistry::shared().addIdentity(identity->certificate, identity->privateKey);
    if (status != QFKeyRegistry::Success) {
        QFLog::error(kSubsystem, QStringLiteral("Save error: %1").arg(status));
        return false;
    }
    return true;
}

bool QFIdentity::removeFromKeychain() {
    const QFSharedPlatformIdentity identity = secIdentityRef();
    if (!identity) {
        return false;
    }
    // Nothing stored counts as success, so removal can be repeated.
    if (!inKeychain()) {
        return true;
    }
    QFKeyRegistry& registry = QFKeyRegistry::shared();
    const bool identityGone =
        registry.deleteIdentity(identity->certificate) != QFKeyRegistry::DuplicateItem;
    // Runs whatever became of the identity above; the results are combined only at the end, and a
    // key that was not there counts as gone.
    const QFKeyRegistry::Status keyStatus = registry.deleteKey(identity->privateKey);
    const bool keyGone =
        keyStatus == QFKeyRegistry::Success || keyStatus == QFKeyRegistry::ItemNotFound;
    // The closing lookup asks the registry again, so true also means that neither entry can be
    // found any more.
    return identityGone && keyGone && !inKeychain();
}

std::shared_ptr<QFCertificate> QFIdentity::certificate() const {
    std::scoped_lock lock(m_partsLock);
    return m_certificate;
}

void QFIdentity::setCertificate(const std::shared_ptr<QFCertificate>& certificate) {
    std::scoped_lock lock(m_partsLock);
    m_certificate = certificate;
}

std::shared_ptr<QFKey> QFIdentity::key() const {
    std::scoped_lock lock(m_partsLock);
    return m_key;
}

void QFIdentity::setKey(const std::shared_ptr<QFKey>& key) {
    std::scoped_lock lock(m_partsLock);
    m_key = key;
}
