/** @brief Owning handles for the OpenSSL objects of the net module, and its error text. */
#pragma once

#include <QByteArray>
#include <QString>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

struct QFBIOFree {
    void operator()(BIO* b) const { BIO_free_all(b); }
};
struct QFX509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct QFEVPPKeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct QFSSLFree {
    void operator()(SSL* s) const { SSL_free(s); }
};
struct QFSSLCtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct QFX509StoreFree {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct QFX509StoreCtxFree {
    void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
struct QFX509StackFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
struct QFCipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

using QFBIOPtr = std::unique_ptr<BIO, QFBIOFree>;
using QFX509Ptr = std::unique_ptr<X509, QFX509Free>;
using QFEVPPKeyPtr = std::unique_ptr<EVP_PKEY, QFEVPPKeyFree>;
using QFSSLPtr = std::unique_ptr<SSL, QFSSLFree>;
using QFSSLCtxPtr = std::unique_ptr<SSL_CTX, QFSSLCtxFree>;
using QFX509StorePtr = std::unique_ptr<X509_STORE, QFX509StoreFree>;
using QFX509StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, QFX509StoreCtxFree>;
using QFX509StackPtr = std::unique_ptr<STACK_OF(X509), QFX509StackFree>;
using QFCipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, QFCipherCtxFree>;

/// Shared platform handles: certificates and keys are referenced by several objects (a chain, an
/// identity, the key registry), like the reference-counted platform objects they stand for.
using QFSharedX509 = std::shared_ptr<X509>;
using QFSharedPKey = std::shared_ptr<EVP_PKEY>;

namespace QFOpenSSL {
/// OpenSSL's security level of every TLS session and of every trust evaluation: keys of at least
/// 112 bits of strength (RSA 2048, EC 224), no SHA-1 or MD5 signatures, TLS 1.2 or newer.
constexpr int kSecurityLevel = 2;
/// Takes over `x` (may be null).
QFSharedX509 shareX509(X509* x);
/// Takes over `k` (may be null).
QFSharedPKey sharePKey(EVP_PKEY* k);
/// The text of OpenSSL's error queue (emptied), or "unknown error".
QString errorText();
/// DER bytes of a certificate; empty on failure.
QByteArray x509ToDER(X509* x);
} // namespace QFOpenSSL
