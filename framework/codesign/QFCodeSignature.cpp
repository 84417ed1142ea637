/*
 * Signs code manifests and checks programs, single files and bundles against them. A signature
 * file is a binary property list that holds the manifest bytes and a detached CMS signature over
 * exactly those bytes. Each check first runs verify, which goes from the CMS signature to the
 * certificate chain, the manifest and the team, and only then compares the digests in the manifest
 * with what is on disk. The order matters, since the manifest proves nothing about the code until
 * its signer is established. Failures come back as errors of the codesign domain, with the failed
 * operation in front of the reason.
 */
#include "framework/codesign/QFCodeSignature.h"

#include "framework/codesign/QFBoundedFile.h"
#include "framework/codesign/certificates/QFCodeSigningProfile.h"
#include "framework/core/propertylists/QFPropertyList.h"

#include <openssl/cms.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>

#include <cerrno>

namespace {

const QString kManifestKey = QStringLiteral("Manifest");
const QString kSignatureKey = QStringLiteral("Signature");
// Leaf, developer intermediate, anchor, and room for one more intermediate.
constexpr int kMaxChainDepth = 4;

// Lets CMSPtr release the structure on each early return of the signing and verifying code.
struct CMSFree {
    void operator()(CMS_ContentInfo* c) const { CMS_ContentInfo_free(c); }
};
using CMSPtr = std::unique_ptr<CMS_ContentInfo, CMSFree>;

QFError signatureError(const QString& operation, const QString& reason) {
    return QFError{QStringLiteral("codesign"), 0, operation + QStringLiteral(": ") + reason};
}

QFError openSSLError(const QString& operation) {
    return signatureError(operation, QFOpenSSL::errorText());
}

struct SignatureParts {
    QByteArray manifest;
    QByteArray cms;
};

// Checks the outer form alone. The manifest it returns is still unverified and has to go through
// checkCMS and verifyChain before its content is used.
QFResult<SignatureParts> splitSignature(const QByteArray& signature) {
    const QString operation = QStringLiteral("read code signature");
    // The size is tested before parsing, so an oversized input does not reach the property list
    // parser. The limit itself is still accepted.
    if (signature.size() > QFCodeSignature::kMaxSignatureSize) {
        return signatureError(
            operation,
            QStringLiteral("larger than %1 bytes").arg(QFCodeSignature::kMaxSignatureSize));
    }
    auto parsed = QFPropertyList::parse(signature, QFPropertyList::Format::Binary);
    if (!parsed) {
        return signatureError(operation, parsed.error().message);
    }
    const QVariantMap root = parsed.value().toMap();
    const QVariant manifest = root.value(kManifestKey);
    const QVariant cms = root.value(kSignatureKey);
    // toMap gives an empty map for another type, so the type of the root is tested too. Requiring
    // exactly two entries refuses additional ones, which the signature would not cover.
    if (parsed.value().metaType().id() != QMetaType::QVariantMap || root.size() != 2 ||
        manifest.metaType().id() != QMetaType::QByteArray ||
        cms.metaType().id() != QMetaType::QByteArray) {
        return signatureError(operation, QStringLiteral("not a manifest with its signature"));
    }
    return SignatureParts{manifest.toByteArray(), cms.toByteArray()};
}

// The signer's certificate, after the CMS signature over `content` checked out.
QFResult<QFSharedX509> checkCMS(CMS_ContentInfo* cms, const QByteArray& content) {
    const QString operation = QStringLiteral("verify code signature");
    // An embedded copy of the content could differ from the manifest stored beside it. Insisting
    // on a detached signature leaves one set of bytes, which is both verified and later parsed.
    if (CMS_is_detached(cms) != 1 || OBJ_obj2nid(CMS_get0_type(cms)) != NID_pkcs7_signed) {
        return signatureError(operation, QStringLiteral("not a detached signed-data structure"));
    }
    // One signer makes it unambiguous whose chain, key usage and team are judged afterwards.
    if (sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms)) != 1) {
        return signatureError(operation, QStringLiteral("not exactly one signer"));
    }
    // CMS_verify copies a memory BIO into one of its own and leaks that copy when the structure
    // names a digest it cannot set up; behind a pass-through filter the content is read in place.
    BIO* memory = BIO_new_mem_buf(content.constData(), int(content.size()));
    BIO* filter = BIO_new(BIO_f_null());
    if (memory == nullptr || filter == nullptr) {
        // Either of the two may be the one that failed. BIO_free accepts null, so both are
        // released without a test.
        BIO_free(memory);
        BIO_free(filter);
        return openSSLError(operation);
    }
    // BIO_push returns the filter as head of the chain, so CMS_verify reads through it from the
    // memory behind. That memory belongs to `content`, which has to outlive the call.
    QFBIOPtr data(BIO_push(filter, memory));
    // The chain is checked below against the pinned anchors with our own rules; here only the
    // signature itself.
    if (!data || CMS_verify(cms, nullptr, nullptr, data.get(), nullptr,
                            CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
        return openSSLError(operation);
    }
    STACK_OF(X509)* signers = CMS_get0_signers(cms);
    if (signers == nullptr || sk_X509_num(signers) != 1) {
        sk_X509_free(signers);
        return signatureError(operation, QStringLiteral("no signer certificate"));
    }
    // CMS_get0_signers hands over the stack but not the certificates in it. The additional
    // reference keeps the signer valid after the caller has freed the CMS structure, and only the
    // stack itself is freed.
    X509* signer = sk_X509_value(signers, 0);
    X509_up_ref(signer);
    sk_X509_free(signers);
    return QFOpenSSL::shareX509(signer);
}

