/** @brief Repairs of the network sets: unlinking services, and links to services that are gone. */
#pragma once

#include <QString>
#include <QStringList>

class QFNetworkPreferences;

/// The work behind QFNetworkInterface's service-link operations. Class operations only; each runs
/// on the caller's thread, in the session given or in one of its own.
class QFNetworkSets {
public:
    /// Removes `serviceId` from every set of `preferences` (its "Network" → "Service" key and its
    /// place in "ServiceOrder"). Writes "Sets" back only when something changed and does not
    /// commit: the caller does.
    static void removeServiceFromSets(const QString& serviceId, QFNetworkPreferences& preferences);
    /// Unlinks, in every set, the services that no longer exist, committing when there were any.
    /// Returns the identifiers unlinked, in the order found.
    static QStringList cleanupUnlinkedServices(const QString& sessionName);
    /// Removes the services on `interface` from the sets and from the services (and
    /// `knownServiceId`, when given), then commits and applies.
    static void removeServicesOfInterface(const QString& interface, const QString& knownServiceId);
};
