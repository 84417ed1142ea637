/*
 * Builds a three-level code-signing chain in memory and writes it to a folder as PEM files.
 * create() makes three keys, then has issue() sign the anchor with its own key, the intermediate
 * with the anchor's and the leaf with the intermediate's. The options decide which markers and
 * usages go in. Files are written once all three certificates exist, certificates first and keys
 * after them, so a failure while issuing leaves existing files untouched, while a failure during
 * writing leaves those already written in place.
 */
#include "tools/codesign/DevelopmentIdentity.h"

#include "framework/codesign/QFCodeSigner.h"
#include "framework/codesign/certificates/QFCodeSigningProfile.h"
#include "framework/core/QFFileDescriptor.h"
#include "framework/net/tls/QFOpenSSL.h"

#include <QDir>
#include <QFile>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// These deleters let unique_ptr own OpenSSL objects, so the many early returns below free what was
// made so far.
struct ExtensionFree {
    void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};
struct ObjectFree {
    void operator()(ASN1_OBJECT* o) const { ASN1_OBJECT_free(o); }
};
struct OctetStringFree {
    void operator()(ASN1_OCTET_STRING* s) const { ASN1_OCTET_STRING_free(s); }
};
struct BigNumberFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};

// The text comes from OpenSSL's error state, so call this right after the step that failed, before
// another OpenSSL call can change it.
QFError identityError(const QString& operation) {
    return QFError{QStringLiteral("codesign"), 0,
                   operation + QStringLiteral(": ") + QFOpenSSL::errorText()};
}

struct Subject {
    QString commonName;
    QString organizationalUnit; ///< empty for none
};

// The value is in OpenSSL's configuration syntax. The pointer is not owned: the text has to
// outlive the call to issue(), which string literals do.
struct Extension {
    int nid;
    const char* value;
};

// Appends the value as a name component of its own. OpenSSL enforces length limits on the standard
// fields, so false can mean an overlong value as well as a lack of memory.
bool addNameEntry(X509_NAME* name, const char* field, const QString& value) {
    const QByteArray utf8 = value.toUtf8();
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(utf8.constData()),
                                      int(utf8.size()), -1, 0) == 1;
}

bool addMarker(X509* certificate, const char* oid) {
    // The marker's value is an ASN.1 NULL: only its presence means anything.
    static const unsigned char kNull[] = {0x05, 0x00};
    // The 1 accepts dotted numbers only, so a name such as "codeSigning" is refused here.
    std::unique_ptr<ASN1_OBJECT, ObjectFree> object(OBJ_txt2obj(oid, 1));
    std::unique_ptr<ASN1_OCTET_STRING, OctetStringFree> value(ASN1_OCTET_STRING_new());
    if (!object || !value || ASN1_OCTET_STRING_set(value.get(), kNull, sizeof kNull) != 1) {
        return false;
    }
    // The extension is created as not critical (0) and takes copies of the object and value, as
    // the certificate in turn copies the extension. Each unique_ptr therefore still frees its own.
    std::unique_ptr<X509_EXTENSION, ExtensionFree> extension(
        X509_EXTENSION_create_by_OBJ(nullptr, object.get(), 0, value.get()));
    return extension && X509_add_ext(certificate, extension.get(), -1) == 1;
}

// At most 127 random bits: the number is never negative and fits in 16 bytes without an extra sign
// byte, below the 20 bytes X.509 allows. The top bits may be zero, so some serials come out
// shorter.
bool setRandomSerial(X509* certificate) {
    std::unique_ptr<BIGNUM, BigNumberFree> serial(BN_new());
    return serial && BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
           BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate)) != nullptr;
}

