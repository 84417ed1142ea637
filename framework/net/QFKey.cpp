/*
 * Reads, writes and stores public and private keys. PEM text goes through PEMToPKCS1(), which
 * unwraps PKCS#8 and, for encrypted blocks, PBES2, and hands the inner bytes to
 * createPlatformKey() for OpenSSL to parse. Export returns the bytes a key was made from, or else
 * writes PEM with OpenSSL and sends it back through the same reader. Type, class and size come
 * from the caller or from QFKeyRegistry, where a key is added briefly if it is not stored yet.
 * Failures give null results and leave no partly built key.
 */
#include "framework/net/QFKey.h"

#include "framework/core/QFLog.h"
#include "framework/net/QFDERReader.h"
#include "framework/net/QFKeyRegistry.h"
#include "framework/net/QFPEMBlock.h"

#include <QRegularExpression>
#include <QStringDecoder>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

// Shared by exportPlatformPEM(), which encrypts, and PEMToPKCS1(), which decrypts; the two must
// use the same value or keyAsPKCS1() cannot read back its own export.
const QByteArray QFKey::kWrappingPassphrase = QByteArrayLiteral("quennimar");

namespace {

const QString kSubsystem = QStringLiteral("net");

// Hostile input must not buy unbounded work: real wrapped keys use a few thousand iterations.
constexpr quint64 kMaxIterations = 1000000;
// Bounds the buffer for a key length that is read from the input; DES3DecryptData() uses 24 bytes
// of the result at most.
constexpr quint64 kMaxDerivedKeySize = 1024;

using Field = QFDERReader::Field;
bool readField(const QByteArray& data, qsizetype offset, Field* field) {
    return QFDERReader::readField(data, offset, field);
}
constexpr quint8 kInteger = QFDERReader::kInteger;
constexpr quint8 kBitString = QFDERReader::kBitString;
constexpr quint8 kOctetString = QFDERReader::kOctetString;
constexpr quint8 kObjectIdentifier = QFDERReader::kObjectIdentifier;
constexpr quint8 kSequence = QFDERReader::kSequence;

// The three checks tell apart what the DER reader made of a field: a sequence becomes a list, an
// octet string bytes, a short integer an int.
bool isList(const QVariant& v) {
    return v.typeId() == QMetaType::QVariantList;
}

bool isBytes(const QVariant& v) {
    return v.typeId() == QMetaType::QByteArray;
}

// Integers longer than 4 bytes arrive as bytes and fail this test.
bool isInt(const QVariant& v) {
    return v.typeId() == QMetaType::Int;
}

/// An EC private key taken out of PKCS#8 usually leaves its curve in the outer algorithm
/// identifier; without it the key cannot be rebuilt. Writes `curve` (a complete DER field) into
/// the key as its [0] parameters when the key has none.
QByteArray withCurveParameters(const QByteArray& ecKey, const QByteArray& curve) {
    Field outer;
    // Whatever does not look like an EC key is returned unchanged, here and below, and left for
    // createPlatformKey() to judge.
    if (curve.isEmpty() || !readField(ecKey, 0, &outer) || outer.header.tagNumber != kSequence) {
        return ecKey;
    }
    const QByteArray content = outer.value.toByteArray();
    Field version;
    Field secret;
    if (!readField(content, 0, &version) || version.header.tagNumber != kInteger ||
        !readField(content, version.length, &secret) || secret.header.tagNumber != kOctetString) {
        return ecKey;
    }
    // Offset just behind the secret. For a 256-bit key the version takes 3 bytes and the secret 2
    // + 32, so head is 37.
    const qsizetype head = static_cast<qsizetype>(version.length) + secret.length;
    // Compared as a raw byte because the DER reader returns no value for tag number 0.
    if (head < content.size() && static_cast<quint8>(content.at(head)) == 0xA0) {
        return ecKey; // names its curve already
    }
    // The parameters belong between the secret and an optional public key, so the content is split
    // at head. A 10-byte curve field adds 12 bytes with its A0 0A header: content of 107 bytes
    // grows to 119, and the outer header has to be written anew as 30 77.
    QByteArray rebuilt = content.left(head);
    rebuilt.append(static_cast<char>(0xA0));
    rebuilt.append(QFDERReader::derLength(curve.size()));
    rebuilt.append(curve);
    rebuilt.append(content.mid(head));
    QByteArray out;
    out.append(static_cast<char>(0x30));
    out.append(QFDERReader::derLength(rebuilt.size()));
    out.append(rebuilt);
    return out;
}

int evpTypeFor(int keyType) {
    switch (keyType) {
    case QFKey::kTypeRSA:
        return EVP_PKEY_RSA;
    case QFKey::kTypeDSA:
        return EVP_PKEY_DSA;
    case QFKey::kTypeECDSA:
        return EVP_PKEY_EC;
    default:
        // Makes createPlatformKey() refuse the key before OpenSSL sees it.
        return EVP_PKEY_NONE;
    }
}

} // namespace

