/** @brief Test servers for import from server: the vendor test server on loopback, answering
 *  "/rest/GetUserlogin" for one user, with a certificate the test's authority signed or one it
 *  did not. Shared by the request logic's tests and the sheet's. */
#pragma once

#include "app/core/support/QFUtilities.h"
#include "tests/servers/ostrelle/support/OstrelleServerProcess.h"
#include "tests/servers/ostrelle/support/TestCertificates.h"

#include <QSslCertificate>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

/// Servers live until the object goes. Main test thread.
class ProfileServers {
public:
    /// The account every server serves; the name needs percent-encoding on the way.
    inline static const QString kUser = QStringLiteral("al@ice");
    inline static const QString kPassword = QStringLiteral("p:ss word");

    bool isReady() const { return m_certificates.isReady(); }

    /// A server on a free loopback port with the given certificate; its "host:port".
    QString startServer(const QStringList& extra, bool untrusted = false) {
        const quint16 port = QFUtilities::freePortNumber();
        QStringList arguments{QStringLiteral("--listen"),   QStringLiteral("127.0.0.1"),
                              QStringLiteral("--port"),     QString::number(port),
                              QStringLiteral("--user"),     kUser,
                              QStringLiteral("--password"), kPassword};
        m_servers.push_back(std::make_unique<OstrelleServerProcess>(
            QString(),
            untrusted ? m_certificates.untrustedCertificate() : m_certificates.serverCertificate(),
            untrusted ? m_certificates.untrustedKey() : m_certificates.serverKey(),
            arguments + extra));
        EXPECT_TRUE(m_servers.back()->waitUntilListening());
        return QStringLiteral("127.0.0.1:%1").arg(port);
    }
    /// The authority that signed the trusted servers' certificate.
    QList<QSslCertificate> testCA() const {
        return QSslCertificate::fromPath(m_certificates.caCertificate());
    }
    OstrelleServerProcess& lastServer() { return *m_servers.back(); }

private:
    TestCertificates m_certificates{QStringLiteral("127.0.0.1")};
    std::vector<std::unique_ptr<OstrelleServerProcess>> m_servers;
};