// A certificate for `key` issued by `issuer` with `issuerKey`; self-signed when `issuer` is null.
QFResult<QFX509Ptr> issue(const Subject& subject, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
                          const std::vector<Extension>& extensions,
                          const std::vector<const char*>& markers, int validDays) {
    // Prefix for the errors below, so that a failure tells which of the three certificates it
    // concerns.
    const QString operation =
        QStringLiteral("make certificate \"") + subject.commonName + QLatin1Char('"');
    QFX509Ptr certificate(X509_new());
    if (!certificate || X509_set_version(certificate.get(), X509_VERSION_3) != 1 ||
        !setRandomSerial(certificate.get())) {
        return identityError(operation);
    }
    X509_NAME* name = X509_get_subject_name(certificate.get());
    // The organization is the same for all three certificates. The unit is skipped when empty,
    // because OpenSSL does not accept an empty value for it.
    if (!addNameEntry(name, "O", QStringLiteral("Ravelock Pathmoor Development")) ||
        (!subject.organizationalUnit.isEmpty() &&
         !addNameEntry(name, "OU", subject.organizationalUnit)) ||
        !addNameEntry(name, "CN", subject.commonName)) {
        return identityError(operation);
    }
    // For a self-signed certificate this points to the certificate itself, whose subject must
    // already be complete because it is copied as the issuer name next.
    X509* issuing = issuer ? issuer : certificate.get();
    // Validity starts an hour back, so a machine whose clock is slightly behind accepts the
    // certificate at once. It ends validDays from now: 3650 gives about ten years. The public key
    // has to be in place before the extensions, which hash it.
    if (X509_set_issuer_name(certificate.get(), X509_get_subject_name(issuing)) != 1 ||
        X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600) == nullptr ||
        X509_time_adj_ex(X509_getm_notAfter(certificate.get()), validDays, 0, nullptr) == nullptr ||
        X509_set_pubkey(certificate.get(), key) != 1) {
        return identityError(operation);
    }
    X509V3_CTX context;
    // The context is where "hash" finds the subject's public key and "keyid:always" the issuer's
    // key identifier. The latter fails if the issuer has no such identifier, so an issuing
    // certificate needs its own subject key identifier first.
    X509V3_set_ctx(&context, issuing, certificate.get(), nullptr, nullptr, 0);
    for (const Extension& wanted : extensions) {
        std::unique_ptr<X509_EXTENSION, ExtensionFree> extension(
            X509V3_EXT_conf_nid(nullptr, &context, wanted.nid, wanted.value));
        if (!extension || X509_add_ext(certificate.get(), extension.get(), -1) != 1) {
            return identityError(operation);
        }
    }
    for (const char* oid : markers) {
        if (!addMarker(certificate.get(), oid)) {
            return identityError(operation);
        }
    }
    // Signing comes last because a later change would invalidate the signature. X509_sign returns
    // the signature's size, so zero or less means failure.
    if (X509_sign(certificate.get(), issuerKey, EVP_sha256()) <= 0) {
        return identityError(operation);
    }
    return certificate;
}

QByteArray certificatePEM(X509* certificate) {
    QFBIOPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1) {
        return {};
    }
    // The data belongs to the BIO, so it is copied into the result before the BIO is freed.
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, length);
}

// Writes the key straight from OpenSSL's secure memory into a file no one else may read.
QFStatus writeKey(const QString& path, EVP_PKEY* key) {
    // No cipher or passphrase is passed, so the PEM holds the key unencrypted and the file's mode
    // is its protection.
    QFBIOPtr bio(BIO_new(BIO_s_secmem()));
    if (!bio ||
        PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return identityError(QStringLiteral("write key ") + path);
    }
    ::unlink(QFile::encodeName(path).constData());
    // The old file was unlinked first, so O_EXCL can insist on a new one. Should a file or
    // symbolic link appear at the path in between, the open fails and the key is not written into
    // something with another owner or mode.
    QFFileDescriptor file(::open(QFile::encodeName(path).constData(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.isValid()) {
        return QFError::fromErrno(errno, QStringLiteral("create key file ") + path);
    }
    // The umask can take bits away from the mode given to open, so the exact mode is set on the
    // open descriptor, before any key byte is written.
    if (::fchmod(file.get(), 0600) != 0) {
        return QFError::fromErrno(errno, QStringLiteral("protect key file ") + path);
    }
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    long done = 0;
    // A write may take only part of the data: if 100 of 240 bytes go out, the next call starts at
    // offset 100 with 140 left. A call interrupted by a signal is simply repeated.
    while (done < length) {
        const ssize_t wrote = ::write(file.get(), data + done, size_t(length - done));
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote < 0) {
            return QFError::fromErrno(errno, QStringLiteral("write key file ") + path);
        }
        done += wrote;
    }
    return {};
}

} // namespace