QVariant QFKey::parseNextDERField(const QByteArray& data, DERHeader* header, quint32* length) {
    return QFDERReader::parseNextField(data, header, length);
}

QVariantList QFKey::parseDERSequenceData(const QByteArray& data) {
    return QFDERReader::parseSequenceData(data);
}

QString QFKey::parseOid(const QByteArray& content) {
    return QFDERReader::parseOid(content);
}

// Exact text comparison. The lists hold signature algorithms beside the plain key algorithms, so
// 1.2.840.113549.1.1.1 and 1.2.840.113549.1.1.11 both mean RSA here. Unknown is not yet a failure,
// as PKCS8toPKCS1() goes on with RSA.
int QFKey::oidToKeyType(const QString& oid) {
    static const QStringList rsa = {
        QStringLiteral("1.2.840.113549.1.1.1"),  QStringLiteral("1.2.840.113549.1.1.2"),
        QStringLiteral("1.2.840.113549.1.1.3"),  QStringLiteral("1.2.840.113549.1.1.4"),
        QStringLiteral("1.2.840.113549.1.1.5"),  QStringLiteral("1.2.840.113549.1.1.11"),
        QStringLiteral("1.2.840.113549.1.1.12"), QStringLiteral("1.2.840.113549.1.1.13"),
        QStringLiteral("1.2.840.113549.1.1.14")};
    static const QStringList dsa = {
        QStringLiteral("1.2.840.10040.4.1"), QStringLiteral("1.2.840.10030.4.3"),
        QStringLiteral("2.16.840.1.101.3.4.3.1"), QStringLiteral("2.16.840.1.101.3.4.3.2")};
    static const QStringList ecdsa = {
        QStringLiteral("1.2.840.10045.4.1"),   QStringLiteral("1.2.840.10045.4.3.1"),
        QStringLiteral("1.2.840.10045.4.3.2"), QStringLiteral("1.2.840.10045.4.3.3"),
        QStringLiteral("1.2.840.10045.4.3.4"), QStringLiteral("1.2.840.10045.2.1")};
    if (rsa.contains(oid)) {
        return kTypeRSA;
    }
    if (dsa.contains(oid)) {
        return kTypeDSA;
    }
    if (ecdsa.contains(oid)) {
        return kTypeECDSA;
    }
    return kTypeUnknown;
}

// ---- PEM, PKCS#8 and PBES2 ----------------------------------------------------------------

