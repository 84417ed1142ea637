/** @brief QFKeychain over the Secret Service. */
#include "app/core/keychain/QFKeychain.h"

#include "app/core/keychain/QFSecretService.h"
#include "framework/core/QFLog.h"
#include "framework/net/QFIdentity.h"

#include <QUuid>

#include <mutex>

namespace {

using Kind = QFSecretService::Kind;

// The mutex is not recursive, so each path may take it only once. The generic helpers below do not
// lock and count on their caller holding it; findProxy and storeProxy lock for themselves, so
// their callers must not.
std::mutex& keychainLock() {
    static std::mutex lock; // the class-wide lock: every QFKeychain operation
    return lock;
}

// These values are written into the stored items' attributes and are part of what a lookup
// matches. Changing one would leave existing items unfound. The space at the end of "sox " belongs
// to the value.
const QString kUsernameAccount = QStringLiteral("username");
const QString kPasswordAccount = QStringLiteral("password");
const QString kHTTPProxyProtocol = QStringLiteral("htpx");
const QString kSOCKSProxyProtocol = QStringLiteral("sox ");
const QString kDefaultAuthentication = QStringLiteral("dflt");

void logFailure(const char* operation, const QString& message) {
    QFLog::error(QStringLiteral("keychain"),
                 QStringLiteral("Error (%1) - %2").arg(QString::fromLatin1(operation), message));
}

// Lookup, store and removal all build their key here, so an item is found again only with the same
// service, account and connection identifier.
QFSecretService::Attributes genericAttributes(const QString& service, const QString& account,
                                              const QString& connectionIdentifier) {
    return {{QStringLiteral("service"), service},
            {QStringLiteral("account"), account},
            {QStringLiteral("connection"), connectionIdentifier}};
}

/// The item's secret, none when there is none, or the error that kept it from being read.
QFResult<std::optional<QString>> lookUpGeneric(const QString& service, const QString& account,
                                               const QString& connectionIdentifier) {
    // An empty account means "no item" and is answered without asking the Secret Service.
    if (account.isEmpty()) {
        return std::optional<QString>();
    }
    QFError error;
    const auto secret = QFSecretService::lookUp(
        Kind::generic, genericAttributes(service, account, connectionIdentifier), &error);
    // The lookup returns nothing both for a missing item and for a failure. Only the message in
    // error tells them apart: empty means there is no such item, anything else is logged and
    // returned as an error.
    if (!secret) {
        if (!error.message.isEmpty()) {
            logFailure("genericKeychainItemForService", error.message);
            return error;
        }
        return std::optional<QString>();
    }
    return std::optional<QString>(QString::fromUtf8(*secret));
}

// For callers that need no reason: a missing item and a failed lookup both give nothing, the
// failure having been logged already. The caller holds the lock.
std::optional<QString> findGeneric(const QString& service, const QString& account,
                                   const QString& connectionIdentifier) {
    auto found = lookUpGeneric(service, account, connectionIdentifier);
    return found.ok() ? std::move(found).value() : std::nullopt;
}

void storeGeneric(const QString& service, const QString& account, const QString& secret,
                  const QString& connectionIdentifier) {
    // An empty service or account is skipped silently. An empty secret is stored all the same,
    // unlike in storeProxy, which refuses an empty password.
    if (service.isEmpty() || account.isEmpty()) {
        return;
    }
    const QFStatus stored = QFSecretService::store(
        Kind::generic, genericAttributes(service, account, connectionIdentifier), service,
        secret.toUtf8());
    if (stored.failed()) {
        logFailure("setKeychainPassword", stored.error().message);
    }
}

// Callers are not told about a failure; it shows in the log only.
void removeGeneric(const QString& service, const QString& account,
                   const QString& connectionIdentifier) {
    const auto removed = QFSecretService::remove(
        Kind::generic, genericAttributes(service, account, connectionIdentifier));
    if (!removed) {
        logFailure("removeKeychainItem", removed.error().message);
    }
}

// The account is left out on purpose of the search: findProxy does not know the user yet and reads
// the name from the item it finds, while storeProxy adds the account itself. The port is kept as
// decimal text, so 3128 becomes "3128".
QFSecretService::Attributes proxyAttributes(const QString& server, int port,
                                            const QString& protocol) {
    return {{QStringLiteral("server"), server},
            {QStringLiteral("path"), QStringLiteral("")},
            {QStringLiteral("port"), QString::number(port)},
            {QStringLiteral("protocol"), protocol},
            {QStringLiteral("authenticationType"), kDefaultAuthentication}};
}

std::optional<QFKeychainCredentials> findProxy(const QString& server, int port,
                                               const QString& protocol) {
    if (server.isEmpty()) {
        return std::nullopt;
    }
    std::scoped_lock lock(keychainLock());
    const auto found =
        QFSecretService::search(Kind::internet, proxyAttributes(server, port, protocol));
    if (!found) {
        logFailure("internetKeychainItemForServer", found.error().message);
        return std::nullopt;
    }
    if (found.value().isEmpty()) {
        return std::nullopt;
    }
    // The search names no user, so several items can match when more than one user was stored for
    // this proxy; the first one returned is used.
    const QFSecretService::Item& item = found.value().first();
    return QFKeychainCredentials{item.attributes.value(QStringLiteral("account")),
                                 QString::fromUtf8(item.secret)};
}

void storeProxy(const QString& username, const QString& password, const QString& server, int port,
                const QString& protocol) {
    // User, server and password must all be present; otherwise nothing is stored and nothing is
    // logged.
    if (username.isEmpty() || server.isEmpty() || password.isEmpty()) {
        return;
    }
    QFSecretService::Attributes attributes = proxyAttributes(server, port, protocol);
    attributes.insert(QStringLiteral("account"), username);
    std::scoped_lock lock(keychainLock());
    // Same server, port, protocol and user: the store replaces the item's password.
    const QFStatus stored =
        QFSecretService::store(Kind::internet, attributes,
                               QStringLiteral("%1:%2").arg(server).arg(port), password.toUtf8());
    if (stored.failed()) {
        logFailure("addInternetKeychainItemForServer", stored.error().message);
    }
}

} // namespace

