// QFUtilities: signature checks with an elliptic-curve public key.
#include "app/core/support/QFUtilities.h"

#include "framework/core/QFLog.h"

#include <QCryptographicHash>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct KeyContextFree {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct ParamBuildFree {
    void operator()(OSSL_PARAM_BLD* build) const { OSSL_PARAM_BLD_free(build); }
};
struct ParamsFree {
    void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};

// Returns the oldest queued error and drops the others, so that they cannot show up as the reason
// for a later failure on the same thread.
QString lastOpenSSLError() {
    char text[256] = {};
    ERR_error_string_n(ERR_get_error(), text, sizeof(text));
    ERR_clear_error();
    return QString::fromLatin1(text);
}

/// A P-256 public key from its X9.63 point (0x04, X, Y: 65 bytes).
std::unique_ptr<EVP_PKEY, KeyFree> p256PublicKey(const QByteArray& point) {
    const std::unique_ptr<OSSL_PARAM_BLD, ParamBuildFree> build(OSSL_PARAM_BLD_new());
    // The builder keeps a reference to the point's bytes until OSSL_PARAM_BLD_to_param() copies
    // them, so `point` must stay alive and unchanged up to that call.
    if (!build ||
        OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) !=
            1 ||
        OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point.constData(),
                                         static_cast<size_t>(point.size())) != 1) {
        return nullptr;
    }
    const std::unique_ptr<OSSL_PARAM, ParamsFree> params(OSSL_PARAM_BLD_to_param(build.get()));
    const std::unique_ptr<EVP_PKEY_CTX, KeyContextFree> context(
        EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* key = nullptr;
    // Bytes that do not decode to a point on the curve are refused by EVP_PKEY_fromdata, which
    // makes this the format check for the caller's key.
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        return nullptr;
    }
    return std::unique_ptr<EVP_PKEY, KeyFree>(key);
}

} // namespace

bool QFUtilities::verifyData(const QByteArray& data, const QByteArray& publicKey,
                             const QByteArray& signature) {
    // Null data is refused, but data that is empty without being null goes on to be hashed and
    // checked like any other.
    if (data.isNull() || publicKey.isEmpty() || signature.isEmpty()) {
        return false;
    }
    const auto key = p256PublicKey(publicKey);
    if (!key) {
        QFLog::warning(QStringLiteral("app"),
                       QStringLiteral("Error loading key: %1").arg(lastOpenSSLError()));
        return false;
    }
    // EVP_PKEY_verify expects a digest rather than the message, so the hashing happens here. The
    // signature must be the DER-encoded ECDSA form; a bare 64-byte r and s pair does not verify.
    const QByteArray digest = QCryptographicHash::hash(data, QCryptographicHash::Sha256);
    const std::unique_ptr<EVP_PKEY_CTX, KeyContextFree> context(
        EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    // OpenSSL returns 0 for a mismatch and may return a negative number for an error, so only an
    // exact 1 counts as verified.
    const bool verified =
        context && EVP_PKEY_verify_init(context.get()) == 1 &&
        EVP_PKEY_verify(context.get(),
                        reinterpret_cast<const unsigned char*>(signature.constData()),
                        static_cast<size_t>(signature.size()),
                        reinterpret_cast<const unsigned char*>(digest.constData()),
                        static_cast<size_t>(digest.size())) == 1;
    // A failed check can leave entries in the thread's error queue, which lastOpenSSLError() would
    // otherwise report for an unrelated key later.
    ERR_clear_error();
    return verified;
}
