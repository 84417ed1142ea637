#include "helper/openvpn/QFTolvaneAccount.h"

#include "framework/core/QFLog.h"
#include "framework/core/QFPaths.h"
#include "framework/platform/files/QFRootOwnedFile.h"
#include "helper/system/QFHelperUtilities.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <grp.h>
#include <pwd.h>
#include <shadow.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

namespace {

const QString kSubsystem = QStringLiteral("openvpn");
/// Far above what the record of a few accounts holds.
constexpr qint64 kMaxMadeRecordSize = 65536;

/// Buffer size for the re-entrant look-ups: the system's hint, or a generous default.
size_t lookupBufferSize(int name) {
    const long hint = sysconf(name);
    return hint > 0 ? static_cast<size_t>(hint) : 16384;
}

/// A database entry longer than this is taken for a broken database.
constexpr size_t kLargestEntry = size_t{1} << 20;

/// The databases' walking position is one per process: walks take turns.
std::mutex& walkLock() {
    static std::mutex lock;
    return lock;
}

/// Calls `visit` with every entry of a database (`next` is getpwent_r or getgrent_r); false when
/// the walk broke off before its end, so that nothing unseen is taken for absent.
template <typename Entry, typename Next, typename Visit>
bool walkDatabase(void (*rewind)(), void (*close)(), Next next, int sizeName, Visit visit) {
    std::scoped_lock lock(walkLock());
    std::vector<char> scratch(lookupBufferSize(sizeName));
    rewind();
    bool complete = false;
    for (;;) {
        Entry entry = {};
        Entry* found = nullptr;
        const int error = next(&entry, scratch.data(), scratch.size(), &found);
        if (error == ERANGE && scratch.size() < kLargestEntry) {
            scratch.resize(scratch.size() * 2); // the same entry comes again
            continue;
        }
        if (error == ENOENT || (error == 0 && found == nullptr)) {
            complete = true;
            break;
        }
        if (error != 0) {
            break;
        }
        visit(*found);
    }
    close();
    return complete;
}

template <typename Visit> bool walkUsers(Visit visit) {
    return walkDatabase<passwd>(&::setpwent, &::endpwent, &::getpwent_r, _SC_GETPW_R_SIZE_MAX,
                                visit);
}

template <typename Visit> bool walkGroups(Visit visit) {
    return walkDatabase<group>(&::setgrent, &::endgrent, &::getgrent_r, _SC_GETGR_R_SIZE_MAX,
                               visit);
}

/// The value of `key` in a login.defs text ("KEY value" lines, "#" comments); -1 when unset.
qint64 definition(const QByteArray& text, const QByteArray& key) {
    qint64 value = -1;
    for (const QByteArray& line : text.split('\n')) {
        const QList<QByteArray> words = line.simplified().split(' ');
        bool number = false;
        if (words.size() >= 2 && words.at(0) == key) {
            const qint64 parsed = words.at(1).toLongLong(&number);
            value = number ? parsed : value;
        }
    }
    return value;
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

qint64 QFTolvaneAccount::systemRangeTop(IdKind kind) const {
    QFile file(m_options.loginDefinitions);
    const QByteArray text = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    const bool user = kind == IdKind::User;
    // As useradd reads them: the top of the system range, else one below the first person's id.
    const qint64 top = definition(text, user ? "SYS_UID_MAX" : "SYS_GID_MAX");
    if (top > 0) {
        return top;
    }
    const qint64 first = definition(text, user ? "UID_MIN" : "GID_MIN");
    return first > 1 ? first - 1 : 999;
}

bool QFTolvaneAccount::groupIsOwn(gid_t groupId) const {
    const QByteArray name = m_options.accountName.toUtf8();
    const auto refuse = [this](const QString& why) {
        QFLog::error(kSubsystem, QStringLiteral("The %1 group %2; refusing to run OpenVPN in it")
                                     .arg(m_options.accountName, why));
        return false;
    };
    if (groupId == 0 || groupId > systemRangeTop(IdKind::Group)) {
        return refuse(QStringLiteral("has the id %1, outside the system range").arg(groupId));
    }
    QString other;
    const bool groupsRead = walkGroups([&](const group& entry) {
        const bool ours = name == entry.gr_name;
        if (entry.gr_gid == groupId && !ours) {
            other = QStringLiteral("shares its id %1 with the group %2")
                        .arg(groupId)
                        .arg(QString::fromUtf8(entry.gr_name));
        }
        for (char** member = ours ? entry.gr_mem : nullptr; member && *member; ++member) {
            if (name != *member) {
                other = QStringLiteral("has the member %1").arg(QString::fromUtf8(*member));
            }
        }
    });
    const bool usersRead = walkUsers([&](const passwd& entry) {
        if (entry.pw_gid == groupId && name != entry.pw_name) {
            other =
                QStringLiteral("is the primary group of %1").arg(QString::fromUtf8(entry.pw_name));
        }
    });
    if (!groupsRead || !usersRead) {
        return refuse(QStringLiteral("could not be checked: the user or group database could "
                                     "not be read to its end"));
    }
    return other.isEmpty() || refuse(other);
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
    // Sharing an identifier with another account would run the program as that account, with
    // its files; outside the system range the identifier may yet be handed to a person.
    if (user.pw_uid > systemRangeTop(IdKind::User)) {
        QFLog::error(kSubsystem,
                     QStringLiteral("The %1 account has the user id %2, outside the system range")
                         .arg(m_options.accountName)
                         .arg(user.pw_uid));
        return false;
    }
    const uid_t userId = user.pw_uid;
    QString sharer;
    if (!walkUsers([&](const passwd& entry) {
            if (entry.pw_uid == userId && name != entry.pw_name) {
                sharer = QString::fromUtf8(entry.pw_name);
            }
        })) {
        QFLog::error(kSubsystem, QStringLiteral("The user database could not be read to its end"));
        return false;
    }
    if (!sharer.isEmpty()) {
        QFLog::error(kSubsystem, QStringLiteral("The %1 account shares its user id %2 with %3; "
                                                "refusing to run OpenVPN as %3")
                                     .arg(m_options.accountName)
                                     .arg(userId)
                                     .arg(sharer));
        return false;
    }
    if (!groupIsOwn(user.pw_gid)) {
        return false;
    }
    // The account made here has the false shell; one made by hand or by adduser on Debian has
    // nologin's. Either refuses a login; any other program (an empty field is the system shell)
    // may not.
    const QString shell = QString::fromUtf8(user.pw_shell);
    static const QStringList kLoginlessShells{
        QStringLiteral("/usr/bin/false"), QStringLiteral("/bin/false"),
        QStringLiteral("/usr/sbin/nologin"), QStringLiteral("/sbin/nologin")};
    if (shell != m_options.falseShell && !kLoginlessShells.contains(shell)) {
        QFLog::error(kSubsystem, QStringLiteral("The %1 account has a login shell: %2")
                                     .arg(m_options.accountName, shell));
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

void QFTolvaneAccount::recordMade(const QStringList& lines) const {
    const QString path =
        m_options.madeRecord.isEmpty()
            ? QFPaths::path(QFPaths::Key::HelperStateFolder) + QStringLiteral("/accounts-made")
            : m_options.madeRecord;
    // The purge deletes what the record names: it is taken and written only as a file of the
    // helper's own, never through whatever else stands at its name.
    QDir().mkpath(QFileInfo(path).absolutePath());
    const QFResult<QFRootOwnedFile::Found> found =
        QFRootOwnedFile::read(path, kMaxMadeRecordSize, kSubsystem);
    QFStatus written = found ? QFStatus() : QFStatus(found.error());
    if (written.ok()) {
        const QByteArray text = found.value().content.value_or(QByteArray()) +
                                (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8();
        written = QFRootOwnedFile::write(path, text, 0600);
    }
    if (written.failed()) {
        QFLog::error(kSubsystem,
                     QStringLiteral("%1 was made but could not be written down in %2 "
                                    "(%3): the package's purge will leave it")
                         .arg(lines.join(QStringLiteral(", ")), path, written.error().message));
    }
}

bool QFTolvaneAccount::createTolvaneUser() const {
    if (tolvaneUserUID() < 0) {
        // A group the account could not call its own gets no user: nothing is made for it.
        if (const qint64 existingGroup = tolvaneUserGID();
            existingGroup >= 0 && !groupIsOwn(static_cast<gid_t>(existingGroup))) {
            return false;
        }
        QStringList arguments = {QStringLiteral("--system"),   QStringLiteral("--no-create-home"),
                                 QStringLiteral("--home-dir"), QStringLiteral("/nonexistent"),
                                 QStringLiteral("--shell"),    m_options.falseShell,
                                 QStringLiteral("--password"), QStringLiteral("*"),
                                 QStringLiteral("--comment"),  QStringLiteral("Tolvane Daemon")};
        // An existing group of the name is the account's group; otherwise useradd makes it.
        const bool groupExisted = tolvaneUserGID() >= 0;
        if (groupExisted) {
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
        } else {
            QStringList made{QStringLiteral("user ") + m_options.accountName};
            if (!groupExisted) {
                made.append(QStringLiteral("group ") + m_options.accountName);
            }
            recordMade(made);
        }
    }
    return tolvaneUserExists() && existingAccountIsSound();
}