// Builds the path from the signer to an anchor and returns it leaf first. The certificates that
// came with the signature serve as candidates for intermediates; trust comes from the anchor's
// store.
QFResult<std::vector<QFSharedX509>> verifyChain(X509* signer, CMS_ContentInfo* cms,
                                                const QFCodeAnchor& anchor) {
    const QString operation = QStringLiteral("verify code signing chain");
    QFX509StorePtr store = anchor.makeStore();
    QFX509StoreCtxPtr context(X509_STORE_CTX_new());
    // This may be null when the signature carries no certificates, which X509_STORE_CTX_init
    // allows. The signer must then be issued directly by something in the store.
    QFX509StackPtr untrusted(CMS_get1_certs(cms));
    if (!store || !context ||
        X509_STORE_CTX_init(context.get(), store.get(), signer, untrusted.get()) != 1) {
        return openSSLError(operation);
    }
    X509_VERIFY_PARAM* parameters = X509_STORE_CTX_get0_param(context.get());
    X509_VERIFY_PARAM_set_depth(parameters, kMaxChainDepth);
    // Strict mode turns off OpenSSL's workarounds for malformed certificates.
    X509_VERIFY_PARAM_set_flags(parameters, X509_V_FLAG_X509_STRICT);
    if (X509_verify_cert(context.get()) != 1) {
        // The reason is kept in the context and not in the error queue, so openSSLError would not
        // report it.
        const int error = X509_STORE_CTX_get_error(context.get());
        QFOpenSSL::errorText();
        return signatureError(operation, QString::fromLatin1(X509_verify_cert_error_string(error)));
    }
    STACK_OF(X509)* built = X509_STORE_CTX_get0_chain(context.get());
    std::vector<QFSharedX509> chain;
    for (int i = 0; i < sk_X509_num(built); ++i) {
        X509* certificate = sk_X509_value(built, i);
        // The chain still belongs to the context, which is freed on return, so each certificate
        // needs a reference of its own to remain valid in the result.
        X509_up_ref(certificate);
        chain.push_back(QFOpenSSL::shareX509(certificate));
    }
    // The last certificate is where the built path ends. It is compared with the anchor itself, so
    // acceptance by the store is not the sole ground for trusting it.
    if (chain.empty() || !anchor.contains(chain.back().get())) {
        return signatureError(operation, QStringLiteral("does not end at a pinned anchor"));
    }
    // Whatever a requirement asks later, a signer is an end entity allowed to sign.
    const uint32_t flags = X509_get_extension_flags(signer);
    // A certificate without a key usage extension passes, as it states no restriction. One that
    // has the extension must include digital signature; a usage of key encipherment alone is
    // refused, and so is a CA certificate.
    if ((flags & EXFLAG_CA) != 0 || ((flags & EXFLAG_KUSAGE) != 0 &&
                                     (X509_get_key_usage(signer) & KU_DIGITAL_SIGNATURE) == 0)) {
        return signatureError(operation, QStringLiteral("the signer is not a signing certificate"));
    }
    return chain;
}

