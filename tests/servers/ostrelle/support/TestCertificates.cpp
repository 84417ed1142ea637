/** @brief Certificates and keys a test makes with the openssl command line. */
#include "tests/servers/ostrelle/support/TestCertificates.h"

#include "tests/servers/ostrelle/support/TestNamespacePair.h"

#include <QFile>
#include <QRegularExpression>

namespace {

const QString kOpenssl = QStringLiteral("/usr/bin/openssl");

} // namespace

// Success is exit status 0, so the callers can chain the steps with && and stop at the first that
// fails.
bool TestCertificates::openssl(const QStringList& arguments) {
    return runTool(kOpenssl, arguments) == 0;
}

// A key and a certificate signed by the test CA.
bool TestCertificates::issue(const QString& name, const QString& subject,
                             const QString& extensions) {
    const QString key = file(name + QStringLiteral(".key"));
    const QString request = file(name + QStringLiteral(".csr"));
    const QString extensionFile = file(name + QStringLiteral(".ext"));
    QFile ext(extensionFile);
    // The extensions go through a file because "x509 -req" takes them from "-extfile"; they are
    // not part of the request made below.
    if (!ext.open(QIODevice::WriteOnly) || ext.write(extensions.toUtf8()) < 0) {
        return false;
    }
    // Closing writes out what QFile still buffers, before openssl opens the file by its name.
    ext.close();
    // Two steps: "req" makes the key and a signing request, then "x509" signs the request with the
    // CA's key, so ca.pem and ca.key must exist already. "-nodes" leaves the key without a
    // passphrase, so nothing asks for one. "-CAcreateserial" makes the CA's serial number file
    // when there is none.
    return openssl({QStringLiteral("req"), QStringLiteral("-new"), QStringLiteral("-newkey"),
                    QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                    QStringLiteral("ec_paramgen_curve:P-256"), QStringLiteral("-nodes"),
                    QStringLiteral("-keyout"), key, QStringLiteral("-out"), request,
                    QStringLiteral("-subj"), subject}) &&
           openssl({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), request,
                    QStringLiteral("-CA"), caCertificate(), QStringLiteral("-CAkey"),
                    file(QStringLiteral("ca.key")), QStringLiteral("-CAcreateserial"),
                    QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-extfile"),
                    extensionFile, QStringLiteral("-out"), file(name + QStringLiteral(".pem"))});
}

TestCertificates::TestCertificates(const QString& serverAddress) {
    // Without a folder there is nowhere to put the files; m_ready stays false and isReady() tells
    // the test.
    if (!m_folder.isValid()) {
        return;
    }
    // With "-x509", "req" gives a finished certificate signed by its own key instead of a request,
    // so no CA is needed. It serves for the CA itself and for the untrusted certificate; `extra`
    // adds what differs between them.
    const auto selfSigned = [this](const QString& name, const QString& subject,
                                   const QStringList& extra) {
        return openssl(
            QStringList{QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                        QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                        QStringLiteral("ec_paramgen_curve:P-256"), QStringLiteral("-nodes"),
                        QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-keyout"),
                        file(name + QStringLiteral(".key")), QStringLiteral("-out"),
                        file(name + QStringLiteral(".pem")), QStringLiteral("-subj"), subject} +
            extra);
    };
    // A literal address is named as an IP entry, a host name as a DNS entry.
    static const QRegularExpression literal(QStringLiteral("^[0-9.:a-fA-F]*[.:][0-9.:a-fA-F]*$"));
    const QString alternativeName =
        (literal.match(serverAddress).hasMatch() ? QStringLiteral("subjectAltName=IP:")
                                                 : QStringLiteral("subjectAltName=DNS:")) +
        serverAddress;
    // The CA has to come first, since both issue() calls sign with its files. The chain stops at
    // the first failure, so m_ready is true only when all four certificates were made. The
    // untrusted one carries the same subject and alternative name as the server's, so a client
    // that refuses it can't be doing so over the name.
    m_ready =
        selfSigned(QStringLiteral("ca"), QStringLiteral("/CN=Pathmoor Test CA"),
                   {QStringLiteral("-addext"), QStringLiteral("basicConstraints=critical,CA:TRUE"),
                    QStringLiteral("-addext"), QStringLiteral("keyUsage=critical,keyCertSign")}) &&
        issue(QStringLiteral("server"), QStringLiteral("/CN=") + serverAddress,
              alternativeName + QStringLiteral("\nextendedKeyUsage=serverAuth\n"
                                               "keyUsage=critical,digitalSignature\n")) &&
        issue(
            QStringLiteral("client"), QStringLiteral("/CN=pathmoor-test-client"),
            QStringLiteral("extendedKeyUsage=clientAuth\nkeyUsage=critical,digitalSignature\n")) &&
        selfSigned(QStringLiteral("untrusted"), QStringLiteral("/CN=") + serverAddress,
                   {QStringLiteral("-addext"), alternativeName});
}
