#include "helper/openvpn/QFTolvaneAccount.h"

#include "framework/core/QFLog.h"
#include "helper/system/QFHelperUtilities.h"

#include <grp.h>
#include <pwd.h>
#include <shadow.h>
#include <unistd.h>

#include <vector>

namespace {

const QString kSubsystem = QStringLiteral("openvpn");

/// Buffer size for the re-entrant look-ups: the system's hint, or a generous default.
size_t lookupBufferSize(int name) {
    const long hint = sysconf(name);
    return hint > 0 ? static_cast<size_t>(hint) : 16384;
}

} // namespace

QFTolvaneAccount::QFTolvaneAccount() : QFTolvaneAccount(Options()) {}

QFTolvaneAccount::QFTolvaneAccount(Options options) : m_options(std::move(options)) {}

qint64 QFTolvaneAccount::tolvaneUserUID() const {
    const QByteArray name = m_options.accountName.toUtf8();
    std::vector<char> scratch(lookupBufferSize(_SC_GETPW_R_SIZE_MAX));
    passwd entry = {};
    passwd* found = nullptr;
    if (getpwnam_r(name.constData(), &entry, scratch.data(), scratch.size(), &found) != 0 ||
        found == nullptr) {
        return -1;
    }
    return found->pw_uid;
}

qint64 QFTolvaneAccount::tolvaneUserGID() const {
    const QByteArray name = m_options.accountName.toUtf8();
    std::vector<char> scratch(lookupBufferSize(_SC_GETGR_R_SIZE_MAX));
    group entry = {};
    group* found = nullptr;
    if (getgrnam_r(name.constData(), &entry, scratch.data(), scratch.size(), &found) != 0 ||
        found == nullptr) {
        return -1;
    }
    return found->gr_gid;
}

bool QFTolvaneAccount::tolvaneUserExists() const {
    return tolvaneUserUID() >= 0 && tolvaneUserGID() >= 0;
}

bool QFTolvaneAccount::existingAccountIsSound() const {
    const QByteArray name = m_options.accountName.toUtf8();
    std::vector<char> scratch(lookupBufferSize(_SC_GETPW_R_SIZE_MAX));
    passwd user = {};
    passwd* found = nullptr;
    if (getpwnam_r(name.constData(), &user, scratch.data(), scratch.size(), &found) != 0 ||
        found == nullptr) {
        return false;
    }
    // The account exists to keep the OpenVPN program away from root's rights: as root, or in a
    // group of another account (root's among them), it would keep them or share another's.
    const qint64 groupId = tolvaneUserGID();
    if (user.pw_uid == 0) {
        QFLog::error(kSubsystem, QStringLiteral("The %1 account has user id 0; refusing to run "
                                                "OpenVPN as root")
                                     .arg(m_options.accountName));
        return false;
    }
    if (groupId <= 0 || user.pw_gid != static_cast<gid_t>(groupId)) {
        QFLog::error(kSubsystem,
                     QStringLiteral("The %1 account's primary group is %2, not the %1 group (%3)")
                         .arg(m_options.accountName)
                         .arg(user.pw_gid)
                         .arg(groupId));
        return false;
    }
    if (QString::fromUtf8(user.pw_shell) != m_options.falseShell) {
        QFLog::error(kSubsystem, QStringLiteral("The %1 account has a login shell: %2")
                                     .arg(m_options.accountName, QString::fromUtf8(user.pw_shell)));
        return false;
    }
    // A password field other than "x" holds the password itself (no shadow entry is used).
    QByteArray password = user.pw_passwd;
    if (password == "x") {
        std::vector<char> shadowScratch(lookupBufferSize(_SC_GETPW_R_SIZE_MAX));
        spwd shadowEntry = {};
        spwd* shadowFound = nullptr;
        if (getspnam_r(name.constData(), &shadowEntry, shadowScratch.data(), shadowScratch.size(),
                       &shadowFound) != 0 ||
            shadowFound == nullptr) {
            QFLog::error(
                kSubsystem,
                QStringLiteral("The %1 account has no shadow entry").arg(m_options.accountName));
            return false;
        }
        password = shadowFound->sp_pwdp;
    }
    // Locked: "*", or any field that begins with "!" or "*" (no hash can match it).
    if (password.isEmpty() || (!password.startsWith('*') && !password.startsWith('!'))) {
        QFLog::error(
            kSubsystem,
            QStringLiteral("The %1 account's password is not locked").arg(m_options.accountName));
        return false;
    }
    return true;
}

bool QFTolvaneAccount::createTolvaneUser() const {
    if (tolvaneUserUID() < 0) {
        QStringList arguments = {QStringLiteral("--system"),   QStringLiteral("--no-create-home"),
                                 QStringLiteral("--home-dir"), QStringLiteral("/nonexistent"),
                                 QStringLiteral("--shell"),    m_options.falseShell,
                                 QStringLiteral("--password"), QStringLiteral("*"),
                                 QStringLiteral("--comment"),  QStringLiteral("Tolvane Daemon")};
        // An existing group of the name is the account's group; otherwise useradd makes it.
        if (tolvaneUserGID() >= 0) {
            arguments << QStringLiteral("--gid") << m_options.accountName;
        } else {
            arguments << QStringLiteral("--user-group");
        }
        arguments << m_options.accountName;
        QStringList output;
        const int status = QFHelperUtilities::runTask(m_options.useraddProgram, arguments, &output);
        if (status != 0) {
            QFLog::error(kSubsystem, QStringLiteral("useradd %1 failed (%2): %3")
                                         .arg(m_options.accountName)
                                         .arg(status)
                                         .arg(output.join(QLatin1Char(' ')).trimmed()));
            // Another thread or process may have made it meanwhile: the check below decides.
        }
    }
    return tolvaneUserExists() && existingAccountIsSound();
}