QString programOperation(const QString& path) {
    return QStringLiteral("verify code signature of ") + path;
}

} // namespace

// The manifest is serialized once, and those same bytes are both signed and stored. Verification
// can then work on the stored bytes without having to reproduce the encoding.
QFResult<QByteArray> QFCodeSignature::sign(const QFCodeManifest& manifest,
                                           const QFSigningIdentity& identity) {
    const QString operation = QStringLiteral("sign code manifest");
    auto bytes = manifest.toPropertyList();
    if (!bytes) {
        return signatureError(operation, bytes.error().message);
    }
    const QByteArray& content = bytes.value();
    QFX509StackPtr extra(sk_X509_new_null());
    // The loop starts at 1 because CMS_sign receives the leaf separately and adds it itself. The
    // stack gets its own reference to each certificate, so releasing it leaves the identity's
    // chain intact.
    for (size_t i = 1; extra && i < identity.chain().size(); ++i) {
        X509* certificate = identity.chain()[i].get();
        X509_up_ref(certificate);
        sk_X509_push(extra.get(), certificate);
    }
    QFBIOPtr data(BIO_new_mem_buf(content.constData(), int(content.size())));
    if (!extra || !data) {
        return openSSLError(operation);
    }
    // CMS_BINARY keeps the content from being converted as text, which would change line endings
    // before hashing. CMS_NOSMIMECAP leaves out the list of mail cipher capabilities, which has no
    // use here.
    CMSPtr cms(CMS_sign(identity.leaf(), identity.key(), extra.get(), data.get(),
                        CMS_DETACHED | CMS_BINARY | CMS_NOSMIMECAP));
    if (!cms) {
        return openSSLError(operation);
    }
    // The first call only measures the encoding, and the second writes it into a buffer of that
    // length.
    const int length = i2d_CMS_ContentInfo(cms.get(), nullptr);
    if (length <= 0) {
        return openSSLError(operation);
    }
    QByteArray der(length, Qt::Uninitialized);
    // i2d_CMS_ContentInfo moves this pointer past the bytes it wrote, so it must be a copy and not
    // the start of the buffer.
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    if (i2d_CMS_ContentInfo(cms.get(), &out) != length) {
        return openSSLError(operation);
    }
    auto file = QFPropertyList::serialize(
        QVariantMap{{kManifestKey, content}, {kSignatureKey, der}}, QFPropertyList::Format::Binary);
    // Readers refuse anything above the same limit, so a signature they could not load is turned
    // down when it is made. An error from serialize itself is returned unchanged below.
    if (file && file.value().size() > kMaxSignatureSize) {
        return signatureError(operation, QStringLiteral("the signature would be too large"));
    }
    return file;
}

