/** @brief The network preferences: services, network sets and their links, kept on disk. */
#pragma once

#include "framework/core/QFError.h"
#include "framework/core/QFFileDescriptor.h"
#include "framework/platform/netlink/linkstate/QFLinkConfiguration.h"

#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <optional>

/// One session on the host's persistent network configuration, a property list in the helper's
/// state folder with the top-level keys "NetworkServices" (service identifier → service; its
/// "Interface" → "DeviceName" is the interface), "Sets" (set identifier → set; its "Network" →
/// "Service" holds one key per linked service and "Network" → "Global" → "IPv4" →
/// "ServiceOrder" orders them) and "CurrentSet" ("/Sets/<identifier>"). A service holding
/// "__INACTIVE__" is disabled.
///
/// A session reads the file when it is made and again each time it takes the lock; changes stay
/// in the session until `commitChanges` replaces the file atomically. The lock is an exclusive
/// `flock` on a lock file beside it, so it orders writers in every process of the host.
/// `applyChanges` makes the host follow the services turned on or off since the last apply: the
/// link of a disabled service's interface goes down, that of an enabled one up, with the routes,
/// permanent neighbours and IPv6 addresses it had when this session took it down
/// (QFLinkConfiguration).
///
/// Thread contract: a session belongs to one thread; sessions on several threads or processes are
/// ordered by the lock.
class QFNetworkPreferences {
public:
    /// `name` only labels the session in the log.
    explicit QFNetworkPreferences(const QString& name);
    ~QFNetworkPreferences();
    QFNetworkPreferences(const QFNetworkPreferences&) = delete;
    QFNetworkPreferences& operator=(const QFNetworkPreferences&) = delete;

    /// "preferences.plist" in the helper's state folder of the paths table.
    static QString path();

    /// Takes the lock (waiting for it when `wait`, else failing with EWOULDBLOCK) and reads the
    /// file anew, dropping uncommitted changes.
    [[nodiscard]] QFStatus lock(bool wait = true);
    void unlock();
    bool isLocked() const { return m_lockFile.isValid(); }

    /// A top-level value; null when there is none.
    QVariant value(const QString& key) const;
    void setValue(const QString& key, const QVariant& value);
    void removeValue(const QString& key);

    /// Writes the session's values to the file (under the lock: taken for the write when the
    /// session does not hold it).
    [[nodiscard]] QFStatus commitChanges();
    /// Brings the links of services turned off or on since the last apply down or up; a service
    /// whose interface does not exist is passed over. The first link that could not be changed
    /// is the error; what a link lost and cannot be put back is only logged. The first link that
    /// could not be changed is the error; what a link lost and cannot be put back is only logged.
    [[nodiscard]] QFStatus applyChanges();

    /// The identifier of the current set, from "CurrentSet"; empty when there is none.
    QString currentSet() const;
    /// The identifiers linked into set `setId` ("Network" → "Service"), in key order.
    QStringList servicesOfSet(const QString& setId) const;
    /// The identifier of the first service on `interface`; empty when there is none.
    QString serviceForInterface(const QString& interface) const;
    bool serviceExists(const QString& serviceId) const;
    bool serviceEnabled(const QString& serviceId) const;
    /// Turns a service on or off. A service that does not exist, or (to turn it on) has no
    /// interface, cannot be changed.
    [[nodiscard]] QFStatus setServiceEnabled(const QString& serviceId, bool enabled);
    /// Removes a service from "NetworkServices" (its set links stay: see
    /// QFNetworkInterface::manuallyRemoveServiceFromSets).
    void removeService(const QString& serviceId);

private:
    QFStatus load();

    QString m_name;
    QVariantMap m_values;
    QFFileDescriptor m_lockFile;
    QMap<QString, bool> m_pendingLinks; ///< interface → up, for the next apply
    /// What links this session took down lost by it, until it brings them up again.
    QMap<QString, QFLinkConfiguration::Kept> m_takenDown;
};
