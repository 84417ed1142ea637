/** @brief A public-key infrastructure made at test time: keys and certificates over OpenSSL. */
#pragma once

#include "framework/net/tls/QFOpenSSL.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <utility>

/// What one certificate says; times are seconds from now.
struct TestCertificateSpec {
    QList<std::pair<QString, QString>> subject; ///< short names ("CN", "O", ...) and values
    QByteArray serial = QByteArray::fromHex("01");
    qint64 notBefore = -3600;
    qint64 notAfter = 86400;
    bool isCA = false;
    QStringList dnsNames;
    QStringList ipAddresses;
    int rsaBits = 0;              ///< an RSA key of that size; 0: EC P-256
    QByteArray digest = "SHA256"; ///< what the issuer signs with
};

struct TestIssued {
    QFSharedX509 certificate;
    QFSharedPKey key;
    QByteArray der() const;
    QString pem() const;
    /// The private key as PKCS#8 PEM.
    QString keyPEM() const;
};

/// Root → intermediate → leaves, all EC P-256, signed with SHA-256 unless a spec asks for an RSA
/// key or another digest. Main test thread.
class TestPKI {
public:
    TestPKI();

    /// A certificate for `spec` signed by `issuer` (self-signed when null).
    static TestIssued issue(const TestCertificateSpec& spec, const TestIssued* issuer);
    /// EC P-256, or RSA of `rsaBits` when not 0.
    static QFSharedPKey makeKey(int rsaBits = 0);

    TestIssued root;
    TestIssued intermediate;
    TestIssued leaf;         ///< "server.test", signed by the intermediate
    TestIssued expired;      ///< "server.test", ended an hour ago
    TestIssued otherHost;    ///< "other.test" only
    TestIssued selfSigned;   ///< "server.test", its own issuer
    TestIssued addressLeaf;  ///< IP address 127.0.0.1
    TestIssued strangerRoot; ///< a second root nobody trusts
    TestIssued strangerLeaf; ///< "server.test", signed by the stranger root
};
