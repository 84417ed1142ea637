/** @brief A client identity: a certificate (with its chain) and the matching private key. */
#pragma once

#include "framework/net/tls/QFOpenSSL.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <mutex>

class QFCertificate;
class QFKey;

/// The pairing the TLS engine presents: the certificate and its private key, checked to match.
struct QFPlatformIdentity {
    QFSharedX509 certificate;
    QFSharedPKey privateKey;
};
using QFSharedPlatformIdentity = std::shared_ptr<QFPlatformIdentity>;

/// Crosses the command channel as PEM: the key block, "\n", then the certificate chain's blocks.
/// To make the platform identity, the key is put into QFKeyRegistry, labelled with the
/// certificate's public-key hash, for as long as the pairing needs it.
///
/// Thread contract: no lock for the identity as a whole; certificate and key are read and
/// written atomically; the platform identity is made on the thread that first asks for it.
class QFIdentity {
public:
    static std::shared_ptr<QFIdentity>
    identityWithCertificate(const std::shared_ptr<QFCertificate>& certificate,
                            const std::shared_ptr<QFKey>& key);
    static std::shared_ptr<QFIdentity>
    identityWithSecIdentityRef(const QFSharedPlatformIdentity& identity);
    static std::shared_ptr<QFIdentity> identityWithPEMData(const QByteArray& data);
    /// Null unless the text holds both a certificate block and a key block.
    static std::shared_ptr<QFIdentity> identityWithPEMString(const QString& text);

    QString identityAsPEM() const;
    /// Made on first demand and kept; null when the key does not pair with the certificate.
    QFSharedPlatformIdentity secIdentityRef();
    bool inKeychain();
    bool saveToKeychain();
    bool removeFromKeychain();

    std::shared_ptr<QFCertificate> certificate() const;
    void setCertificate(const std::shared_ptr<QFCertificate>& certificate);
    std::shared_ptr<QFKey> key() const;
    void setKey(const std::shared_ptr<QFKey>& key);
    void setSecIdentityRef(const QFSharedPlatformIdentity& identity) {
        m_secIdentityRef = identity;
    }
    bool addedToKeychain() const { return m_addedToKeychain; }
    void setAddedToKeychain(bool added) { m_addedToKeychain = added; }
    bool autoRemoveFromKeychain() const { return m_autoRemoveFromKeychain; }
    void setAutoRemoveFromKeychain(bool remove) { m_autoRemoveFromKeychain = remove; }

    QFIdentity(std::shared_ptr<QFCertificate> certificate, std::shared_ptr<QFKey> key);

private:
    bool m_addedToKeychain = false;
    bool m_autoRemoveFromKeychain = true;
    mutable std::mutex m_partsLock; // guards m_certificate, m_key
    std::shared_ptr<QFCertificate> m_certificate;
    std::shared_ptr<QFKey> m_key;
    QFSharedPlatformIdentity m_secIdentityRef;
};
