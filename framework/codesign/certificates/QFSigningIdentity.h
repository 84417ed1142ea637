/** @brief A code-signing identity: a private key with its certificate chain, read from PEM. */
#pragma once

#include "framework/core/QFError.h"
#include "framework/net/tls/QFOpenSSL.h"

#include <QByteArray>
#include <QString>

#include <vector>

/// The signer's private key and its chain, leaf first, then the intermediates (the anchor may be
/// left out). Used only by signing tools; the helper never holds one. The key is never logged.
/// A value type; thread contract: like any value.
class QFSigningIdentity {
public:
    /// Largest key or chain file read.
    static constexpr qint64 kMaxFileSize = 1 << 20;

    /// `keyPEM` holds an unencrypted private key, `chainPEM` the leaf and its intermediates; the
    /// key must belong to the leaf.
    static QFResult<QFSigningIdentity> fromPEM(const QByteArray& keyPEM,
                                               const QByteArray& chainPEM);
    static QFResult<QFSigningIdentity> fromFiles(const QString& keyPath, const QString& chainPath);

    EVP_PKEY* key() const { return m_key.get(); }
    X509* leaf() const { return m_chain.front().get(); }
    /// Leaf first.
    const std::vector<QFSharedX509>& chain() const { return m_chain; }

private:
    QFSharedPKey m_key;
    std::vector<QFSharedX509> m_chain;
};