// Protocol "IKEv2" and connection "Office" give "Tolvane/Office/IKEv": only the first four
// characters of the protocol count, and protocols that share them share the name. All three parts
// are filled in by one arg call, so a connection name that contains "%1" is kept as it is. Stored
// items are found by this name, so its form must stay stable.
QString QFKeychain::serviceName(const QString& protocol, const QString& connection) {
    return QStringLiteral("%1/%2/%3").arg(QStringLiteral("Tolvane"), connection, protocol.left(4));
}

void QFKeychain::setUsernameAndPassword(const QString& username, const QString& password,
                                        const QString& protocol, const QString& connection,
                                        const QString& connectionIdentifier) {
    const QString service = serviceName(protocol, connection);
    // One lock spans both stores, so no other thread using this class sees a new user name beside
    // an old password. The two items are stored independently, and a failure of either is only
    // logged.
    std::scoped_lock lock(keychainLock());
    storeGeneric(service, kUsernameAccount, username, connectionIdentifier);
    storeGeneric(service, kPasswordAccount, password, connectionIdentifier);
}

std::optional<QFKeychainCredentials>
QFKeychain::usernamePasswordWithProtocol(const QString& protocol, const QString& connection,
                                         const QString& connectionIdentifier) {
    // Takes no lock here because lookUpUsernamePassword takes it. An error becomes the same empty
    // result as missing credentials.
    auto found = lookUpUsernamePassword(protocol, connection, connectionIdentifier);
    return found.ok() ? std::move(found).value() : std::nullopt;
}

// Keeps three outcomes apart: both values, no credentials, or an error that kept the store from
// being read. A caller that must not mistake an unreadable store for missing credentials needs
// this form.
QFResult<std::optional<QFKeychainCredentials>>
QFKeychain::lookUpUsernamePassword(const QString& protocol, const QString& connection,
                                   const QString& connectionIdentifier) {
    const QString service = serviceName(protocol, connection);
    std::scoped_lock lock(keychainLock());
    const auto username = lookUpGeneric(service, kUsernameAccount, connectionIdentifier);
    if (!username) {
        return username.error();
    }
    const auto password = lookUpGeneric(service, kPasswordAccount, connectionIdentifier);
    if (!password) {
        return password.error();
    }
    // Half a pair counts as none: a user name without a password, or the reverse, gives an empty
    // result and no error.
    if (!username.value() || !password.value()) {
        return std::optional<QFKeychainCredentials>();
    }
    return std::optional<QFKeychainCredentials>(
        QFKeychainCredentials{*username.value(), *password.value()});
}

// The password's removal is tried even when the user name's removal failed.
void QFKeychain::deleteUsernamePasswordWithProtocol(const QString& protocol,
                                                    const QString& connection,
                                                    const QString& connectionIdentifier) {
    const QString service = serviceName(protocol, connection);
    std::scoped_lock lock(keychainLock());
    removeGeneric(service, kUsernameAccount, connectionIdentifier);
    removeGeneric(service, kPasswordAccount, connectionIdentifier);
}

void QFKeychain::setPasswordWithType(const QString& password, const QString& type,
                                     const QString& protocol, const QString& connection,
                                     const QString& connectionIdentifier) {
    std::scoped_lock lock(keychainLock());
    // The type becomes part of the account: type "otp" is stored under "password:otp". The colon
    // keeps typed passwords apart from the plain "password" account of the same service, even when
    // the type is empty.
    storeGeneric(serviceName(protocol, connection), QStringLiteral("password:%1").arg(type),
                 password, connectionIdentifier);
}

QString QFKeychain::passwordWithType(const QString& type, const QString& protocol,
                                     const QString& connection,
                                     const QString& connectionIdentifier) {
    // A null string stands for both a missing password and a failed lookup; only the log tells
    // which it was.
    std::scoped_lock lock(keychainLock());
    return findGeneric(serviceName(protocol, connection), QStringLiteral("password:%1").arg(type),
                       connectionIdentifier)
        .value_or(QString());
}

