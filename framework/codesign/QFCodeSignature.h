/** @brief Detached code signatures: made over a manifest, verified against pinned anchors. */
#pragma once

#include "framework/codesign/QFVerifiedCode.h"
#include "framework/codesign/certificates/QFCodeAnchor.h"
#include "framework/codesign/certificates/QFSigningIdentity.h"
#include "framework/codesign/manifest/QFCodeManifest.h"
#include "framework/core/QFError.h"

#include <QByteArray>
#include <QString>

/// A signature file is a binary property list {"Manifest": the manifest's bytes, "Signature":
/// DER CMS (PKCS#7) SignedData, detached, over exactly those bytes, carrying the signer's chain}.
///
/// Where signatures live:
/// - a program or a single file: "<file>.sig" beside it (a single file's signature may also be
///   handed over as data, as the helper-files installer does);
/// - a folder ("bundle"): kBundleSignaturePath inside it; the manifest seals every file and link
///   below the folder except that one file.
///
/// Verification is allocation-bounded: signature data above kMaxSignatureSize is refused unread,
/// and a manifest may seal at most QFCodeSeal::kMaxSealedItems items. A signature is valid when the
/// CMS signature over the manifest bytes checks out, its single signer's chain verifies up to one
/// of the pinned anchors (X509_verify_cert with nothing but the anchors trusted), the signer is an
/// end entity allowed to sign (not a CA; digitalSignature when it states key usage), the manifest
/// is well formed, its team equals the leaf's subject OU, and the sealed content matches.
/// Thread-safe: pure functions (the anchor is only read).
class QFCodeSignature {
public:
    static constexpr qint64 kMaxSignatureSize = 4 << 20;
    static constexpr const char* kSignatureSuffix = ".sig";
    static constexpr const char* kBundleSignaturePath = "_CodeSignature/CodeSignature.sig";

    /// The signature file's bytes for `manifest`, signed by `identity`.
    static QFResult<QByteArray> sign(const QFCodeManifest& manifest,
                                     const QFSigningIdentity& identity);

    /// Checks the signature file's bytes and returns what it signs; nothing on disk is compared.
    static QFResult<QFVerifiedCode> verify(const QByteArray& signature, const QFCodeAnchor& anchor);

    /// Reads "<programPath>.sig", verifies it, and checks that the file open on `programFd` has
    /// the sealed size and that its bytes (from offset 0, with pread) hash to the manifest's seal
    /// of its main executable. The descriptor's content is what counts, never what `programPath`
    /// holds now: callers pass the descriptor of the very file that runs (for a process,
    /// /proc/<pid>/exe).
    static QFResult<QFVerifiedCode> verifyProgram(int programFd, const QString& programPath,
                                                  const QFCodeAnchor& anchor);
    /// The first step of verifyProgram, for a caller that hashes the program itself (or keeps
    /// digests of unchanged files): "<programPath>.sig" read and verified, naming a main
    /// executable. Nothing of the program is read.
    static QFResult<QFVerifiedCode> verifyProgramSignature(const QString& programPath,
                                                           const QFCodeAnchor& anchor);
    /// Whether `size` is the main executable's sealed size. A signature that states no size
    /// passes only when `sizeRequired` is false.
    static QFStatus checkMainExecutableSize(const QFVerifiedCode& code, qint64 size,
                                            bool sizeRequired, const QString& programPath);
    /// Whether `sha256` is the main executable's sealed digest.
    static QFStatus checkMainExecutableDigest(const QFVerifiedCode& code, const QByteArray& sha256,
                                              const QString& programPath);
    /// Verifies the folder's signature at kBundleSignaturePath and that the folder holds exactly
    /// the sealed files and links, with the sealed content.
    static QFResult<QFVerifiedCode> verifyBundle(const QString& bundlePath,
                                                 const QFCodeAnchor& anchor);
    /// Verifies `detachedSignature` and that the regular file at `filePath` (a symbolic link there
    /// is refused) is the manifest's main executable.
    static QFResult<QFVerifiedCode> verifyFile(const QString& filePath,
                                               const QByteArray& detachedSignature,
                                               const QFCodeAnchor& anchor);

    /// "<programPath>.sig".
    static QString programSignaturePath(const QString& programPath);
    /// "<bundlePath>/_CodeSignature/CodeSignature.sig".
    static QString bundleSignaturePath(const QString& bundlePath);
    /// The file at `path` when it is a regular file of at most kMaxSignatureSize bytes (a symbolic
    /// link there is refused).
    static QFResult<QByteArray> readSignatureFile(const QString& path);
};
