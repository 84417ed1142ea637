/** @brief The unprivileged local account `_tolvane` that owns the OpenVPN connection folders. */
#pragma once

#include <QString>

/// A user and a group of the same name, made by one `useradd` and never removed. Look-ups go
/// through the system's user and group database (NSS), so they see the account however it was
/// made.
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
    };

    QFTolvaneAccount();
    explicit QFTolvaneAccount(Options options);

    /// True when both the user and the group of the account's name are known.
    bool tolvaneUserExists() const;
    /// True when the account exists afterwards and is sound: not user id 0, its primary group
    /// the group of its name (not group 0), its shell the false shell and its password locked
    /// (no password hash in the shadow entry). A missing account is made
    /// by one `useradd` (a system account with its own group, or the existing group of that
    /// name, no home folder made), so a failure leaves nothing half-made behind; an existing
    /// account that is not sound is a failure and is left as it is.
    bool createTolvaneUser() const;
    /// The user's identifier, -1 when there is no such user.
    qint64 tolvaneUserUID() const;
    /// The group's identifier, -1 when there is no such group.
    qint64 tolvaneUserGID() const;

private:
    /// The account's shell and password are those of a login-less service account.
    bool existingAccountIsSound() const;

    const Options m_options;
};
