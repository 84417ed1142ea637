/** @brief The unprivileged local account `_tolvane` that owns the OpenVPN connection folders. */
#pragma once

#include <QString>

#include <sys/types.h>

/// A user and a group of the same name, made by one `useradd` and never removed by the helper.
/// Look-ups go through the system's user and group database (NSS), so they see the account
/// however it was made. What `useradd` made is written down ("user <name>", "group <name>", a
/// line each, in `madeRecord`): the package's purge removes those, and only those, so an account
/// or group that was there before stays.
///
/// Thread contract: every operation may run on any thread; `createTolvaneUser` blocks its thread
/// while `useradd` runs. Two threads creating at once may race: the second `useradd` then fails
/// and the check of the existing account decides.
class QFTolvaneAccount {
public:
    struct Options {
        QString accountName = QStringLiteral("_tolvane");
        QString useraddProgram = QStringLiteral("/usr/sbin/useradd");
        QString falseShell = QStringLiteral("/usr/bin/false");
        /// Where the system range of identifiers is set (SYS_UID_MAX, UID_MIN and the group
        /// counterparts); read beside the user database, which NSS reads from /etc too.
        QString loginDefinitions = QStringLiteral("/etc/login.defs");
        /// Where what was made is written down; empty: "accounts-made" in the helper's state
        /// folder.
        QString madeRecord;
    };

    QFTolvaneAccount();
    explicit QFTolvaneAccount(Options options);

    /// True when both the user and the group of the account's name are known.
    bool tolvaneUserExists() const;
    /// True when the account exists afterwards and is sound: its user and group identifiers its
    /// own (no other account has the user id, no other group the group id, no other account
    /// that group as its primary group or as a member) and in the system range (1 up to
    /// SYS_UID_MAX, or below UID_MIN; the same for groups), its primary group the group of its
    /// name, its shell the false shell or nologin and its password locked (no password hash in the
    /// shadow entry). A missing account is made by one `useradd` (a system account with its own
    /// group, or the existing group of that name when that group is sound, no home folder made), so
    /// a failure leaves nothing half-made behind; an existing account that is not sound is a
    /// failure and is left as it is.
    bool createTolvaneUser() const;
    /// The user's identifier, -1 when there is no such user.
    qint64 tolvaneUserUID() const;
    /// The group's identifier, -1 when there is no such group.
    qint64 tolvaneUserGID() const;

private:
    enum class IdKind { User, Group };

    /// The account's identifiers are its own, its shell and password those of a login-less
    /// service account.
    bool existingAccountIsSound() const;
    /// The group of the account's name may be the account's: its identifier in the system range
    /// and no other group's, and no other account in it.
    bool groupIsOwn(gid_t groupId) const;
    /// The highest identifier of the system range.
    qint64 systemRangeTop(IdKind kind) const;
    /// Appends `lines` to the record of what was made; a failure is logged.
    void recordMade(const QStringList& lines) const;

    const Options m_options;
};
