/** @brief Certificates and keys a test makes with the openssl command line. */
#pragma once

#include <QString>
#include <QTemporaryDir>

/// A test CA; a server certificate it signed (for `serverAddress`, as subject alternative name);
/// a self-signed certificate no CA vouches for; a client certificate the CA signed. The server
/// and client certificates carry the key usage and extended key usage that OpenVPN's
/// "remote-cert-tls" checks. EC P-256 keys, all PEM files in a temporary folder removed with the
/// object. Main test thread.
class TestCertificates {
public:
    explicit TestCertificates(const QString& serverAddress);

    bool isReady() const { return m_ready; }
    QString caCertificate() const { return file(QStringLiteral("ca.pem")); }
    QString serverCertificate() const { return file(QStringLiteral("server.pem")); }
    QString serverKey() const { return file(QStringLiteral("server.key")); }
    QString untrustedCertificate() const { return file(QStringLiteral("untrusted.pem")); }
    QString untrustedKey() const { return file(QStringLiteral("untrusted.key")); }
    QString clientCertificate() const { return file(QStringLiteral("client.pem")); }
    QString clientKey() const { return file(QStringLiteral("client.key")); }
    QString file(const QString& name) const { return m_folder.filePath(name); }

private:
    bool openssl(const QStringList& arguments);
    bool issue(const QString& name, const QString& subject, const QString& extensions);

    QTemporaryDir m_folder;
    bool m_ready = false;
};
