/** @brief Test PKI over the OpenSSL API. */
#include "tests/support/system/signing/TestPKI.h"

#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

namespace {

// Takes the value in OpenSSL's configuration syntax, such as "critical,CA:TRUE", and builds the
// extension from it. The context names the subject, so "hash" can be worked out from its public
// key; issue() therefore sets that key first. A value OpenSSL cannot parse gives null and leaves
// the certificate without that extension.
void addExtension(X509* certificate, X509* issuer, int nid, const QByteArray& value) {
    X509V3_CTX context;
    // The context is an uninitialised local, so it is marked as having no configuration database
    // before the extension code reads it.
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.constData());
    if (extension != nullptr) {
        // X509_add_ext appends a copy (-1 means at the end), so the original is still ours to
        // free.
        X509_add_ext(certificate, extension, -1);
        X509_EXTENSION_free(extension);
    }
}

// The pointer leads into the BIO's own buffer, which has no terminating zero, so the size bounds
// the read. The text is copied into the QString before the caller's BIO goes away. PEM is plain
// ASCII, so Latin-1 loses nothing.
QString bioText(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return QString::fromLatin1(data, static_cast<qsizetype>(size));
}

} // namespace

QByteArray TestIssued::der() const {
    return QFOpenSSL::x509ToDER(certificate.get());
}

QString TestIssued::pem() const {
    QFBIOPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), certificate.get());
    return bioText(bio.get());
}

QString TestIssued::keyPEM() const {
    QFBIOPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    return bioText(bio.get());
}

QFSharedPKey TestPKI::makeKey(int rsaBits) {
    if (rsaBits > 0) {
        return QFOpenSSL::sharePKey(EVP_RSA_gen(static_cast<unsigned int>(rsaBits)));
    }
    return QFOpenSSL::sharePKey(EVP_EC_gen("P-256"));
}

// The order of steps matters: the subject is filled before a self-signed certificate copies it as
// issuer, the public key is set before the key identifier is hashed from it, and signing comes
// last because the signature covers all the rest.
TestIssued TestPKI::issue(const TestCertificateSpec& spec, const TestIssued* issuer) {
    TestIssued issued;
    issued.key = makeKey(spec.rsaBits);
    issued.certificate = QFOpenSSL::shareX509(X509_new());
    X509* certificate = issued.certificate.get();
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(certificate, 2);
    // The serial bytes are read as one big-endian number, so "00AB0F" becomes 0xAB0F, or 43791. In
    // DER the leading zero byte comes back, because the top bit of AB would otherwise make the
    // integer negative.
    BIGNUM* serial = BN_bin2bn(reinterpret_cast<const unsigned char*>(spec.serial.constData()),
                               static_cast<int>(spec.serial.size()), nullptr);
    BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(certificate));
    BN_free(serial);
    X509_gmtime_adj(X509_getm_notBefore(certificate), spec.notBefore);
    X509_gmtime_adj(X509_getm_notAfter(certificate), spec.notAfter);
    X509_set_pubkey(certificate, issued.key.get());
    X509_NAME* name = X509_get_subject_name(certificate);
    // With -1 and 0 each pair is appended as a name component of its own, in list order. Two OU
    // pairs thus stay two separate OU entries.
    for (const auto& [field, value] : spec.subject) {
        const QByteArray utf8 = value.toUtf8();
        X509_NAME_add_entry_by_txt(name, field.toLatin1().constData(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(utf8.constData()),
                                   static_cast<int>(utf8.size()), -1, 0);
    }
    X509* issuerCertificate = issuer ? issuer->certificate.get() : certificate;
    X509_set_issuer_name(certificate, X509_get_subject_name(issuerCertificate));
    addExtension(certificate, issuerCertificate, NID_basic_constraints,
                 spec.isCA ? "critical,CA:TRUE" : "critical,CA:FALSE");
    addExtension(certificate, issuerCertificate, NID_key_usage,
                 spec.isCA ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
    addExtension(certificate, issuerCertificate, NID_subject_key_identifier, "hash");
    if (!spec.isCA) {
        addExtension(certificate, issuerCertificate, NID_ext_key_usage, "serverAuth,clientAuth");
    }
    // DNS names and IP addresses share one extension, as a comma-separated list such as
    // "DNS:server.test". With both lists empty the extension is left out.
    QStringList alternatives;
    for (const QString& dns : spec.dnsNames) {
        alternatives.append(QStringLiteral("DNS:") + dns);
    }
    for (const QString& ip : spec.ipAddresses) {
        alternatives.append(QStringLiteral("IP:") + ip);
    }
    if (!alternatives.isEmpty()) {
        addExtension(certificate, issuerCertificate, NID_subject_alt_name,
                     alternatives.join(QLatin1Char(',')).toLatin1());
    }
    // Without an issuer the certificate is signed with its own new key, matching the issuer name
    // taken from itself above.
    EVP_PKEY* signingKey = issuer ? issuer->key.get() : issued.key.get();
    X509_sign(certificate, signingKey, EVP_get_digestbyname(spec.digest.constData()));
    return issued;
}

TestPKI::TestPKI() {
    TestCertificateSpec spec;
    spec.subject = {{QStringLiteral("CN"), QStringLiteral("Test Root")},
                    {QStringLiteral("O"), QStringLiteral("Pathmoor Tests")}};
    spec.isCA = true;
    spec.serial = QByteArray::fromHex("10");
    root = issue(spec, nullptr);

    // The spec still has isCA set from the root, so only the name and serial change here.
    spec.subject = {{QStringLiteral("CN"), QStringLiteral("Test Intermediate")},
                    {QStringLiteral("O"), QStringLiteral("Pathmoor Tests")}};
    spec.serial = QByteArray::fromHex("11");
    intermediate = issue(spec, &root);

    TestCertificateSpec server;
    server.subject = {{QStringLiteral("CN"), QStringLiteral("server.test")},
                      {QStringLiteral("O"), QStringLiteral("Pathmoor Tests")},
                      {QStringLiteral("OU"), QStringLiteral("VPN")},
                      {QStringLiteral("OU"), QStringLiteral("Edge")}};
    server.dnsNames = {QStringLiteral("server.test")};
    server.serial = QByteArray::fromHex("00AB0F");
    leaf = issue(server, &intermediate);

    // Valid from two hours ago until one hour ago, and otherwise the same as the leaf, so expiry
    // is what sets it apart. The key is still a new one, since issue() makes one per call.
    TestCertificateSpec ended = server;
    ended.notBefore = -7200;
    ended.notAfter = -3600;
    expired = issue(ended, &intermediate);

    TestCertificateSpec other = server;
    other.subject = {{QStringLiteral("CN"), QStringLiteral("other.test")}};
    other.dnsNames = {QStringLiteral("other.test")};
    otherHost = issue(other, &intermediate);

    selfSigned = issue(server, nullptr);

    TestCertificateSpec address;
    address.subject = {{QStringLiteral("CN"), QStringLiteral("127.0.0.1")}};
    address.ipAddresses = {QStringLiteral("127.0.0.1")};
    addressLeaf = issue(address, &intermediate);

    // Reuses the CA spec once more. The leaf below it has the same names and serial as the
    // ordinary server leaf, so a check that tells them apart has to look at the chain.
    spec.subject = {{QStringLiteral("CN"), QStringLiteral("Stranger Root")}};
    spec.serial = QByteArray::fromHex("20");
    strangerRoot = issue(spec, nullptr);
    strangerLeaf = issue(server, &strangerRoot);
}
