/** @brief The helper as a separate process in a client namespace, ready to run Debian's openvpn. */
#pragma once

#include "tests/support/system/files/TemporaryRoot.h"
#include "tests/support/system/processes/ChildProcess.h"

#include <QString>
#include <QTemporaryDir>

#include <memory>

#include <sys/types.h>

class TestCertificates;

/// A root of its own for the paths table (the development anchor, the helper files, Debian's
/// openvpn installed under the helper's two program names by scripts/install-openvpn, a resolver
/// file), and the helper started in `clientNamespace` inside a mount namespace of its own where
/// copies of the user, group and shadow databases that hold a sound `_tolvane` account stand in
/// for the host's (the host's databases are never changed). The helper's temporary folder, where
/// its connection folders go, is one of the rig's. The helper is killed on destruction. Main
/// test thread.
class OpenVPNHelperRig {
public:
    struct Programs {
        QString helper;        ///< the helper program
        QString installScript; ///< scripts/install-openvpn
        QString buildFolder;   ///< the build folder that script signs with
    };

    OpenVPNHelperRig(const QString& clientNamespace, const Programs& programs);
    ~OpenVPNHelperRig();
    OpenVPNHelperRig(const OpenVPNHelperRig&) = delete;
    OpenVPNHelperRig& operator=(const OpenVPNHelperRig&) = delete;

    /// True when everything was set up and the helper serves its socket.
    bool isReady() const { return m_ready; }
    /// What went wrong when not ready.
    const QString& problem() const { return m_problem; }
    QString socketPath() const { return m_root.file(QStringLiteral("helper.socket")); }
    /// The helper's temporary folder.
    QString temporaryFolder() const { return m_folder.filePath(QStringLiteral("tmp")); }
    /// Where the helper's OpenVPN programs lie.
    QString programFolder() const {
        return m_root.file(QStringLiteral("usr/local/share/ostrelle-pathmoor"));
    }
    /// The resolver file of the rig's root, as the helper sees it.
    QString resolverFile() const { return m_root.file(QStringLiteral("etc/resolv.conf")); }
    /// The process id of the `ip netns exec` that became the helper.
    pid_t helperProcess() const { return m_helper ? m_helper->pid() : -1; }
    bool helperRunning() const { return m_helper && m_helper->isRunning(); }
    /// Kills the helper with SIGKILL, as a crash would end it, and waits for its end.
    void killHelper();
    /// Starts the helper again as before; true once it serves its socket.
    bool restartHelper();
    /// The user and group identifier of `_tolvane` as the helper sees the account.
    uid_t accountUserId() const { return m_accountUserId; }
    gid_t accountGroupId() const { return m_accountGroupId; }

    /// A client configuration written as real profiles are: "remote host port proto",
    /// "auth-user-pass", "pull", and inline blocks for the CA, the tls-crypt key and, unless
    /// `systemIdentity` asks for the identity through the management channel, the client's
    /// certificate and key.
    static QString clientConfiguration(const QString& serverAddress,
                                       const TestCertificates& certificates,
                                       const QString& tlsCryptKey, bool systemIdentity);

private:
    bool fail(const QString& problem);
    bool prepareRoot(const Programs& programs);
    bool writeAccountDatabases();
    bool startHelper();

    TemporaryRoot m_root;
    QTemporaryDir m_folder;
    std::unique_ptr<ChildProcess> m_helper;
    QString m_clientNamespace;
    Programs m_programs;
    uid_t m_accountUserId = 0;
    gid_t m_accountGroupId = 0;
    QString m_problem;
    bool m_ready = false;
};
