/** @brief Repairs of the network sets: unlinking services, and links to services that are gone. */
#include "framework/host/QFNetworkSets.h"

#include "framework/core/QFLog.h"
#include "framework/platform/store/QFNetworkPreferences.h"

#include <QVariantMap>

namespace {

// Edits the "Sets" tree of the network preferences so that no set refers to a service that is
// being removed or no longer exists. One routine unlinks a single identifier in a session its
// caller has opened; the other two open and lock their own session, call it for each identifier,
// then commit, apply and unlock. A set can name a service in two places, its service map and its
// service order, and both are handled together.
const QString kSubsystem = QStringLiteral("network-sets");
const QString kSets = QStringLiteral("Sets");
const QString kNetwork = QStringLiteral("Network");
const QString kService = QStringLiteral("Service");
const QString kGlobal = QStringLiteral("Global");
const QString kIPv4 = QStringLiteral("IPv4");
const QString kServiceOrder = QStringLiteral("ServiceOrder");

// A level missing from the tree reads as an empty map, so a set without an order gives an empty
// list.
QStringList serviceOrder(const QVariantMap& set) {
    return set.value(kNetwork)
        .toMap()
        .value(kGlobal)
        .toMap()
        .value(kIPv4)
        .toMap()
        .value(kServiceOrder)
        .toStringList();
}

void warnIfFailed(const QFStatus& status) {
    if (status.failed()) {
        QFLog::warning(kSubsystem, status.error().message);
    }
}

} // namespace

void QFNetworkSets::removeServiceFromSets(const QString& serviceId,
                                          QFNetworkPreferences& preferences) {
    const QVariant setsValue = preferences.value(kSets);
    if (!setsValue.isValid()) {
        return;
    }
    QVariantMap sets = setsValue.toMap();
    bool changed = false;
    for (auto it = sets.begin(); it != sets.end(); ++it) {
        // `toMap` returns copies, so an edit has to be put back level by level, from the innermost
        // map out to the set. Skipping one level would lose the change.
        QVariantMap set = it.value().toMap();
        QVariantMap network = set.value(kNetwork).toMap();
        QVariantMap services = network.value(kService).toMap();
        bool setChanged = services.remove(serviceId) > 0;
        if (setChanged) {
            network.insert(kService, services);
        }
        QVariantMap global = network.value(kGlobal).toMap();
        QVariantMap ipv4 = global.value(kIPv4).toMap();
        QVariantList order = ipv4.value(kServiceOrder).toList();
        // Takes out repeated entries too, and the rest keep their relative order.
        if (order.removeAll(QVariant(serviceId)) > 0) {
            ipv4.insert(kServiceOrder, order);
            global.insert(kIPv4, ipv4);
            network.insert(kGlobal, global);
            setChanged = true;
        }
        if (setChanged) {
            set.insert(kNetwork, network);
            it.value() = set;
            changed = true;
        }
    }
    // Untouched sets are not written back, so calling this for an unknown identifier has no
    // effect.
    if (changed) {
        preferences.setValue(kSets, sets);
    }
}

QStringList QFNetworkSets::cleanupUnlinkedServices(const QString& sessionName) {
    QFNetworkPreferences preferences(sessionName);
    if (const QFStatus status = preferences.lock(true); status.failed()) {
        QFLog::warning(kSubsystem, status.error().message);
        return {};
    }
    // Identifiers are collected first and unlinked afterwards; one found in several sets or in
    // both places is listed once.
    QStringList unlinked;
    const QVariant services = preferences.value(QStringLiteral("NetworkServices"));
    const QVariant sets = preferences.value(kSets);
    // Both trees must be present. With no service list to compare against, every link would look
    // stale and be removed.
    if (services.isValid() && sets.isValid()) {
        const QVariantMap known = services.toMap();
        const QVariantMap allSets = sets.toMap();
        for (const QVariant& setValue : allSets) {
            const QVariantMap set = setValue.toMap();
            // Joining the map's keys with the order catches a link that survives in only one of
            // the two places.
            const QStringList linked =
                set.value(kNetwork).toMap().value(kService).toMap().keys() + serviceOrder(set);
            for (const QString& serviceId : linked) {
                if (!known.contains(serviceId) && !unlinked.contains(serviceId)) {
                    unlinked.append(serviceId);
                }
            }
        }
    }
    for (const QString& serviceId : unlinked) {
        removeServiceFromSets(serviceId, preferences);
        QFLog::notice(kSubsystem,
                      QStringLiteral("Leftover invalid service link cleaned up: ") + serviceId);
    }
    if (!unlinked.isEmpty()) {
        warnIfFailed(preferences.commitChanges());
        warnIfFailed(preferences.applyChanges());
    }
    preferences.unlock();
    return unlinked;
}

void QFNetworkSets::removeServicesOfInterface(const QString& interface,
                                              const QString& knownServiceId) {
    if (interface.isEmpty()) {
        return;
    }
    QFNetworkPreferences preferences(QStringLiteral("TolvaneService"));
    if (const QFStatus status = preferences.lock(true); status.failed()) {
        QFLog::warning(kSubsystem, status.error().message);
        return;
    }
    // Asks again after each removal, since several services may sit on one interface. The loop
    // ends only because `removeService` takes the service out of what the next lookup sees.
    for (QString serviceId = preferences.serviceForInterface(interface); !serviceId.isEmpty();
         serviceId = preferences.serviceForInterface(interface)) {
        removeServiceFromSets(serviceId, preferences);
        preferences.removeService(serviceId);
    }
    // Covers a recorded service that the lookup by interface did not return.
    if (!knownServiceId.isEmpty()) {
        removeServiceFromSets(knownServiceId, preferences);
        preferences.removeService(knownServiceId);
    }
    // Commit comes before apply, and both run under the lock. Unlike the cleanup above, this
    // happens even if no service was found.
    warnIfFailed(preferences.commitChanges());
    warnIfFailed(preferences.applyChanges());
    preferences.unlock();
}