QByteArray QFKey::PEMToPKCS1(const QString& text, int* keyClass, int* keyType) {
    // Takes the first key block in the text and gives the bytes that keyWithPKCS1Data() expects.
    // Certificate blocks do not match the pattern, so the PEM of a whole identity can be passed
    // in.
    if (text.isNull()) {
        return {};
    }
    // Group 1 is the optional type word with its space, group 2 the class, group 3 the body. The
    // lazy body ends at the first END line of a key, and the dot must match newlines for a body of
    // several lines.
    static const QRegularExpression pattern(
        QStringLiteral("-----BEGIN ([A-Z]+? )?(PUBLIC|PRIVATE) KEY-----(.*?)"
                       "-----END ([A-Z]+? )?(PUBLIC|PRIVATE) KEY-----"),
        QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch()) {
        return {};
    }
    const QString typeWord = match.captured(1).trimmed();
    const int foundClass =
        match.captured(2) == QStringLiteral("PRIVATE") ? kClassPrivate : kClassPublic;
    // Written as soon as a block is found, even if its content turns out unreadable; keyType below
    // is written only with a result.
    if (keyClass != nullptr) {
        *keyClass = foundClass;
    }
    QByteArray bytes = QFPEMBlock::decodeBody(match.captured(3));
    // One byte beyond the DER data. The readers go by the length inside the data and ignore it,
    // but it stays in the bytes that are returned unparsed.
    bytes.append('\0');
    int type = kTypeUnknown;
    QByteArray result;
    // A block without a type word names its algorithm inside, so the type is read from there.
    if (typeWord.isEmpty() || typeWord == QStringLiteral("ANY")) {
        result = PKCS8toPKCS1(bytes, foundClass, &type);
    } else if (typeWord == QStringLiteral("RSA")) {
        // Blocks with an algorithm word are passed on unparsed; broken content is noticed in
        // createPlatformKey().
        result = bytes;
        type = kTypeRSA;
    } else if (typeWord == QStringLiteral("DSA")) {
        result = bytes;
        type = kTypeDSA;
    } else if (typeWord == QStringLiteral("ECDSA") || typeWord == QStringLiteral("EC")) {
        result = bytes;
        type = kTypeECDSA;
    } else if (typeWord == QStringLiteral("ENCRYPTED") && foundClass == kClassPrivate) {
        // Decryption yields an ordinary PKCS#8 structure, which is then unwrapped like an
        // unencrypted one. Other type words fall through and give null.
        const QByteArray decrypted = decryptPKCS8(bytes, kWrappingPassphrase);
        if (!decrypted.isNull()) {
            result = PKCS8toPKCS1(decrypted, kClassPrivate, &type);
        }
    }
    if (!result.isNull() && keyType != nullptr) {
        *keyType = type;
    }
    return result;
}

// Walks the outer sequence field by field, each length moving the offset on. A private key starts
// with a version, which a public key lacks: 02 01 00 takes 3 bytes, so the algorithm is then read
// at offset 3.
QByteArray QFKey::PKCS8toPKCS1(const QByteArray& data, int keyClass, int* keyType) {
    Field outer;
    if (!readField(data, 0, &outer) || outer.header.tagNumber != kSequence) {
        return {};
    }
    const QByteArray content = outer.value.toByteArray();
    qsizetype offset = 0;
    Field field;
    if (keyClass == kClassPrivate) {
        if (!readField(content, offset, &field) || field.header.tagNumber != kInteger) {
            return {};
        }
        offset += field.length;
    }
    if (!readField(content, offset, &field) || field.header.tagNumber != kSequence) {
        return {};
    }
    offset += field.length;
    const QByteArray algorithm = field.value.toByteArray();
    Field oid;
    if (!readField(algorithm, 0, &oid) || oid.header.tagNumber != kObjectIdentifier) {
        return {};
    }
    int type = oidToKeyType(oid.value.toString());
    // An algorithm missing from the lists is tried as RSA; createPlatformKey() refuses the key if
    // OpenSSL finds another type.
    if (type == kTypeUnknown) {
        type = kTypeRSA;
    }
    if (!readField(content, offset, &field) ||
        (field.header.tagNumber != kBitString && field.header.tagNumber != kOctetString)) {
        return {};
    }
    if (keyType != nullptr) {
        *keyType = type;
    }
    // Public keys keep their wrapper, since createPlatformKey() can read the complete structure;
    // the checks above only validate it and find the type.
    if (keyClass == kClassPublic) {
        return data;
    }
    QByteArray inner = field.value.toByteArray();
    if (type == kTypeECDSA && keyClass == kClassPrivate) {
        // What follows the object identifier in the algorithm is the curve field, which would be
        // lost with the wrapper. When nothing follows, the key stays as it is.
        inner = withCurveParameters(inner, algorithm.mid(oid.length));
    }
    return inner;
}

