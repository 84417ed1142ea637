/*
 * Turns content on disk into a signed manifest and stores the result. The caller's manifest
 * arrives by value, gets its team and seal filled in here, and only then goes to
 * QFCodeSignature::sign, because the signature covers the manifest's bytes and later changes would
 * break it. For a program, signFile does that work and signProgram writes the returned bytes
 * beside it; for a folder, signBundle seals the tree and writes the signature inside it. Both
 * writes go through writeAtomically.
 */
#include "framework/codesign/QFCodeSigner.h"

#include "framework/codesign/QFCodeSignature.h"
#include "framework/codesign/certificates/QFCodeSigningProfile.h"
#include "framework/core/QFFileDescriptor.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace {

QFError signerError(const QString& operation, const QString& reason) {
    return QFError{QStringLiteral("codesign"), 0, operation + QStringLiteral(": ") + reason};
}

// Copies the team from the signing leaf's subject OU, overwriting what the caller set, since
// verification demands that the two are equal. A leaf with no OU, or with two, stops the signing
// here.
QFStatus setTeam(QFCodeManifest& manifest, const QFSigningIdentity& identity,
                 const QString& operation) {
    const auto team = QFCodeSigningProfile::organizationalUnit(identity.leaf());
    if (!team) {
        return signerError(operation,
                           QStringLiteral("the signing certificate has not exactly one OU"));
    }
    manifest.team = *team;
    return {};
}

} // namespace

QFResult<QByteArray> QFCodeSigner::signFile(const QString& path, QFCodeManifest manifest,
                                            const QFSigningIdentity& identity) {
    const QString operation = QStringLiteral("sign ") + path;
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. Size and
    // digest are both taken from this one descriptor, so a rename at `path` in between cannot mix
    // two files.
    QFFileDescriptor file(
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.isValid()) {
        return signerError(operation, QFError::fromErrno(errno, QStringLiteral("open")).message);
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) {
        return signerError(operation, QFError::fromErrno(errno, QStringLiteral("stat")).message);
    }
    auto digest = QFCodeSeal::sha256OfDescriptor(file.get());
    if (!digest) {
        return signerError(operation, digest.error().message);
    }
    manifest.mainExecutableSize = status.st_size;
    if (const QFStatus status = setTeam(manifest, identity, operation); status.failed()) {
        return status.error();
    }
    // Only the file name is sealed, without its directory: "/opt/app/tool" becomes "tool". The
    // seal's single entry must use the same name, as it is the main executable's entry.
    manifest.mainExecutable = QFileInfo(path).fileName();
    manifest.seal = {{manifest.mainExecutable, QFSealedItem::file(std::move(digest).value())}};
    return QFCodeSignature::sign(manifest, identity);
}

QFStatus QFCodeSigner::signProgram(const QString& path, QFCodeManifest manifest,
                                   const QFSigningIdentity& identity) {
    auto signature = signFile(path, std::move(manifest), identity);
    if (!signature) {
        return signature.error();
    }
    return writeAtomically(QFCodeSignature::programSignaturePath(path), signature.value());
}

QFStatus QFCodeSigner::signBundle(const QString& folder, QFCodeManifest manifest,
                                  const QFSigningIdentity& identity) {
    const QString operation = QStringLiteral("sign ") + folder;
    if (const QFStatus status = setTeam(manifest, identity, operation); status.failed()) {
        return status;
    }
    // The signature's own path is handed over to be left out of the seal: the file is written
    // after sealing, so a sealed digest of it could not match.
    auto seal =
        QFCodeSeal::sealFolder(folder, QString::fromLatin1(QFCodeSignature::kBundleSignaturePath));
    if (!seal) {
        return signerError(operation, seal.error().message);
    }
    // A folder is signed as a whole, so a main executable name left in the caller's manifest is
    // dropped.
    manifest.mainExecutable.clear();
    manifest.seal = std::move(seal).value();
    auto signature = QFCodeSignature::sign(manifest, identity);
    if (!signature) {
        return signature.error();
    }
    const QString signaturePath = QFCodeSignature::bundleSignaturePath(folder);
    // The folder is first changed here, after sealing and signing have succeeded; an earlier
    // failure leaves an existing signature as it was. mkpath also succeeds when the directory
    // already exists.
    if (!QDir().mkpath(QFileInfo(signaturePath).path())) {
        return signerError(operation,
                           QStringLiteral("cannot create ") + QFileInfo(signaturePath).path());
    }
    return writeAtomically(signaturePath, signature.value());
}

QFStatus QFCodeSigner::writeAtomically(const QString& path, const QByteArray& data) {
    QSaveFile file(path);
    // A short write skips commit(), and QSaveFile then discards its temporary file, so `path`
    // keeps its previous content.
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size() || !file.commit()) {
        return signerError(QStringLiteral("write ") + path, file.errorString());
    }
    return {};
}
