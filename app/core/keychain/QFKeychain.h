/** @brief The application's credential store: how each credential is named in the keychain. */
#pragma once

#include "framework/core/QFError.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

class QFIdentity;

/// A user name with its password, read as a pair.
struct QFKeychainCredentials {
    QString username;
    QString password;
};

/// One client identity of the keychain: its label and its persistent reference.
struct QFKeychainIdentityEntry {
    QString label;
    QByteArray id;
};

/// Class operations over the user's Secret Service (the Linux keychain).
///
/// A connection's credentials are generic items with the service "Tolvane/<name>/<first four
/// characters of the protocol word>" and the account "username", "password" or "password:<type>";
/// the secret is the UTF-8 bytes of the value, read back whole. Every item is also keyed by the
/// connection's identifier (its folder number; "" for the update feed), so two connections that
/// share a display name never read or delete each other's credentials.
///
/// Proxy credentials are internet items (server, account = user name, empty path, port, protocol
/// "htpx" or "sox ", the default authentication type); storing the same proxy user again updates
/// the password.
///
/// Client identities are items holding the PEM of the private key and certificate chain, keyed by
/// a UUID attribute: the UUID's text is the identity's persistent reference.
///
/// Thread contract: any thread; every operation runs under one class-wide lock, so a reader never
/// sees half of a pair being written. Failures are logged (never the secrets) and give the empty
/// results described.
class QFKeychain {
public:
    static void setUsernameAndPassword(const QString& username, const QString& password,
                                       const QString& protocol, const QString& connection,
                                       const QString& connectionIdentifier);
    /// Both items, or none when either is missing.
    static std::optional<QFKeychainCredentials>
    usernamePasswordWithProtocol(const QString& protocol, const QString& connection,
                                 const QString& connectionIdentifier);
    /// `usernamePasswordWithProtocol`, or an error when the keychain could not be read (locked:
    /// code `QFSecretService::kLockedCode`; or its service unreachable), since then nobody can
    /// tell whether a pair is stored.
    static QFResult<std::optional<QFKeychainCredentials>>
    lookUpUsernamePassword(const QString& protocol, const QString& connection,
                           const QString& connectionIdentifier);
    static void deleteUsernamePasswordWithProtocol(const QString& protocol,
                                                   const QString& connection,
                                                   const QString& connectionIdentifier);

    static void setPasswordWithType(const QString& password, const QString& type,
                                    const QString& protocol, const QString& connection,
                                    const QString& connectionIdentifier);
    /// Null when there is none.
    static QString passwordWithType(const QString& type, const QString& protocol,
                                    const QString& connection, const QString& connectionIdentifier);
    static void deletePasswordWithType(const QString& type, const QString& protocol,
                                       const QString& connection,
                                       const QString& connectionIdentifier);

    static std::optional<QFKeychainCredentials> usernamePasswordForHTTPProxy(const QString& server,
                                                                             int port);
    static std::optional<QFKeychainCredentials> usernamePasswordForSOCKSProxy(const QString& server,
                                                                              int port);
    /// Nothing is stored when the user name, server or password is empty.
    static void setUsernamePasswordForHTTPProxy(const QString& username, const QString& password,
                                                const QString& server, int port);
    static void setUsernamePasswordForSOCKSProxy(const QString& username, const QString& password,
                                                 const QString& server, int port);

    /// Every identity in the store's order; none when the search fails or finds nothing.
    static std::optional<QList<QFKeychainIdentityEntry>> identities();
    /// The identity with that persistent reference (byte-for-byte), or null when the keychain has
    /// none. An error when the keychain could not be read (locked, or its service unreachable):
    /// then nobody can tell whether the identity is still there.
    static QFResult<std::shared_ptr<QFIdentity>> lookUpIdentity(const QByteArray& reference);
    /// `lookUpIdentity` for callers that only show what there is: null in both cases.
    static std::shared_ptr<QFIdentity> identityWithReference(const QByteArray& reference);
    /// Stores the identity under a new UUID and `label`; its persistent reference, or empty data
    /// on failure.
    static QByteArray addIdentity(const QFIdentity& identity, const QString& label);
    static bool deleteIdentity(const QByteArray& reference);

    /// "Tolvane/<connection>/<first four characters of protocol>".
    static QString serviceName(const QString& protocol, const QString& connection);
};
