// QFUtilities: AES in CBC mode with PKCS#7 padding, and the OpenSSL "enc" layout.
#include "app/core/support/QFUtilities.h"

#include <QFile>

#include <openssl/evp.h>

#include <memory>

namespace {

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// Opens the salted layout: these 8 bytes, then 8 bytes of salt, then the cipher text from offset
// 16.
const QByteArray kSaltedMagic = QByteArrayLiteral("Salted__");

/// `bytes` cut or zero-padded to `length`.
QByteArray fitted(QByteArray bytes, qsizetype length) {
    // truncate() does nothing when `bytes` is already shorter, so the count of zeros below is
    // never negative. For length 32, a 40-byte input is cut and gains 0 zeros, and a 5-byte input
    // gains 27.
    bytes.truncate(length);
    bytes.append(QByteArray(length - bytes.size(), '\0'));
    return bytes;
}

// Runs the whole input through one context, in either direction. OpenSSL gets the key and IV as
// bare pointers without lengths, so callers must pass buffers of at least the algorithm's key and
// IV size; they do so through fitted() or slices of derivedBytes().
std::optional<QByteArray> cipher(const EVP_CIPHER* algorithm, bool encrypt, const QByteArray& data,
                                 const QByteArray& key, const QByteArray& iv) {
    const CipherContext context(EVP_CIPHER_CTX_new());
    if (!context || EVP_CipherInit_ex(context.get(), algorithm, nullptr,
                                      reinterpret_cast<const unsigned char*>(key.constData()),
                                      reinterpret_cast<const unsigned char*>(iv.constData()),
                                      encrypt ? 1 : 0) != 1) {
        return std::nullopt;
    }
    // Padding adds 1 to 16 bytes, so the output can outgrow the input by a full block: 16 bytes
    // encrypt to 32, and 5 encrypt to 16. The unused tail is truncated once both counts are known.
    QByteArray output(data.size() + EVP_CIPHER_block_size(algorithm), Qt::Uninitialized);
    int written = 0;
    int finalWritten = 0;
    // The final call must write right after what the update produced. When encrypting it emits the
    // padded last block; when decrypting it checks and strips the padding, so input that is empty
    // or not a multiple of 16 bytes fails here, as a wrong key usually does.
    if (EVP_CipherUpdate(context.get(), reinterpret_cast<unsigned char*>(output.data()), &written,
                         reinterpret_cast<const unsigned char*>(data.constData()),
                         static_cast<int>(data.size())) != 1 ||
        EVP_CipherFinal_ex(context.get(), reinterpret_cast<unsigned char*>(output.data()) + written,
                           &finalWritten) != 1) {
        return std::nullopt;
    }
    output.truncate(written + finalWritten);
    return output;
}

/// The "enc" derivation with MD5 and one round: D1 = MD5(password + salt), Dn = MD5(Dn-1 +
/// password + salt), concatenated until `length` bytes.
QByteArray derivedBytes(const QString& password, const QByteArray& salt, qsizetype length) {
    const QByteArray secret = password.toUtf8() + salt;
    QByteArray result;
    QByteArray previous;
    // Each round yields 16 bytes, so length 32 takes two rounds and 48 takes three. `previous` is
    // empty in the first round, which makes D1 the plain MD5 of the secret.
    while (result.size() < length) {
        previous = QFUtilities::MD5Hash(previous + secret);
        result += previous;
    }
    return result.left(length);
}

} // namespace

std::optional<QByteArray> QFUtilities::AES256EncryptData(const QByteArray& data,
                                                         const QString& key) {
    // The IV is 16 zero bytes and is not part of the result. AES256DecryptData reverses this when
    // given the key's UTF-8 bytes and the same zero IV.
    return cipher(EVP_aes_256_cbc(), true, data, fitted(key.toUtf8(), 32), QByteArray(16, '\0'));
}

std::optional<QByteArray> QFUtilities::AES128EncryptData(const QByteArray& data,
                                                         const QByteArray& iv,
                                                         const QByteArray& key) {
    // Key and IV may have any length, since both are cut or padded to 16 bytes; decryption has to
    // be given values that fit to the same bytes.
    return cipher(EVP_aes_128_cbc(), true, data, fitted(key, 16), fitted(iv, 16));
}

std::optional<QByteArray> QFUtilities::AES128DecryptData(const QByteArray& data,
                                                         const QByteArray& iv,
                                                         const QByteArray& key) {
    return cipher(EVP_aes_128_cbc(), false, data, fitted(key, 16), fitted(iv, 16));
}

std::optional<QByteArray> QFUtilities::AES256DecryptData(const QByteArray& data,
                                                         const QByteArray& iv,
                                                         const QByteArray& key) {
    // The IV stays at 16 bytes although the key has 32, because the AES block size does not grow
    // with the key.
    return cipher(EVP_aes_256_cbc(), false, data, fitted(key, 32), fitted(iv, 16));
}

std::optional<QByteArray> QFUtilities::AES128OpenSSLEncryptData(const QByteArray& data,
                                                                const QString& password,
                                                                const QByteArray& salt) {
    // Bytes 0 to 15 become the key and 16 to 31 the IV. The result is cipher text alone: the
    // caller must keep the salt, and must put the magic and an 8-byte salt in front before
    // AES128DecryptOpenSSLData can derive the same key.
    const QByteArray derived = derivedBytes(password, salt, 32);
    return cipher(EVP_aes_128_cbc(), true, data, derived.left(16), derived.mid(16, 16));
}

std::optional<QByteArray> QFUtilities::AES128DecryptOpenSSLData(const QByteArray& data,
                                                                const QString& password) {
    QByteArray salt;
    QByteArray cipherText = data;
    // 17 is the 16-byte header plus at least one byte of cipher text. Anything else is taken whole
    // as cipher text and derived with an empty salt.
    if (data.size() >= 17 && data.startsWith(kSaltedMagic)) {
        salt = data.mid(8, 8);
        cipherText = data.mid(16);
    }
    const QByteArray derived = derivedBytes(password, salt, 32);
    return cipher(EVP_aes_128_cbc(), false, cipherText, derived.left(16), derived.mid(16, 16));
}

std::optional<QByteArray> QFUtilities::AES256DecryptOpenSSLFile(const QString& path,
                                                                const QString& password) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    const QByteArray data = file.readAll();
    // The header is required here, with no unsalted fallback. A file of exactly 16 bytes passes
    // this check, but its empty cipher text then fails in cipher().
    if (data.size() < 16 || !data.startsWith(kSaltedMagic)) {
        return std::nullopt;
    }
    // 48 bytes cover the 32-byte key followed by the 16-byte IV.
    const QByteArray derived = derivedBytes(password, data.mid(8, 8), 48);
    return cipher(EVP_aes_256_cbc(), false, data.mid(16), derived.left(32), derived.mid(32, 16));
}
