/*
 * Turns PEM text into a private key with its certificate chain, and refuses the pair unless the
 * key matches the first certificate. The file-based entry point reads both files under a size
 * limit, passes their bytes to the in-memory one and then wipes its key buffer. Callers get either
 * a complete identity or an error, so the accessors can rely on a key and at least one
 * certificate.
 */
#include "framework/codesign/certificates/QFSigningIdentity.h"

#include "framework/codesign/QFBoundedFile.h"

#include <openssl/crypto.h>
#include <openssl/pem.h>

namespace {

QFError identityError(const QString& message) {
    return QFError{QStringLiteral("codesign"), 0, QStringLiteral("signing identity: ") + message};
}

} // namespace

QFResult<QFSigningIdentity> QFSigningIdentity::fromPEM(const QByteArray& keyPEM,
                                                       const QByteArray& chainPEM) {
    QFSigningIdentity identity;
    {
        QFBIOPtr bio(BIO_new_mem_buf(keyPEM.constData(), int(keyPEM.size())));
        identity.m_key = QFOpenSSL::sharePKey(
            bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    }
    if (!identity.m_key) {
        QFOpenSSL::errorText();
        return identityError(QStringLiteral("no unencrypted private key"));
    }
    QFBIOPtr bio(BIO_new_mem_buf(chainPEM.constData(), int(chainPEM.size())));
    while (X509* certificate =
               bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr) {
        identity.m_chain.push_back(QFOpenSSL::shareX509(certificate));
    }
    // The read that ends the loop has failed by definition, so OpenSSL's error queue holds an
    // entry here even after a good chain.
    QFOpenSSL::errorText();
    if (identity.m_chain.empty()) {
        return identityError(QStringLiteral("no certificate"));
    }
    // leaf() takes the front of the chain, so this must stay below the empty check.
    if (X509_check_private_key(identity.leaf(), identity.key()) != 1) {
        QFOpenSSL::errorText();
        return identityError(QStringLiteral("the key does not belong to the first certificate"));
    }
    return identity;
}

QFResult<QFSigningIdentity> QFSigningIdentity::fromFiles(const QString& keyPath,
                                                         const QString& chainPath) {
    auto key = QFBoundedFile::read(keyPath, kMaxFileSize, QStringLiteral("signing key"));
    if (!key) {
        return key.error();
    }
    auto chain = QFBoundedFile::read(chainPath, kMaxFileSize, QStringLiteral("signing chain"));
    if (!chain) {
        return chain.error();
    }
    QByteArray keyPEM = std::move(key).value();
    auto identity = fromPEM(keyPEM, chain.value());
    // Runs before the result is looked at, so the key text is wiped whether or not it parsed.
    OPENSSL_cleanse(keyPEM.data(), size_t(keyPEM.size()));
    return identity;
}