// Expects a sequence of an algorithm and the encrypted bytes. Only PBES2 with PBKDF2 and 3DES-CBC
// is accepted; every other scheme gives null before any key is derived.
QByteArray QFKey::decryptPKCS8(const QByteArray& data, const QByteArray& password) {
    Field outer;
    if (!readField(data, 0, &outer) || outer.header.tagNumber != kSequence) {
        return {};
    }
    const QByteArray content = outer.value.toByteArray();
    Field algorithm;
    Field encrypted;
    if (!readField(content, 0, &algorithm) || algorithm.header.tagNumber != kSequence ||
        !readField(content, algorithm.length, &encrypted) ||
        (encrypted.header.tagNumber != kBitString && encrypted.header.tagNumber != kOctetString)) {
        return {};
    }
    const QByteArray identifier = algorithm.value.toByteArray();
    Field oid;
    if (!readField(identifier, 0, &oid)) {
        return {};
    }
    QVariantList parameters;
    Field second;
    if (readField(identifier, oid.length, &second) && second.header.tagNumber == kSequence) {
        // Becomes two nested lists: the derivation with its identifier, salt and iteration count,
        // and the cipher with its identifier and IV.
        parameters = parseDERSequenceData(second.value.toByteArray());
    }
    if (oid.value.toString() != QStringLiteral("1.2.840.113549.1.5.13") || parameters.size() < 2 ||
        !isList(parameters.at(0)) || !isList(parameters.at(1))) {
        return {};
    }
    const QVariantList derivation = parameters.at(0).toList();
    if (derivation.size() < 2 ||
        derivation.at(0).toString() != QStringLiteral("1.2.840.113549.1.5.12") ||
        !isList(derivation.at(1))) {
        return {};
    }
    const QVariantList pbkdf2 = derivation.at(1).toList();
    if (pbkdf2.size() < 2 || !isBytes(pbkdf2.at(0)) || !isInt(pbkdf2.at(1))) {
        return {};
    }
    // The length is optional. If a sequence naming the hash function stands in its place, it
    // arrives as a list, fails isInt() and leaves 24, the key size of 3DES.
    quint64 keyLength = 24;
    if (pbkdf2.size() > 2 && isInt(pbkdf2.at(2))) {
        // Widened with its sign, so a length of -1 turns into a huge unsigned number and
        // keyForPassword() refuses it. The iteration count below works the same way.
        keyLength = static_cast<quint64>(static_cast<qint64>(pbkdf2.at(2).toInt()));
    }
    const QVariantList scheme = parameters.at(1).toList();
    if (scheme.size() < 2 || scheme.at(0).toString() != QStringLiteral("1.2.840.113549.3.7") ||
        !isBytes(scheme.at(1)) || scheme.at(1).toByteArray().size() != 8) {
        return {};
    }
    const qint64 iterations = pbkdf2.at(1).toInt();
    const QByteArray key = keyForPassword(password, pbkdf2.at(0).toByteArray(), keyLength,
                                          static_cast<quint64>(iterations), 1);
    if (key.isNull()) {
        return {};
    }
    return DES3DecryptData(encrypted.value.toByteArray(), scheme.at(1).toByteArray(), key);
}

QByteArray QFKey::keyForPassword(const QByteArray& password, const QByteArray& salt,
                                 quint64 keySize, quint64 iterations, quint64 hash) {
    // The hash must be 1, which stands for the SHA-1 used below. The limits come first because
    // size and iteration count may stem from the input, and they also make the casts to int
    // lossless.
    if (hash != 1 || keySize == 0 || keySize > kMaxDerivedKeySize || iterations == 0 ||
        iterations > kMaxIterations) {
        return {};
    }
    QByteArray key(static_cast<qsizetype>(keySize), Qt::Uninitialized);
    if (PKCS5_PBKDF2_HMAC(password.constData(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.constData()),
                          static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha1(),
                          static_cast<int>(keySize),
                          reinterpret_cast<unsigned char*>(key.data())) != 1) {
        return {};
    }
    return key;
}

