/*
 * Keeps two lists in process memory, one of keys and one of certificate-and-key pairs, and
 * searches them item by item under a single lock. For client authentication the calls have an
 * order: addKey stores the key and hands out a persistent reference, setKeyLabel uses that
 * reference to attach the certificate's public-key hash, and only then can
 * identityKeyForCertificate find the key. The static helpers read nothing but their argument and
 * take no lock, so they can run before the lock is taken or while it is held.
 */
#include "framework/net/QFKeyRegistry.h"

#include "framework/net/QFKey.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>

// Built on the first call; C++ guarantees that a local static is constructed once even when
// several threads arrive together.
QFKeyRegistry& QFKeyRegistry::shared() {
    static QFKeyRegistry registry;
    return registry;
}

QFKeyRegistry::KeyAttributes QFKeyRegistry::attributesOf(EVP_PKEY* key) {
    KeyAttributes attributes;
    // No key gives the defaults: type and class unknown, size -1.
    if (key == nullptr) {
        return attributes;
    }
    // OpenSSL names the private number differently per algorithm: DSA and EC use this name, while
    // RSA has its private exponent under another, set in the switch.
    const char* privateParameter = OSSL_PKEY_PARAM_PRIV_KEY;
    switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
        attributes.keyType = QFKey::kTypeRSA;
        privateParameter = OSSL_PKEY_PARAM_RSA_D;
        break;
    case EVP_PKEY_DSA:
        attributes.keyType = QFKey::kTypeDSA;
        break;
    case EVP_PKEY_EC:
        attributes.keyType = QFKey::kTypeECDSA;
        break;
    default:
        attributes.keyType = QFKey::kTypeUnknown;
        break;
    }
    // The class is found by asking for the private number: a key that yields it is private, and
    // one that does not is reported as public.
    BIGNUM* secret = nullptr;
    attributes.keyClass = EVP_PKEY_get_bn_param(key, privateParameter, &secret) == 1
                              ? QFKey::kClassPrivate
                              : QFKey::kClassPublic;
    // The number fetched is a copy of the secret, so it is wiped as it is freed. Null is accepted,
    // which covers the public key case.
    BN_clear_free(secret);
    attributes.keySize = EVP_PKEY_get_bits(key);
    return attributes;
}