// Establishes who signed the manifest and that it is intact, without looking at any code on disk.
// The callers compare the seal with the real files afterwards.
QFResult<QFVerifiedCode> QFCodeSignature::verify(const QByteArray& signature,
                                                 const QFCodeAnchor& anchor) {
    auto parts = splitSignature(signature);
    if (!parts) {
        return parts.error();
    }
    const QByteArray& der = parts.value().cms;
    // d2i_CMS_ContentInfo advances the pointer it is given, so it works on a separate one.
    const auto* in = reinterpret_cast<const unsigned char*>(der.constData());
    CMSPtr cms(d2i_CMS_ContentInfo(nullptr, &in, long(der.size())));
    if (!cms) {
        return openSSLError(QStringLiteral("read code signature"));
    }
    auto signer = checkCMS(cms.get(), parts.value().manifest);
    if (!signer) {
        return signer.error();
    }
    auto chain = verifyChain(signer.value().get(), cms.get(), anchor);
    if (!chain) {
        return chain.error();
    }
    // Parsing waits until signature and chain have passed, so the manifest parser sees only
    // content from an accepted signer.
    auto manifest = QFCodeManifest::fromPropertyList(parts.value().manifest);
    if (!manifest) {
        return manifest.error();
    }
    const auto team = QFCodeSigningProfile::organizationalUnit(signer.value().get());
    // The manifest's team is the signer's own statement, so it has to equal the organizational
    // unit in the certificate. Otherwise a holder of a valid certificate could sign under another
    // team's name. A certificate without that unit is refused.
    if (!team || *team != manifest.value().team) {
        return signatureError(QStringLiteral("verify code signature"),
                              QStringLiteral("the team is not the signer's"));
    }
    return QFVerifiedCode{std::move(manifest).value(), signer.value(), std::move(chain).value()};
}

// The signature is found through the path, but size and digest are taken from the open descriptor.
// The result therefore describes the file the caller holds, even if the path has since come to
// name another.
QFResult<QFVerifiedCode> QFCodeSignature::verifyProgram(int programFd, const QString& programPath,
                                                        const QFCodeAnchor& anchor) {
    QFResult<QFVerifiedCode> verified = verifyProgramSignature(programPath, anchor);
    if (!verified) {
        return verified;
    }
    struct stat status {};
    if (::fstat(programFd, &status) != 0) {
        return signatureError(programOperation(programPath),
                              QFError::fromErrno(errno, QStringLiteral("stat")).message);
    }
    // Comparing sizes first avoids hashing a file that cannot match. A manifest that states no
    // size passes this step and is decided by the digest below.
    if (const QFStatus size =
            checkMainExecutableSize(verified.value(), status.st_size, false, programPath);
        size.failed()) {
        return size.error();
    }
    QFResult<QByteArray> digest = QFCodeSeal::sha256OfDescriptor(programFd);
    if (!digest) {
        return signatureError(programOperation(programPath), digest.error().message);
    }
    if (const QFStatus matched =
            checkMainExecutableDigest(verified.value(), digest.value(), programPath);
        matched.failed()) {
        return matched.error();
    }
    return verified;
}

// Covers the part that does not read the program itself. It proves the signature valid and that it
// names a main executable; the content still has to be compared through the two check methods
// below.
QFResult<QFVerifiedCode> QFCodeSignature::verifyProgramSignature(const QString& programPath,
                                                                 const QFCodeAnchor& anchor) {
    const QString operation = programOperation(programPath);
    auto signature = readSignatureFile(programSignaturePath(programPath));
    if (!signature) {
        return signatureError(operation, signature.error().message);
    }
    QFResult<QFVerifiedCode> verified = verify(signature.value(), anchor);
    if (!verified) {
        return signatureError(operation, verified.error().message);
    }
    if (verified.value().manifest.mainExecutable.isEmpty()) {
        return signatureError(operation, QStringLiteral("the signature names no main executable"));
    }
    return verified;
}

