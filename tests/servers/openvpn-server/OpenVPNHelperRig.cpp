/** @brief The helper as a separate process in a client namespace, ready to run Debian's openvpn. */
#include "tests/servers/openvpn-server/OpenVPNHelperRig.h"

#include "tests/servers/ostrelle/support/TestCertificates.h"
#include "tests/servers/ostrelle/support/TestNamespacePair.h"
#include "tests/support/Eventually.h"
#include "tests/support/system/accounts/FreeSystemId.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <pwd.h>
#include <sys/stat.h>

#include <csignal>

namespace {

/// The account the helper finds: a system user and group with the false shell and a locked
/// password, as its own `useradd` would make them (ID stands for their identifier).
constexpr const char* kAccountUser =
    "_tolvane:x:ID:ID:Tolvane Daemon:/nonexistent:/usr/bin/false\n";
constexpr const char* kAccountGroup = "_tolvane:x:ID:\n";
constexpr const char* kAccountShadow = "_tolvane:!:20000::::::\n";

QString readText(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

} // namespace

OpenVPNHelperRig::OpenVPNHelperRig(const QString& clientNamespace, const Programs& programs)
    : m_clientNamespace(clientNamespace), m_programs(programs) {
    if (!prepareRoot(programs) || !writeAccountDatabases()) {
        return;
    }
    m_ready = startHelper();
}

bool OpenVPNHelperRig::startHelper() {
    // The socket of a helper that was killed stays behind; the new one binds it afresh.
    QFile::remove(socketPath());
    const QString script = QStringLiteral(
        "mount --bind \"$1\" /etc/passwd && mount --bind \"$2\" /etc/group && "
        "mount --bind \"$3\" /etc/shadow && shift 3 && exec env TMPDIR=\"$1\" /usr/sbin/ip "
        "netns exec \"$2\" \"$3\" --socket \"$4\" --idle-timeout 600 --client-group \"$(id -g)\"");
    m_helper = std::make_unique<ChildProcess>(
        QStringLiteral("/usr/bin/unshare"),
        QStringList{QStringLiteral("--mount"), QStringLiteral("--propagation"),
                    QStringLiteral("private"), QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                    script, QStringLiteral("sh"), m_folder.filePath(QStringLiteral("passwd")),
                    m_folder.filePath(QStringLiteral("group")),
                    m_folder.filePath(QStringLiteral("shadow")), temporaryFolder(),
                    m_clientNamespace, m_programs.helper, socketPath()});
    if (!eventually([&] { return QFileInfo::exists(socketPath()) || !m_helper->isRunning(); },
                    std::chrono::seconds(10)) ||
        !QFileInfo::exists(socketPath())) {
        return fail(QStringLiteral("the helper did not start serving its socket"));
    }
    return true;
}

void OpenVPNHelperRig::killHelper() {
    if (m_helper && m_helper->isRunning()) {
        m_helper->signal(SIGKILL);
        (void)m_helper->waitForExit(std::chrono::seconds(10));
    }
}

bool OpenVPNHelperRig::restartHelper() {
    killHelper();
    m_ready = startHelper();
    return m_ready;
}

OpenVPNHelperRig::~OpenVPNHelperRig() {
    if (m_helper && m_helper->isRunning()) {
        m_helper->signal(SIGKILL);
    }
}

bool OpenVPNHelperRig::fail(const QString& problem) {
    m_problem = problem;
    return false;
}

bool OpenVPNHelperRig::prepareRoot(const Programs& programs) {
    if (!m_folder.isValid() || !QDir().mkpath(temporaryFolder())) {
        return fail(QStringLiteral("no temporary folder"));
    }
    // The program, run as the unprivileged account, takes its connection folder for its own
    // temporary folder and checks that it can reach it.
    for (const QString& folder : {m_folder.path(), temporaryFolder()}) {
        ::chmod(QFile::encodeName(folder).constData(), 0755);
    }
    if (!m_root.installDevelopmentAnchor()) {
        return fail(QStringLiteral("the development anchor could not be installed"));
    }
    const QString helperFiles = programFolder();
    QDir().mkpath(helperFiles);
    // The helper runs the programs as the unprivileged account, which must reach them.
    for (QString path = helperFiles; path != QFileInfo(m_root.path()).path();
         path = QFileInfo(path).path()) {
        ::chmod(QFile::encodeName(path).constData(), 0755);
    }
    if (!m_root.installHelperFiles()) {
        return fail(QStringLiteral("the helper files could not be written"));
    }
    // The script installs into PATHMOOR_ROOT, which the root object has set for this process.
    // Signing takes a while on a busy machine: the script gets a minute.
    ChildProcess install(programs.installScript, {programs.buildFolder});
    if (install.waitForExit(std::chrono::seconds(60)).value_or(-1) != 0) {
        return fail(QStringLiteral("scripts/install-openvpn failed"));
    }
    QDir().mkpath(QFileInfo(resolverFile()).path());
    QFile resolver(resolverFile());
    if (!resolver.open(QIODevice::WriteOnly) ||
        resolver.write("nameserver 198.18.7.53\nsearch host.test\n") < 0) {
        return fail(QStringLiteral("the resolver file could not be written"));
    }
    return true;
}

bool OpenVPNHelperRig::writeAccountDatabases() {
    // The host may hold the account already; then its own entries answer first.
    const passwd* hostAccount = ::getpwnam("_tolvane");
    const bool hostHasAccount = hostAccount != nullptr;
    if (hostHasAccount) {
        m_accountUserId = hostAccount->pw_uid;
        m_accountGroupId = hostAccount->pw_gid;
    } else {
        m_accountUserId = freeSystemId();
        m_accountGroupId = m_accountUserId;
    }
    const struct {
        const char* name;
        const char* entry;
    } databases[] = {
        {"passwd", kAccountUser}, {"group", kAccountGroup}, {"shadow", kAccountShadow}};
    for (const auto& database : databases) {
        QString text = readText(QStringLiteral("/etc/") + QLatin1String(database.name));
        if (!text.isEmpty() && !text.endsWith(QLatin1Char('\n'))) {
            text += QLatin1Char('\n');
        }
        if (!hostHasAccount) {
            text += QString::fromLatin1(database.entry)
                        .replace(QStringLiteral("ID"), QString::number(m_accountUserId));
        }
        QFile file(m_folder.filePath(QLatin1String(database.name)));
        if (!file.open(QIODevice::WriteOnly) || file.write(text.toUtf8()) < 0) {
            return fail(QStringLiteral("the account databases could not be written"));
        }
    }
    return true;
}

QString OpenVPNHelperRig::clientConfiguration(const QString& serverAddress,
                                              const TestCertificates& certificates,
                                              const QString& tlsCryptKey, bool systemIdentity) {
    const auto block = [](const QString& name, const QString& text) {
        return QStringLiteral("<%1>\n%2\n</%1>\n").arg(name, text.trimmed());
    };
    QString text = QStringLiteral("client\ndev tun\nremote %1 1194 udp\nnobind\nauth-user-pass\n"
                                  "pull\nremote-cert-tls server\nverb 3\n")
                       .arg(serverAddress);
    text += block(QStringLiteral("ca"), readText(certificates.caCertificate()));
    if (systemIdentity) {
        text += QStringLiteral("#tolvane system-identity pathmoor-test-client\n");
    } else {
        text += block(QStringLiteral("cert"), readText(certificates.clientCertificate()));
        text += block(QStringLiteral("key"), readText(certificates.clientKey()));
    }
    text += block(QStringLiteral("tls-crypt"), tlsCryptKey);
    return text;
}