QByteArray QFKeyRegistry::publicKeyHash(X509* certificate) {
    if (certificate == nullptr) {
        return {};
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // SHA-1 gives 20 bytes. A failure returns an empty array, which identityKeyForCertificate
    // reports as Param.
    if (X509_pubkey_digest(certificate, EVP_sha1(), digest, &length) != 1) {
        return {};
    }
    return QByteArray(reinterpret_cast<const char*>(digest), static_cast<qsizetype>(length));
}

QByteArray QFKeyRegistry::serialNumber(X509* certificate) {
    if (certificate == nullptr) {
        return {};
    }
    const ASN1_INTEGER* serial = X509_get0_serialNumber(certificate);
    if (serial == nullptr) {
        return {};
    }
    return QByteArray(reinterpret_cast<const char*>(ASN1_STRING_get0_data(serial)),
                      ASN1_STRING_length(serial));
}

QFKeyRegistry::Status QFKeyRegistry::findKey(const QFSharedPKey& key,
                                             KeyAttributes* attributes) const {
    std::scoped_lock lock(m_itemsLock);
    for (const KeyItem& item : m_keys) {
        // Compares pointers, not key material: the same key loaded twice makes two different
        // items.
        if (item.key == key) {
            if (attributes != nullptr) {
                *attributes = item.attributes;
            }
            return Success;
        }
    }
    return ItemNotFound;
}

QFKeyRegistry::Status QFKeyRegistry::addKey(const QFSharedPKey& key, KeyAttributes* attributes) {
    if (!key) {
        return Param;
    }
    std::scoped_lock lock(m_itemsLock);
    for (const KeyItem& item : m_keys) {
        if (item.key == key) {
            return DuplicateItem;
        }
    }
    // Type, class and size are worked out once here; later lookups return this stored copy.
    KeyItem item{key, attributesOf(key.get())};
    // References start at 1 and only grow, so the default 0 matches no item and a deleted item's
    // number is not reused: add A (1), delete it, add B (2).
    item.attributes.persistentReference = m_nextReference++;
    m_keys.append(item);
    if (attributes != nullptr) {
        *attributes = item.attributes;
    }
    return Success;
}

QFKeyRegistry::Status QFKeyRegistry::setKeyLabel(quint64 persistentReference,
                                                 const QByteArray& label) {
    std::scoped_lock lock(m_itemsLock);
    for (KeyItem& item : m_keys) {
        if (item.attributes.persistentReference == persistentReference) {
            item.attributes.label = label;
            return Success;
        }
    }
    return ItemNotFound;
}

QFKeyRegistry::Status QFKeyRegistry::deleteKey(quint64 persistentReference) {
    std::scoped_lock lock(m_itemsLock);
    for (qsizetype i = 0; i < m_keys.size(); ++i) {
        if (m_keys.at(i).attributes.persistentReference == persistentReference) {
            // References are unique, so the search can stop here, before the shifted indexes
            // matter.
            m_keys.removeAt(i);
            return Success;
        }
    }
    return ItemNotFound;
}

QFKeyRegistry::Status QFKeyRegistry::deleteKey(const QFSharedPKey& key) {
    std::scoped_lock lock(m_itemsLock);
    const qsizetype removed =
        m_keys.removeIf([&key](const KeyItem& item) { return item.key == key; });
    return removed > 0 ? Success : ItemNotFound;
}

QFKeyRegistry::Status QFKeyRegistry::identityKeyForCertificate(X509* certificate,
                                                               QFSharedPKey* key) const {
    // Hashed before the lock is taken. A null certificate also ends up as an empty hash and so as
    // Param.
    const QByteArray hash = publicKeyHash(certificate);
    if (hash.isEmpty()) {
        return Param;
    }
    std::scoped_lock lock(m_itemsLock);
    for (const KeyItem& item : m_keys) {
        // The cheap tests come first. A key without a label cannot match, because the hash is not
        // empty here. The class test is needed as well, since X509_check_private_key compares only
        // the public halves.
        if (item.attributes.keyClass == QFKey::kClassPrivate && item.attributes.label == hash &&
            X509_check_private_key(certificate, item.key.get()) == 1) {
            if (key != nullptr) {
                *key = item.key;
            }
            return Success;
        }
    }
    return ItemNotFound;
}

QFKeyRegistry::Status QFKeyRegistry::addIdentity(const QFSharedX509& certificate,
                                                 const QFSharedPKey& key) {
    if (!certificate || !key) {
        return Param;
    }
    // Stored with the item, so findIdentity compares bytes without touching the certificate.
    const QByteArray serial = serialNumber(certificate.get());
    std::scoped_lock lock(m_itemsLock);
    for (const IdentityItem& item : m_identities) {
        // The certificate alone decides: the same certificate with another key is still a
        // duplicate.
        if (X509_cmp(item.certificate.get(), certificate.get()) == 0) {
            return DuplicateItem;
        }
    }
    m_identities.append(IdentityItem{certificate, key, serial});
    return Success;
}

QFKeyRegistry::Status QFKeyRegistry::findIdentity(const QByteArray& serialNumber) const {
    std::scoped_lock lock(m_itemsLock);
    for (const IdentityItem& item : m_identities) {
        if (item.serial == serialNumber) {
            return Success;
        }
    }
    return ItemNotFound;
}

QFKeyRegistry::Status QFKeyRegistry::deleteIdentity(const QFSharedX509& certificate) {
    std::scoped_lock lock(m_itemsLock);
    // Matches by content, unlike deleteKey, so a separately loaded copy of the certificate removes
    // the item too.
    const qsizetype removed = m_identities.removeIf([&certificate](const IdentityItem& item) {
        return X509_cmp(item.certificate.get(), certificate.get()) == 0;
    });
    return removed > 0 ? Success : ItemNotFound;
}

int QFKeyRegistry::keyCount() const {
    std::scoped_lock lock(m_itemsLock);
    return static_cast<int>(m_keys.size());
}

int QFKeyRegistry::identityCount() const {
    std::scoped_lock lock(m_itemsLock);
    return static_cast<int>(m_identities.size());
}
