/** @brief Debian's openvpn as the VPN server of a test. */
#include "tests/servers/openvpn-server/OpenVPNServerProcess.h"

#include "tests/servers/ostrelle/support/TestCertificates.h"
#include "tests/servers/ostrelle/support/TestNamespacePair.h"
#include "tests/support/Eventually.h"

#include <QFile>

#include <csignal>

// Runs an OpenVPN server from a temporary folder that holds its key, password script,
// configuration and log. The constructor does the whole setup in order: key, files, routed
// address, then the process. A step that fails returns early and leaves m_process null, which
// waitUntilReady() reports as false. Starting is asynchronous, so callers wait for readiness,
// which is read from the same log file that log() returns.
OpenVPNServerProcess::OpenVPNServerProcess(const QString& networkNamespace,
                                           const TestCertificates& certificates,
                                           const QString& user, const QString& password,
                                           const QByteArray& options)
    : m_namespace(networkNamespace) {
    if (!m_folder.isValid() || runTool(QString::fromLatin1(kProgram),
                                       {QStringLiteral("--genkey"), QStringLiteral("secret"),
                                        m_folder.filePath(QStringLiteral("tls-crypt.key"))}) != 0) {
        return;
    }
    // OpenVPN hands the script a file of two lines: the user name and the password.
    const QByteArray check = "#!/bin/sh\n[ \"$(sed -n 1p \"$1\")\" = '" + user.toUtf8() +
                             "' ] && [ \"$(sed -n 2p \"$1\")\" = '" + password.toUtf8() + "' ]\n";
    // The bare file names resolve against the folder given with --cd below. Security level 2 is
    // what allows OpenVPN to run the password script. The caller's options come last, after a line
    // feed, so they can start directly with a directive.
    const QByteArray configuration =
        "dev tun\nproto udp\nport 1194\ntopology subnet\nserver 10.77.0.0 255.255.255.0\n"
        "push \"route 10.77.1.0 255.255.255.0\"\n"
        "push \"dhcp-option DNS " +
        pushedDNS().toLatin1() + "\"\nca " + certificates.caCertificate().toUtf8() + "\ncert " +
        certificates.serverCertificate().toUtf8() + "\nkey " + certificates.serverKey().toUtf8() +
        "\ndh none\ntls-crypt tls-crypt.key\nscript-security 2\n"
        "auth-user-pass-verify check-password.sh via-file\nverb 3\nlog server.log\n" +
        options;
    // The script needs the owner's execute bit because OpenVPN runs it as a program; the
    // configuration is only read.
    if (!writeFile(QStringLiteral("check-password.sh"), check, 0700) ||
        !writeFile(QStringLiteral("server.conf"), configuration, 0600)) {
        return;
    }
    if (runTool(QStringLiteral("/usr/sbin/ip"),
                {QStringLiteral("-n"), m_namespace, QStringLiteral("addr"), QStringLiteral("add"),
                 routedAddress() + QStringLiteral("/32"), QStringLiteral("dev"),
                 QStringLiteral("lo")}) != 0) {
        return;
    }
    // The ip command replaces itself with openvpn, so the child's process id is the server's own
    // and the destructor's signal reaches it directly.
    m_process = std::make_unique<ChildProcess>(
        QStringLiteral("/usr/sbin/ip"),
        QStringList{QStringLiteral("netns"), QStringLiteral("exec"), m_namespace,
                    QString::fromLatin1(kProgram), QStringLiteral("--cd"), m_folder.path(),
                    QStringLiteral("--config"), QStringLiteral("server.conf")});
}

OpenVPNServerProcess::~OpenVPNServerProcess() {
    if (m_process && m_process->isRunning()) {
        // SIGTERM lets the server shut down by itself; the wait is limited so that a hanging one
        // cannot block the test for more than 5 seconds.
        m_process->signal(SIGTERM);
        (void)m_process->waitForExit(std::chrono::seconds(5));
    }
    m_process.reset(); // kills and reaps it if it is still there
}

bool OpenVPNServerProcess::writeFile(const QString& name, const QByteArray& text, int mode) {
    QFile file(m_folder.filePath(name));
    // Only 0700 is told apart: any other mode gives the owner read and write. A short write counts
    // as failure, so no truncated file is used.
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size() &&
           file.setPermissions(mode == 0700 ? QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                            : QFile::ReadOwner | QFile::WriteOwner);
}

bool OpenVPNServerProcess::waitUntilReady(std::chrono::milliseconds limit) {
    const auto ready = [this] {
        return log().contains(QStringLiteral("Initialization Sequence Completed"));
    };
    // The wait also ends when the process exits, so a server that fails at once does not use up
    // the limit. That is why the log is checked once more afterwards: the end of the wait alone
    // does not prove success.
    return m_process && eventually([&] { return !m_process->isRunning() || ready(); }, limit) &&
           ready();
}

QString OpenVPNServerProcess::tlsCryptKey() const {
    QFile file(m_folder.filePath(QStringLiteral("tls-crypt.key")));
    // Empty when the key was never generated or cannot be read.
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QString OpenVPNServerProcess::log() const {
    // Read afresh from the start at each call, and empty until the server has created the file, so
    // polling it early is harmless.
    QFile file(m_folder.filePath(QStringLiteral("server.log")));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}