QByteArray QFKey::DES3DecryptData(const QByteArray& data, const QByteArray& iv,
                                  const QByteArray& key) {
    if (iv.size() != 8) {
        return {};
    }
    // The cipher reads exactly 24 key bytes whatever it is given, so a longer key is cut and a
    // shorter one filled with zeros.
    QByteArray fullKey = key.left(24);
    fullKey.append(QByteArray(24 - fullKey.size(), '\0'));
    QFCipherCtxPtr context(EVP_CIPHER_CTX_new());
    // OpenSSL may write up to one 8-byte block more than the input length.
    QByteArray plain(data.size() + 8, Qt::Uninitialized);
    int written = 0;
    int last = 0;
    // The steps run in order and stop at the first failure, a missing context included. The final
    // step checks the padding, which is where a wrong key usually shows.
    const bool ok =
        context &&
        EVP_DecryptInit_ex(context.get(), EVP_des_ede3_cbc(), nullptr,
                           reinterpret_cast<const unsigned char*>(fullKey.constData()),
                           reinterpret_cast<const unsigned char*>(iv.constData())) == 1 &&
        EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(plain.data()), &written,
                          reinterpret_cast<const unsigned char*>(data.constData()),
                          static_cast<int>(data.size())) == 1 &&
        EVP_DecryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(plain.data()) + written,
                            &last) == 1;
    // The key copy is wiped on success and failure alike; output of a failed run is wiped too, as
    // it may hold part of the plain text.
    OPENSSL_cleanse(fullKey.data(), static_cast<size_t>(fullKey.size()));
    if (!ok) {
        OPENSSL_cleanse(plain.data(), static_cast<size_t>(plain.size()));
        return {};
    }
    // Cuts off the padding and the spare room: 24 encrypted bytes with 3 bytes of padding leave
    // 21.
    plain.truncate(written + last);
    return plain;
}

// ---- creation -----------------------------------------------------------------------------

QFSharedPKey QFKey::createPlatformKey(const QByteArray& data, int keyType, int keyClass) {
    // Parses the bytes as the stated type and class; null for an unknown type or class, for empty
    // data and for a key of another type.
    const int evpType = evpTypeFor(keyType);
    if (evpType == EVP_PKEY_NONE || data.isEmpty()) {
        return {};
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.constData());
    const long size = static_cast<long>(data.size());
    EVP_PKEY* key = nullptr;
    if (keyClass == kClassPrivate) {
        // The d2i functions move the pointer they are given, so each attempt starts from a fresh
        // copy.
        const unsigned char* p = bytes;
        key = d2i_PrivateKey(evpType, nullptr, &p, size);
    } else if (keyClass == kClassPublic) {
        // An RSA public key may come bare, from an "RSA PUBLIC KEY" block, or in its wrapper as
        // PKCS8toPKCS1() returns it. The bare form is tried first; other types go straight to the
        // wrapped form.
        if (evpType == EVP_PKEY_RSA) {
            const unsigned char* p = bytes;
            key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, size);
        }
        if (key == nullptr) {
            const unsigned char* p = bytes;
            key = d2i_PUBKEY(nullptr, &p, size);
        }
    }
    QFSharedPKey shared = QFOpenSSL::sharePKey(key);
    // d2i_PUBKEY accepts any algorithm, so an EC key in a block labelled DSA is caught only here.
    // Clearing the error queue keeps this failure from being taken for that of a later OpenSSL
    // call on the thread.
    if (!shared || EVP_PKEY_get_base_id(shared.get()) != evpType) {
        ERR_clear_error();
        return {};
    }
    return shared;
}

std::shared_ptr<QFKey> QFKey::keyWithSecKeyRef(const QFSharedPKey& key) {
    if (!key) {
        return nullptr;
    }
    auto result = std::make_shared<QFKey>();
    result->m_secKeyRef = key;
    // Set before the update so that the size still reads as unknown if the registry cannot help;
    // keySize() then asks again.
    result->m_keySize = -1;
    result->updateAttributesFromSecKeyRef();
    return result;
}

