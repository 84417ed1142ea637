/** @brief The framework's in-process key store: keys and identities held for the TLS handshake. */
#pragma once

#include "framework/net/tls/QFOpenSSL.h"

#include <QByteArray>
#include <QList>

#include <mutex>

/// Stands where a desktop system would use the user's keychain: the helper has none, so keys that
/// must be paired with a certificate for a TLS client identity live here, in process memory only,
/// for as long as the pairing is needed. Items are matched by the key object itself (the same
/// `EVP_PKEY`), like keychain items matched by their value reference.
///
/// Thread contract: every operation may be called from any thread; one lock guards the items.
class QFKeyRegistry {
public:
    /// Results of the store's operations, numbered like the platform status codes callers test.
    enum Status : int {
        Success = 0,
        Param = -50,
        DuplicateItem = -25299,
        ItemNotFound = -25300,
    };

    /// What a key item tells about itself.
    struct KeyAttributes {
        int keyType = 0;     ///< a QFKey type: kTypeRSA, kTypeDSA, kTypeECDSA or kTypeUnknown
        int keyClass = 0;    ///< QFKey::kClassPublic or kClassPrivate
        qint64 keySize = -1; ///< bits
        QByteArray label;    ///< empty until set
        quint64 persistentReference = 0;
    };

    /// The process's registry.
    static QFKeyRegistry& shared();

    QFKeyRegistry() = default;
    QFKeyRegistry(const QFKeyRegistry&) = delete;
    QFKeyRegistry& operator=(const QFKeyRegistry&) = delete;

    /// Attributes of the item holding `key`: Success, or ItemNotFound.
    Status findKey(const QFSharedPKey& key, KeyAttributes* attributes) const;
    /// Adds `key`: Success (attributes filled), DuplicateItem when already held, Param for none.
    Status addKey(const QFSharedPKey& key, KeyAttributes* attributes);
    /// Sets the label of the item with that persistent reference.
    Status setKeyLabel(quint64 persistentReference, const QByteArray& label);
    Status deleteKey(quint64 persistentReference);
    Status deleteKey(const QFSharedPKey& key);

    /// The private key that pairs with `certificate`: a key item whose label is the certificate's
    /// public-key hash and whose key matches the certificate. Success or ItemNotFound.
    Status identityKeyForCertificate(X509* certificate, QFSharedPKey* key) const;

    /// Identity items (a certificate with its key), found by the certificate's serial number.
    Status addIdentity(const QFSharedX509& certificate, const QFSharedPKey& key);
    Status findIdentity(const QByteArray& serialNumber) const;
    Status deleteIdentity(const QFSharedX509& certificate);

    /// Number of key and identity items held (tests check that nothing is left behind).
    int keyCount() const;
    int identityCount() const;

    /// Attributes a key object has on its own (type, class, size); no label or reference.
    static KeyAttributes attributesOf(EVP_PKEY* key);
    /// SHA-1 of the certificate's subject public key bits: the label that pairs key and
    /// certificate.
    static QByteArray publicKeyHash(X509* certificate);
    /// The serial number's bytes.
    static QByteArray serialNumber(X509* certificate);

private:
    struct KeyItem {
        QFSharedPKey key;
        KeyAttributes attributes;
    };
    struct IdentityItem {
        QFSharedX509 certificate;
        QFSharedPKey key;
        QByteArray serial;
    };

    mutable std::mutex m_itemsLock; // guards m_keys, m_identities, m_nextReference
    QList<KeyItem> m_keys;
    QList<IdentityItem> m_identities;
    quint64 m_nextReference = 1;
};