QFStatus QFCodeSignature::checkMainExecutableSize(const QFVerifiedCode& code, qint64 size,
                                                  bool sizeRequired, const QString& programPath) {
    // A negative value means the manifest states no size. That passes when no size is required and
    // is an error when one is. A sealed 4096 against an actual 4097 fails in both cases.
    const qint64 sealed = code.manifest.mainExecutableSize;
    if (sealed < 0 && !sizeRequired) {
        return {};
    }
    if (sealed != size) {
        return signatureError(programOperation(programPath),
                              sealed < 0 ? QStringLiteral("the signature states no size")
                                         : QStringLiteral("the size does not match the seal"));
    }
    return {};
}

QFStatus QFCodeSignature::checkMainExecutableDigest(const QFVerifiedCode& code,
                                                    const QByteArray& sha256,
                                                    const QString& programPath) {
    const QFCodeManifest& manifest = code.manifest;
    // verifyFile comes here straight from verify, without the same test in verifyProgramSignature,
    // so the name is tested again before it is used as a key into the seal.
    if (manifest.mainExecutable.isEmpty()) {
        return signatureError(programOperation(programPath),
                              QStringLiteral("the signature names no main executable"));
    }
    if (manifest.seal.value(manifest.mainExecutable).sha256 != sha256) {
        return signatureError(programOperation(programPath),
                              QStringLiteral("the content does not match the seal"));
    }
    return {};
}

// For a signature the caller already holds as bytes, so nothing is looked up beside the file. The
// file may have any name: its digest is compared with the entry of the manifest's main executable.
QFResult<QFVerifiedCode> QFCodeSignature::verifyFile(const QString& filePath,
                                                     const QByteArray& detachedSignature,
                                                     const QFCodeAnchor& anchor) {
    const QString operation = programOperation(filePath);
    QFResult<QFVerifiedCode> verified = verify(detachedSignature, anchor);
    if (!verified) {
        return signatureError(operation, verified.error().message);
    }
    QFResult<QByteArray> digest = QFCodeSeal::sha256OfFile(filePath);
    if (!digest) {
        return signatureError(operation, digest.error().message);
    }
    if (const QFStatus matched =
            checkMainExecutableDigest(verified.value(), digest.value(), filePath);
        matched.failed()) {
        return matched.error();
    }
    return verified;
}

QFResult<QFVerifiedCode> QFCodeSignature::verifyBundle(const QString& bundlePath,
                                                       const QFCodeAnchor& anchor) {
    const QString operation = QStringLiteral("verify code signature of ") + bundlePath;
    auto signature = readSignatureFile(bundleSignaturePath(bundlePath));
    if (!signature) {
        return signatureError(operation, signature.error().message);
    }
    auto verified = verify(signature.value(), anchor);
    if (!verified) {
        return signatureError(operation, verified.error().message);
    }
    // The signature lies inside the folder it covers and cannot contain its own digest, so its
    // relative path is passed along to the sealing.
    auto found = QFCodeSeal::sealFolder(bundlePath, QString::fromLatin1(kBundleSignaturePath));
    if (!found) {
        return signatureError(operation, found.error().message);
    }
    // The folder is sealed anew and the two seals are compared. An empty result means they agree;
    // otherwise it is the path named in the error.
    const QString difference =
        QFCodeSeal::firstDifference(verified.value().manifest.seal, found.value());
    if (!difference.isEmpty()) {
        return signatureError(operation,
                              QStringLiteral("\"%1\" does not match the seal").arg(difference));
    }
    return verified;
}

QString QFCodeSignature::programSignaturePath(const QString& programPath) {
    return programPath + QString::fromLatin1(kSignatureSuffix);
}

QString QFCodeSignature::bundleSignaturePath(const QString& bundlePath) {
    return bundlePath + QLatin1Char('/') + QString::fromLatin1(kBundleSignaturePath);
}

// The cap is applied to the file before its buffer is allocated. splitSignature tests it again
// because verify also receives bytes that did not come through here.
QFResult<QByteArray> QFCodeSignature::readSignatureFile(const QString& path) {
    return QFBoundedFile::read(path, kMaxSignatureSize, QStringLiteral("code signature"));
}