std::shared_ptr<QFKey> QFKey::keyWithPKCS1Data(const QByteArray& data, int keyType, int keyClass) {
    QFSharedPKey key = createPlatformKey(data, keyType, keyClass);
    if (!key) {
        return nullptr;
    }
    auto result = std::make_shared<QFKey>();
    result->m_secKeyRef = key;
    // Keeping the source bytes lets keyAsPKCS1() return them as they came, without an export
    // through OpenSSL.
    result->setRawData(data);
    result->m_keyType = keyType;
    result->m_keyClass = keyClass;
    // Left unknown on purpose: the registry is asked only when keySize() is called.
    result->m_keySize = -1;
    return result;
}

std::shared_ptr<QFKey> QFKey::keyWithPKCS8Data(const QByteArray& data, int keyClass) {
    int type = 0;
    const QByteArray inner = PKCS8toPKCS1(data, keyClass, &type);
    return inner.isNull() ? nullptr : keyWithPKCS1Data(inner, type, keyClass);
}

std::shared_ptr<QFKey> QFKey::keyWithPEMData(const QByteArray& data) {
    QStringDecoder decoder(QStringDecoder::Utf8);
    // The decoder runs during the conversion to QString, so its error state must be read after it.
    const QString text = decoder.decode(data);
    return decoder.hasError() ? nullptr : keyWithPEMString(text);
}

std::shared_ptr<QFKey> QFKey::keyWithPEMString(const QString& text) {
    int keyClass = kClassUnknown;
    int keyType = kTypeUnknown;
    const QByteArray bytes = PEMToPKCS1(text, &keyClass, &keyType);
    return bytes.isNull() ? nullptr : keyWithPKCS1Data(bytes, keyType, keyClass);
}

// ---- export -------------------------------------------------------------------------------

QByteArray QFKey::exportPlatformPEM() const {
    // PEM as OpenSSL writes it: encrypted PKCS#8 for a private key, the plain public key structure
    // otherwise. m_secKeyRef must be set, which keyAsPKCS1() checks.
    QFBIOPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) {
        return {};
    }
    if (m_keyClass == kClassPrivate) {
        // Wrapped PKCS#8 the way our own reader unwraps it: PBES2, PBKDF2-HMAC-SHA1, 3DES-CBC.
        PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(m_secKeyRef.get());
        // Null salt and IV make OpenSSL choose random ones, so two exports of one key differ.
        // Cipher, hash and the 2048 iterations must stay within what decryptPKCS8() and
        // keyForPassword() accept.
        X509_ALGOR* scheme =
            PKCS5_pbe2_set_iv(EVP_des_ede3_cbc(), 2048, nullptr, 0, nullptr, NID_hmacWithSHA1);
        X509_SIG* wrapped = nullptr;
        if (info != nullptr && scheme != nullptr) {
            // On success the new structure owns the scheme, which is why the scheme is freed
            // separately only when this gives null. The key info stays ours in both cases.
            wrapped = PKCS8_set0_pbe(kWrappingPassphrase.constData(),
                                     static_cast<int>(kWrappingPassphrase.size()), info, scheme);
        }
        if (wrapped == nullptr) {
            X509_ALGOR_free(scheme);
        }
        PKCS8_PRIV_KEY_INFO_free(info);
        const bool written = wrapped != nullptr && PEM_write_bio_PKCS8(bio.get(), wrapped) == 1;
        X509_SIG_free(wrapped);
        if (!written) {
            ERR_clear_error();
            return {};
        }
    } else if (PEM_write_bio_PUBKEY(bio.get(), m_secKeyRef.get()) != 1) {
        ERR_clear_error();
        return {};
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    // Copies the text, because data points into the BIO, which is freed on return.
    return QByteArray(data, static_cast<qsizetype>(size));
}

QByteArray QFKey::keyAsPKCS1() const {
    if (!m_secKeyRef) {
        return {};
    }
    // Present for keys made from bytes. A key wrapped around a platform handle has none and takes
    // the longer way below.
    const QByteArray raw = rawData();
    if (!raw.isNull()) {
        return raw;
    }
    const QByteArray pem = exportPlatformPEM();
    if (pem.isEmpty()) {
        return {};
    }
    // Unwraps the export again, so private keys come out without PKCS#8 and EC keys with their
    // curve put back. Class and type are known already, hence the null pointers.
    return PEMToPKCS1(QString::fromLatin1(pem), nullptr, nullptr);
}

