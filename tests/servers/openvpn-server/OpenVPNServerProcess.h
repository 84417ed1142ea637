/** @brief Debian's openvpn as the VPN server of a test, in the test's server namespace. */
#pragma once

#include "tests/support/system/processes/ChildProcess.h"

#include <QString>
#include <QTemporaryDir>

#include <chrono>
#include <memory>

class TestCertificates;

/// `openvpn --server` on UDP port 1194 of every address of `networkNamespace`: subnet
/// 10.77.0.0/24 (the server is 10.77.0.1), the address 10.77.1.1 on the namespace's loopback
/// behind the pushed route 10.77.1.0/24, a pushed DNS server, a tls-crypt key of its own, the
/// test CA's certificates, and user name and password checked against `user` and `password` by
/// a small script; `options` end the configuration. Stopped (SIGTERM, then SIGKILL) on destruction.
/// Main test thread.
class OpenVPNServerProcess {
public:
    static constexpr const char* kProgram = "/usr/sbin/openvpn";
    static QString tunnelAddress() { return QStringLiteral("10.77.0.1"); }
    static QString routedAddress() { return QStringLiteral("10.77.1.1"); }
    static QString pushedRoute() { return QStringLiteral("10.77.1.0/24"); }
    static QString pushedDNS() { return QStringLiteral("10.77.0.53"); }

    OpenVPNServerProcess(const QString& networkNamespace, const TestCertificates& certificates,
                         const QString& user, const QString& password,
                         const QByteArray& options = {});
    ~OpenVPNServerProcess();
    OpenVPNServerProcess(const OpenVPNServerProcess&) = delete;
    OpenVPNServerProcess& operator=(const OpenVPNServerProcess&) = delete;

    /// True once the server logged the end of its start (within `limit`).
    bool waitUntilReady(std::chrono::milliseconds limit = std::chrono::seconds(10));
    /// The tls-crypt key as its file text, for a client's inline block.
    QString tlsCryptKey() const;
    /// The server's log so far.
    QString log() const;

private:
    bool writeFile(const QString& name, const QByteArray& text, int mode);

    QString m_namespace;
    QTemporaryDir m_folder;
    std::unique_ptr<ChildProcess> m_process;
};
