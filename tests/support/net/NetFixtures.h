/** @brief Keys and certificates for the net tests, made once per run by the openssl program. */
#pragma once

#include <QByteArray>
#include <QString>

/// A folder of fixtures (RSA and EC keys in PKCS#1/SEC1, PKCS#8 and encrypted PKCS#8 forms; a
/// root, an intermediate, server and client certificates, expired and far-future ones), made by
/// the `openssl` command line the first time any test process asks for them, in a folder under
/// the temporary folder named after the script that makes them, and reused from then on.
/// Main test thread only.
class NetFixtures {
public:
    /// The folder; empty when the openssl program failed (tests then fail on missing files).
    static QString folder();
    /// Path of a fixture file.
    static QString path(const QString& name);
    /// Contents of a fixture file (empty when missing).
    static QByteArray read(const QString& name);
    static QString text(const QString& name) { return QString::fromUtf8(read(name)); }
};
