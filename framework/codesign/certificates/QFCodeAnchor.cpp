/*
 * Loads the pinned CA certificates and offers them for chain checks. installed() resolves the
 * configured path, fromFile checks the file's ownership and mode before reading it, and fromPEM
 * parses the bytes into the shared certificate list. makeStore and contains only read that list.
 */
#include "framework/codesign/certificates/QFCodeAnchor.h"

#include "framework/codesign/QFBoundedFile.h"
#include "framework/core/QFPaths.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <unistd.h>

namespace {

QFError anchorError(const QString& message) {
    return QFError{QStringLiteral("codesign"), 0, message};
}

} // namespace

QFResult<QFCodeAnchor> QFCodeAnchor::fromPEM(const QByteArray& pem) {
    QFBIOPtr bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    if (!bio) {
        return anchorError(QStringLiteral("read code-signing anchor: ") + QFOpenSSL::errorText());
    }
    QFCodeAnchor anchor;
    while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        // Stored before the CA check, so the list keeps the certificate alive while its flags are
        // read and the early return needs no cleanup. One certificate that is not a CA refuses the
        // whole text.
        anchor.m_certificates.push_back(QFOpenSSL::shareX509(certificate));
        if ((X509_get_extension_flags(certificate) & EXFLAG_CA) == 0) {
            return anchorError(QStringLiteral("read code-signing anchor: not a CA certificate"));
        }
    }
    // The loop ends on the end of the text, which leaves a "no start line" error behind.
    QFOpenSSL::errorText();
    if (anchor.m_certificates.empty()) {
        return anchorError(QStringLiteral("read code-signing anchor: no certificate"));
    }
    return anchor;
}

QFResult<QFCodeAnchor> QFCodeAnchor::fromFile(const QString& path) {
    const QString what = QStringLiteral("code-signing anchor");
    struct stat status {};
    auto file = QFBoundedFile::openRegular(path, kMaxFileSize, what, status);
    if (!file) {
        return file.error();
    }
    // Judges the status filled in by openRegular, before any content is read. Mode 0644 owned by
    // root passes; 0664 fails on the group write bit.
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
        (status.st_uid != 0 && status.st_uid != ::geteuid())) {
        return anchorError(QStringLiteral("code-signing anchor ") + path +
                           QStringLiteral(": writable by others than its owner, or foreign owner"));
    }
    auto pem = QFBoundedFile::readAll(file.value().get(), status.st_size, what, path);
    if (!pem) {
        return pem.error();
    }
    return fromPEM(pem.value());
}

QFResult<QFCodeAnchor> QFCodeAnchor::installed() {
    return fromFile(QFPaths::path(QFPaths::Key::CodeSigningAnchor));
}

QFX509StorePtr QFCodeAnchor::makeStore() const {
    QFX509StorePtr store(X509_STORE_new());
    if (!store) {
        return store;
    }
    for (const QFSharedX509& certificate : m_certificates) {
        if (X509_STORE_add_cert(store.get(), certificate.get()) != 1) {
            // One failed add gives up the whole store, so callers get either all anchors or null,
            // never a partial set.
            return {};
        }
    }
    return store;
}

// X509_cmp compares contents, not pointers, so a certificate parsed separately from a signature
// still matches its anchor.
bool QFCodeAnchor::contains(X509* certificate) const {
    for (const QFSharedX509& anchor : m_certificates) {
        if (X509_cmp(anchor.get(), certificate) == 0) {
            return true;
        }
    }
    return false;
}
