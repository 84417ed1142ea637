/** @brief One public or private key over an OpenSSL key, moved to and from PEM, PKCS#1 and PKCS#8.
 */
#pragma once

#include "framework/net/QFDERReader.h"
#include "framework/net/tls/QFOpenSSL.h"

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <memory>
#include <mutex>

/// A key: its type and class (the k-constants below), the OpenSSL key object and the bytes it
/// was imported from. Imports read PEM, PKCS#1 and PKCS#8 (plain, or encrypted with PBES2,
/// PBKDF2-HMAC-SHA1 and DES-EDE3-CBC under the fixed wrapping passphrase) with the class's own
/// small DER reader. "Keychain" operations act on QFKeyRegistry.
///
/// Thread contract: no lock of its own except for `rawData`, which is read and written atomically;
/// share a key between threads only for reading.
class QFKey {
public:
    using DERHeader = QFDERReader::Header;

    /// Key types: the numbers are what callers store and compare.
    static constexpr int kTypeUnknown = 0;
    static constexpr int kTypeRSA = 1;
    static constexpr int kTypeDSA = 2;
    static constexpr int kTypeAES = 3;
    static constexpr int kTypeDES = 4;
    static constexpr int kTypeTripleDES = 5;
    static constexpr int kTypeRC4 = 6;
    static constexpr int kTypeRC2 = 7;
    static constexpr int kTypeCAST = 8;
    static constexpr int kTypeECDSA = 9;
    /// Key classes.
    static constexpr int kClassUnknown = 0;
    static constexpr int kClassPublic = 1;
    static constexpr int kClassPrivate = 2;
    static constexpr int kClassSymmetric = 3;

    /// The passphrase that wraps exported private keys and the only one tried on encrypted input.
    static const QByteArray kWrappingPassphrase;

    // Creation: each gives null on failure.
    static std::shared_ptr<QFKey> keyWithSecKeyRef(const QFSharedPKey& key);
    static std::shared_ptr<QFKey> keyWithPKCS1Data(const QByteArray& data, int keyType,
                                                   int keyClass);
    static std::shared_ptr<QFKey> keyWithPKCS8Data(const QByteArray& data, int keyClass);
    static std::shared_ptr<QFKey> keyWithPEMData(const QByteArray& data);
    static std::shared_ptr<QFKey> keyWithPEMString(const QString& text);

    // Conversion and parsing steps.
    /// Key bytes ready for keyWithPKCS1Data, with the class and type found; null on failure.
    static QByteArray PEMToPKCS1(const QString& text, int* keyClass, int* keyType);
    /// The inner key bytes of a PKCS#8 structure (the whole input for a public key); null on
    /// failure. An EC private key gets the curve of the outer structure written into it when it
    /// does not name one itself, so that it stands alone.
    static QByteArray PKCS8toPKCS1(const QByteArray& data, int keyClass, int* keyType);
    static QByteArray decryptPKCS8(const QByteArray& data, const QByteArray& password);
    /// PBKDF2 with HMAC-SHA1 (the only pseudo-random function, number 1); null on failure.
    static QByteArray keyForPassword(const QByteArray& password, const QByteArray& salt,
                                     quint64 keySize, quint64 iterations, quint64 hash);
    static QByteArray DES3DecryptData(const QByteArray& data, const QByteArray& iv,
                                      const QByteArray& key);
    /// Fields one after another; sequences become nested lists; stops at the first field that
    /// cannot be read.
    static QVariantList parseDERSequenceData(const QByteArray& data);
    /// The value of the first field (invalid QVariant for none) with its header and total length.
    static QVariant parseNextDERField(const QByteArray& data, DERHeader* header, quint32* length);
    static QString parseOid(const QByteArray& content);
    static int oidToKeyType(const QString& oid);

    // Export and registry.
    QByteArray keyAsPKCS1() const;
    QString keyAsBase64() const;
    QString keyAsPEM() const;
    /// -1 without a key object; otherwise the size in bits.
    qint64 keySize();
    void updateAttributesFromSecKeyRef();
    bool inKeychain() const;
    bool saveToKeychain();
    bool removeFromKeychain();

    const QFSharedPKey& secKeyRef() const { return m_secKeyRef; }
    void setSecKeyRef(const QFSharedPKey& key) { m_secKeyRef = key; }
    QByteArray rawData() const;
    void setRawData(const QByteArray& data);
    int keyType() const { return m_keyType; }
    void setKeyType(int type) { m_keyType = type; }
    int keyClass() const { return m_keyClass; }
    void setKeyClass(int keyClass) { m_keyClass = keyClass; }
    void setKeySize(qint64 size) { m_keySize = size; }

    QFKey() = default;

private:
    /// The OpenSSL key made from PKCS#1-style bytes of the given type and class, or null.
    static QFSharedPKey createPlatformKey(const QByteArray& data, int keyType, int keyClass);
    /// The key as PEM text the way the platform exports it (wrapped PKCS#8 for a private key).
    QByteArray exportPlatformPEM() const;

    int m_keyType = kTypeUnknown;
    int m_keyClass = kClassUnknown;
    QFSharedPKey m_secKeyRef;
    mutable std::mutex m_rawDataLock; // guards m_rawData
    QByteArray m_rawData;
    qint64 m_keySize = -1;
};