QFStatus DevelopmentIdentity::create(const QString& folder,
                                     const DevelopmentIdentityOptions& options) {
    if (!QDir().mkpath(folder)) {
        return QFError{QStringLiteral("codesign"), 0, QStringLiteral("create folder ") + folder};
    }
    QFEVPPKeyPtr anchorKey(EVP_EC_gen("P-256"));
    QFEVPPKeyPtr intermediateKey(EVP_EC_gen("P-256"));
    QFEVPPKeyPtr leafKey(EVP_EC_gen("P-256"));
    if (!anchorKey || !intermediateKey || !leafKey) {
        return identityError(QStringLiteral("make code-signing keys"));
    }
    // Shared by the certificates below. The anchor goes without the authority identifier, since no
    // other certificate stands above it.
    const Extension caSubjectKey{NID_subject_key_identifier, "hash"};
    const Extension authorityKey{NID_authority_key_identifier, "keyid:always"};
    auto anchor = issue({QStringLiteral("Pathmoor Development Code Signing Root"), {}},
                        anchorKey.get(), nullptr, anchorKey.get(),
                        {{NID_basic_constraints, "critical,CA:TRUE"},
                         {NID_key_usage, "critical,keyCertSign,cRLSign"},
                         caSubjectKey},
                        {}, options.validDays);
    if (!anchor) {
        return anchor.error();
    }
    // With the marker turned off the list stays empty and the certificate is otherwise built the
    // same way.
    std::vector<const char*> intermediateMarkers;
    if (options.intermediateMarker) {
        intermediateMarkers.push_back(QFCodeSigningProfile::kIntermediateMarkerOID);
    }
    // "pathlen:0" lets this CA issue end certificates but no further CA beneath it.
    auto intermediate = issue({QStringLiteral("Pathmoor Development Developer CA"), {}},
                              intermediateKey.get(), anchor.value().get(), anchorKey.get(),
                              {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                               {NID_key_usage, "critical,keyCertSign,cRLSign"},
                               caSubjectKey,
                               authorityKey},
                              intermediateMarkers, options.validDays);
    if (!intermediate) {
        return intermediate.error();
    }
    std::vector<Extension> leafExtensions{{NID_basic_constraints, "critical,CA:FALSE"},
                                          {NID_key_usage, "critical,digitalSignature"},
                                          caSubjectKey,
                                          authorityKey};
    // Turned off, the leaf has no extended key usage extension at all, rather than one with
    // another usage.
    if (options.leafCodeSigningUsage) {
        leafExtensions.push_back({NID_ext_key_usage, "critical,codeSigning"});
    }
    std::vector<const char*> leafMarkers;
    if (options.leafMarker) {
        leafMarkers.push_back(QFCodeSigningProfile::kLeafMarkerOID);
    }
    // The team appears twice, in the common name for people and as the organizational unit. The
    // default team gives a common name of 41 characters; OpenSSL allows 64, so a team of more than
    // 33 characters makes this step fail.
    auto leaf =
        issue({QStringLiteral("Pathmoor Development Signing (%1)").arg(options.team), options.team},
              leafKey.get(), intermediate.value().get(), intermediateKey.get(), leafExtensions,
              leafMarkers, options.validDays);
    if (!leaf) {
        return leaf.error();
    }

    const QDir dir(folder);
    // Used twice: in a file of its own and after the leaf in the signing chain. The chain leaves
    // out the anchor, which a verifier is given separately.
    const QByteArray intermediatePEM = certificatePEM(intermediate.value().get());
    const std::pair<const char*, QByteArray> certificates[] = {
        {kAnchorFile, certificatePEM(anchor.value().get())},
        {kIntermediateFile, intermediatePEM},
        {kSigningChainFile, certificatePEM(leaf.value().get()) + intermediatePEM},
    };
    for (const auto& [name, pem] : certificates) {
        const QString path = dir.filePath(QString::fromLatin1(name));
        if (const QFStatus status = QFCodeSigner::writeAtomically(path, pem); status.failed()) {
            return status;
        }
        // Whatever the umask: an anchor others may write is refused by its readers.
        if (::chmod(QFile::encodeName(path).constData(), 0644) != 0) {
            return QFError::fromErrno(errno, QStringLiteral("set mode of ") + path);
        }
    }
    // The pointers are borrowed from the owners above, which live until the function returns.
    const std::pair<const char*, EVP_PKEY*> keys[] = {{kAnchorKeyFile, anchorKey.get()},
                                                      {kIntermediateKeyFile, intermediateKey.get()},
                                                      {kSigningKeyFile, leafKey.get()}};
    for (const auto& [name, key] : keys) {
        if (const QFStatus status = writeKey(dir.filePath(QString::fromLatin1(name)), key);
            status.failed()) {
            return status;
        }
    }
    return {};
}

// Like the two below, this joins names and does not look at the disk, so it can be called before
// the folder exists.
QString DevelopmentIdentity::anchorPath(const QString& folder) {
    return QDir(folder).filePath(QString::fromLatin1(kAnchorFile));
}

QString DevelopmentIdentity::signingKeyPath(const QString& folder) {
    return QDir(folder).filePath(QString::fromLatin1(kSigningKeyFile));
}

QString DevelopmentIdentity::signingChainPath(const QString& folder) {
    return QDir(folder).filePath(QString::fromLatin1(kSigningChainFile));
}
