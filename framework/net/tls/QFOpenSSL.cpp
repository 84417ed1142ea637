/*
 * Wraps raw OpenSSL pointers in shared handles that free them, and turns its error queue and
 * certificates into Qt values.
 */
#include "framework/net/tls/QFOpenSSL.h"

#include <openssl/err.h>

namespace QFOpenSSL {

QFSharedX509 shareX509(X509* x) {
    return x == nullptr ? QFSharedX509() : QFSharedX509(x, X509_free);
}

QFSharedPKey sharePKey(EVP_PKEY* k) {
    return k == nullptr ? QFSharedPKey() : QFSharedPKey(k, EVP_PKEY_free);
}

QString errorText() {
    QString text;
    unsigned long code = 0;
    // Each call takes the oldest error off this thread's queue, so two entries read "first;
    // second".
    while ((code = ERR_get_error()) != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.isEmpty()) {
            text += QStringLiteral("; ");
        }
        text += QString::fromLatin1(buffer);
    }
    return text.isEmpty() ? QStringLiteral("unknown error") : text;
}

QByteArray x509ToDER(X509* x) {
    if (x == nullptr) {
        return {};
    }
    const int length = i2d_X509(x, nullptr);
    if (length <= 0) {
        return {};
    }
    QByteArray der(length, Qt::Uninitialized);
    // i2d_X509 advances the pointer it writes through, so it gets this copy.
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    if (i2d_X509(x, &out) != length) {
        return {};
    }
    return der;
}

} // namespace QFOpenSSL
