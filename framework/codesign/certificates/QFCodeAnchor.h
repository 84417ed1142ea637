/** @brief The pinned trust anchors of code signatures, read from one PEM file. */
#pragma once

#include "framework/core/QFError.h"
#include "framework/net/tls/QFOpenSSL.h"

#include <QByteArray>
#include <QString>

#include <vector>

/// Code signatures are trusted only when their chain ends at one of these certificates; the
/// system's own certificate store plays no part. The installed anchor file's path comes from the
/// paths table (QFPaths::Key::CodeSigningAnchor), so tests and the demo can pin a test CA.
/// A value type; thread contract: like any value (the certificates are never changed).
class QFCodeAnchor {
public:
    /// Largest anchor file read.
    static constexpr qint64 kMaxFileSize = 1 << 20;

    /// Every certificate of `pem` (at least one, each a CA certificate).
    static QFResult<QFCodeAnchor> fromPEM(const QByteArray& pem);
    /// The PEM file at `path`. A file that others than its owner may write, or whose owner is
    /// neither root nor this process's user, is refused: whoever can change it decides what code
    /// is trusted.
    static QFResult<QFCodeAnchor> fromFile(const QString& path);
    /// The installed anchor file of the paths table.
    static QFResult<QFCodeAnchor> installed();

    const std::vector<QFSharedX509>& certificates() const { return m_certificates; }
    /// A new store holding only the anchors; null when OpenSSL fails.
    QFX509StorePtr makeStore() const;
    /// Whether `certificate` is one of the anchors (same DER bytes).
    bool contains(X509* certificate) const;

private:
    std::vector<QFSharedX509> m_certificates;
};