void QFKeychain::deletePasswordWithType(const QString& type, const QString& protocol,
                                        const QString& connection,
                                        const QString& connectionIdentifier) {
    std::scoped_lock lock(keychainLock());
    // The account must be built exactly as in setPasswordWithType, or the item would not be
    // matched.
    removeGeneric(serviceName(protocol, connection), QStringLiteral("password:%1").arg(type),
                  connectionIdentifier);
}

// HTTP and SOCKS credentials for the same server and port are separate items, since the protocol
// is one of the attributes searched for.
std::optional<QFKeychainCredentials> QFKeychain::usernamePasswordForHTTPProxy(const QString& server,
                                                                              int port) {
    return findProxy(server, port, kHTTPProxyProtocol);
}

std::optional<QFKeychainCredentials>
QFKeychain::usernamePasswordForSOCKSProxy(const QString& server, int port) {
    return findProxy(server, port, kSOCKSProxyProtocol);
}

void QFKeychain::setUsernamePasswordForHTTPProxy(const QString& username, const QString& password,
                                                 const QString& server, int port) {
    storeProxy(username, password, server, port, kHTTPProxyProtocol);
}

void QFKeychain::setUsernamePasswordForSOCKSProxy(const QString& username, const QString& password,
                                                  const QString& server, int port) {
    storeProxy(username, password, server, port, kSOCKSProxyProtocol);
}

std::optional<QList<QFKeychainIdentityEntry>> QFKeychain::identities() {
    std::scoped_lock lock(keychainLock());
    // The empty attribute set puts no condition on the search beyond the identity kind.
    const auto found = QFSecretService::search(Kind::identity, {});
    if (!found) {
        logFailure("getKeychainIdentities", found.error().message);
        return std::nullopt;
    }
    QList<QFKeychainIdentityEntry> entries;
    for (const QFSecretService::Item& item : found.value()) {
        // Only the label and the uuid go into the list, not the secret. The uuid bytes are the
        // reference that lookUpIdentity and deleteIdentity take.
        entries.append({item.label, item.attributes.value(QStringLiteral("uuid")).toUtf8()});
    }
    // An empty list is reported as nothing, just like a failed search, so a caller that gets a
    // list can count on at least one entry.
    if (entries.isEmpty()) {
        return std::nullopt;
    }
    return entries;
}

QFResult<std::shared_ptr<QFIdentity>> QFKeychain::lookUpIdentity(const QByteArray& reference) {
    // An empty reference means that no identity was chosen: the result is a success holding a null
    // pointer, not an error.
    if (reference.isEmpty()) {
        return std::shared_ptr<QFIdentity>();
    }
    std::scoped_lock lock(keychainLock());
    QFError error;
    const auto secret = QFSecretService::lookUp(
        Kind::identity, {{QStringLiteral("uuid"), QString::fromUtf8(reference)}}, &error);
    // Read as in lookUpGeneric: without a message the item does not exist and the result is a null
    // pointer, with one the error is logged and passed on.
    if (!secret) {
        if (!error.message.isEmpty()) {
            logFailure("getKeychainIdentityWithName", error.message);
            return error;
        }
        return std::shared_ptr<QFIdentity>();
    }
    auto identity = QFIdentity::identityWithPEMData(*secret);
    if (identity) {
        // Made from the store's copy: dropping it never removes the item.
        identity->setAutoRemoveFromKeychain(false);
    }
    // The identity can be null here as well, when none could be made from the stored data, so
    // callers must test the pointer even in a successful result.
    return identity;
}

// Null covers an empty reference, a missing item and a failed lookup alike; lookUpIdentity keeps
// the failure apart.
std::shared_ptr<QFIdentity> QFKeychain::identityWithReference(const QByteArray& reference) {
    auto found = lookUpIdentity(reference);
    return found.ok() ? std::move(found).value() : nullptr;
}

QByteArray QFKeychain::addIdentity(const QFIdentity& identity, const QString& label) {
    // Every call draws a new uuid, so adding the same identity twice makes two items, each with
    // its own reference.
    const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    QByteArray pem = identity.identityAsPEM().toUtf8();
    std::scoped_lock lock(keychainLock());
    const QFStatus stored =
        QFSecretService::store(Kind::identity, {{QStringLiteral("uuid"), uuid}}, label, pem);
    // Overwrites these key bytes before the result is looked at, so that the failure path clears
    // them too.
    pem.fill('\0');
    if (stored.failed()) {
        logFailure("addIdentity", stored.error().message);
        // An empty reference reports the failure. It can be passed on without harm to the lookups,
        // which treat it as no identity.
        return {};
    }
    return uuid.toUtf8();
}

bool QFKeychain::deleteIdentity(const QByteArray& reference) {
    // Without this test the removal would be asked for with a blank uuid.
    if (reference.isEmpty()) {
        return false;
    }
    std::scoped_lock lock(keychainLock());
    const auto removed = QFSecretService::remove(
        Kind::identity, {{QStringLiteral("uuid"), QString::fromUtf8(reference)}});
    if (!removed) {
        logFailure("deleteIdentity", removed.error().message);
        return false;
    }
    // A removal that ran without error still hands on the service's own answer, so true needs both
    // a working service and its yes.
    return removed.value();
}