QString QFKey::keyAsBase64() const {
    const QByteArray bytes = keyAsPKCS1();
    return bytes.isNull() ? QString() : QFPEMBlock::base64Line(bytes);
}

QString QFKey::keyAsPEM() const {
    if (!m_secKeyRef) {
        return {};
    }
    QString label;
    if (m_keyType == kTypeRSA) {
        label = QStringLiteral("RSA");
    } else if (m_keyType == kTypeDSA) {
        label = QStringLiteral("DSA");
    } else if (m_keyType == kTypeECDSA) {
        // PEMToPKCS1() takes "ECDSA" as well as "EC", so this label can be read back.
        label = QStringLiteral("ECDSA");
    }
    // Without a known type and class no label could be written that the reader would accept.
    if (label.isEmpty() || (m_keyClass != kClassPublic && m_keyClass != kClassPrivate)) {
        return {};
    }
    const QByteArray bytes = keyAsPKCS1();
    if (bytes.isNull()) {
        return {};
    }
    label += m_keyClass == kClassPrivate ? QStringLiteral(" PRIVATE KEY")
                                         : QStringLiteral(" PUBLIC KEY");
    return QFPEMBlock::encode(label, bytes);
}

QByteArray QFKey::rawData() const {
    std::scoped_lock lock(m_rawDataLock);
    return m_rawData;
}

void QFKey::setRawData(const QByteArray& data) {
    std::scoped_lock lock(m_rawDataLock);
    // Swapped under the lock, so a concurrent rawData() gets either the old bytes or the new ones
    // whole.
    m_rawData = data;
}

// ---- registry -----------------------------------------------------------------------------

qint64 QFKey::keySize() {
    // -1 means not known. It is looked up on first demand and again on each call until the
    // registry delivers a size.
    if (!m_secKeyRef) {
        return -1;
    }
    if (m_keySize == -1) {
        updateAttributesFromSecKeyRef();
    }
    return m_keySize;
}

// The registry works out type, class and size when it holds a key, so one that is not stored is
// added, read and removed again. If adding fails, the members keep their values.
void QFKey::updateAttributesFromSecKeyRef() {
    if (!m_secKeyRef) {
        return;
    }
    QFKeyRegistry& registry = QFKeyRegistry::shared();
    QFKeyRegistry::KeyAttributes attributes;
    bool added = false;
    if (registry.findKey(m_secKeyRef, &attributes) != QFKeyRegistry::Success) {
        if (registry.addKey(m_secKeyRef, &attributes) != QFKeyRegistry::Success) {
            return;
        }
        added = true;
    }
    m_keyType = attributes.keyType;
    m_keyClass = attributes.keyClass;
    m_keySize = attributes.keySize;
    // Only an entry made here is removed, and by its reference; a key that was stored before stays
    // stored.
    if (added && registry.deleteKey(attributes.persistentReference) != QFKeyRegistry::Success) {
        QFLog::warning(kSubsystem,
                       QStringLiteral("Warning: Key was not removed from Keychain after use"));
    }
}

bool QFKey::inKeychain() const {
    return m_secKeyRef &&
           QFKeyRegistry::shared().findKey(m_secKeyRef, nullptr) == QFKeyRegistry::Success;
}

bool QFKey::saveToKeychain() {
    if (!m_secKeyRef) {
        return false;
    }
    // Makes a repeated save succeed without a second entry.
    if (inKeychain()) {
        return true;
    }
    const QFKeyRegistry::Status status = QFKeyRegistry::shared().addKey(m_secKeyRef, nullptr);
    if (status != QFKeyRegistry::Success) {
        QFLog::error(kSubsystem, QStringLiteral("Save error: %1").arg(status));
        return false;
    }
    return true;
}

bool QFKey::removeFromKeychain() {
    if (!m_secKeyRef) {
        return false;
    }
    // A key that is not stored counts as removed; false means there is no key at all or the
    // registry could not delete it.
    if (!inKeychain()) {
        return true;
    }
    return QFKeyRegistry::shared().deleteKey(m_secKeyRef) == QFKeyRegistry::Success;
}
