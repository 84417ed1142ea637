/** @brief Routes of its own for an OpenVPN connection whose program found its routes held by
 *  another connection's. */
#include "helper/openvpn/routes/QFOpenVPNStandInRoutes.h"

#include "framework/core/QFLog.h"
#include "framework/host/QFRoutingTable.h"
#include "framework/platform/netlink/QFLinkTable.h"
#include "helper/openvpn/routes/QFOpenVPNDeviceRoutes.h"
#include "helper/system/changes/QFHelperChangeRecord.h"
#include "helper/system/changes/QFTunnelRouteMetric.h"

#include <algorithm>
#include <optional>

namespace {

// Keeps two lists under one mutex: the routes the program's log reported as already present, and
// the routes added beside them. A reported addition goes to `foundInPlace` first and then to
// `cover`, which either adds a route through the task's device and keeps no entry, or adds one
// outside it and keeps the arguments that delete it. `forget` and `removeAll` take such entries
// out again. The mutex is held only while the lists or the end flag are touched, not during kernel
// look-ups or change record calls.
const QString kSubsystem = QStringLiteral("openvpn");

/// The lowest metric from `from` on that none of `holders` holds.
quint32 freeFrom(const QList<QFTunnelRouteMetric::Holder>& holders, quint32 from) {
    quint32 metric = from;
    // Each step scans the whole list again, so the holders may come in any order: with 0, 1 and 3
    // held and `from` 0, the result is 2.
    while (std::any_of(
        holders.cbegin(), holders.cend(),
        [&](const QFTunnelRouteMetric::Holder& holder) { return holder.metric == metric; })) {
        ++metric;
    }
    return metric;
}

} // namespace

bool QFOpenVPNStandInRoutes::sameRoute(const QFKernelRoute& one, const QFKernelRoute& other) {
    // The interface index takes no part, so callers compare devices separately, by name. The
    // metric does: one network at metrics 0 and 1 is two routes.
    return one.family == other.family && one.destination == other.destination &&
           one.prefixLength == other.prefixLength && one.gateway == other.gateway &&
           one.metric == other.metric;
}

void QFOpenVPNStandInRoutes::foundInPlace(const QFOpenVPNLogLine::RouteAddition& addition) {
    std::scoped_lock lock(m_routesLock);
    // A repeated report adds nothing. Entries stay for the life of the object, so a later deletion
    // of the same route still matches.
    const bool known = std::any_of(m_foundInPlace.cbegin(), m_foundInPlace.cend(),
                                   [&](const QFOpenVPNLogLine::RouteAddition& earlier) {
                                       return earlier.device == addition.device &&
                                              sameRoute(earlier.route, addition.route);
                                   });
    if (!known) {
        m_foundInPlace.append(addition);
    }
}

bool QFOpenVPNStandInRoutes::tookForItsOwn(const QFKernelRoute& deleted) const {
    const QString deletedDevice = QFLinkTable::nameOfIndex(deleted.interfaceIndex);
    std::scoped_lock lock(m_routesLock);
    return std::any_of(m_foundInPlace.cbegin(), m_foundInPlace.cend(),
                       [&](const QFOpenVPNLogLine::RouteAddition& addition) {
                           // A route without a gateway named matches any, as the kernel does.
                           QFKernelRoute named = addition.route;
                           if (named.gateway.isEmpty()) {
                               named.gateway = deleted.gateway;
                           }
                           // An addition that names no device matches the deleted route on any
                           // device.
                           return sameRoute(named, deleted) &&
                                  (addition.device.isEmpty() || addition.device == deletedDevice);
                       });
}

void QFOpenVPNStandInRoutes::cover(const QFOpenVPNLogLine::RouteAddition& addition,
                                   const QString& taskDevice) {
    {
        std::scoped_lock lock(m_routesLock);
        if (m_removed) {
            return;
        }
    }
    // Without its device, which route is meant for it cannot be told (the program adds its
    // routes once its device is up, so this is a device already gone).
    if (taskDevice.isEmpty()) {
        return;
    }
    QFKernelRoute route = addition.route;
    // An addition that names another device counts as outside the tunnel even if its gateway is
    // reachable through the task's device; the gateway decides only when no device is named.
    const bool throughTunnel =
        addition.device == taskDevice ||
        (addition.device.isEmpty() && QFOpenVPNDeviceRoutes::reaches(taskDevice, route.gateway));
    if (throughTunnel) {
        // It goes with the device, and nothing of it is left to delete.
        (void)QFOpenVPNDeviceRoutes::add(route, taskDevice);
        return;
    }
    const auto holders = QFTunnelRouteMetric::holdersOf({route});
    if (!holders) {
        QFLog::warning(kSubsystem, holders.error().message);
        return;
    }
    std::optional<StandIn> earlier;
    {
        std::scoped_lock lock(m_routesLock);
        // The held metric may differ from the one asked, so it is set aside for the comparison: a
        // route asked at 0 and held at 1 is found again when 0 is reported once more.
        const auto known =
            std::find_if(m_routes.cbegin(), m_routes.cend(), [&](const StandIn& held) {
                QFKernelRoute asked = route;
                asked.metric = held.route.metric;
                return held.device == addition.device && sameRoute(held.route, asked);
            });
        if (known != m_routes.cend()) {
            earlier = *known;
        }
    }
    if (earlier) {
        // A failed look-up is treated like a missing route, and the code goes on to add one.
        const auto found = QFRoutingTable::routesInTable({earlier->undo});
        if (found && found.value().value(0)) {
            return;
        }
        // Someone deleted it: it is made again.
        (void)forget(earlier->route);
    }
    // With 0 asked and only 0 held, this gives 1. It must come before the argument lists are
    // built, since the delete list has to name the metric really used.
    route.metric = freeFrom(holders.value().constFirst(), route.metric);
    StandIn standIn{route, addition.device,
                    QFOpenVPNDeviceRoutes::arguments(false, route, addition.device)};
    // The entry is kept only if the addition succeeded, so `removeAll` does not try to delete a
    // route that was never made.
    if (QFHelperChangeRecord::addRoute(
            QFOpenVPNDeviceRoutes::arguments(true, route, addition.device), standIn.undo)) {
        std::scoped_lock lock(m_routesLock);
        m_routes.append(standIn);
    }
}

bool QFOpenVPNStandInRoutes::forget(const QFKernelRoute& deleted) {
    const QString deletedDevice = QFLinkTable::nameOfIndex(deleted.interfaceIndex);
    std::optional<StandIn> forgotten;
    {
        std::scoped_lock lock(m_routesLock);
        const auto known =
            std::find_if(m_routes.cbegin(), m_routes.cend(), [&](const StandIn& held) {
                return sameRoute(held.route, deleted) &&
                       (held.device.isEmpty() || held.device == deletedDevice);
            });
        if (known == m_routes.cend()) {
            return false;
        }
        // Copied before the erase, which invalidates the iterator, because the undo list is still
        // needed after the lock is released.
        forgotten = *known;
        m_routes.erase(known);
    }
    QFHelperChangeRecord::forgetRoute(forgotten->undo);
    return true;
}

void QFOpenVPNStandInRoutes::removeAll() {
    QList<StandIn> routes;
    {
        std::scoped_lock lock(m_routesLock);
        // Emptying the list and setting the flag under one lock means a second call finds nothing
        // to delete, and a `cover` that starts later returns early.
        routes.swap(m_routes);
        m_removed = true;
    }
    for (const StandIn& standIn : routes) {
        // A failure does not stop the loop, and the entry does not return to the list; only the
        // change record still holds it.
        if (!QFHelperChangeRecord::deleteRoute(standIn.undo)) {
            QFLog::warning(kSubsystem,
                           QStringLiteral("could not delete the route \"%1\" held for the OpenVPN "
                                          "program; it stays on record")
                               .arg(standIn.undo.join(QLatin1Char(' '))));
        }
    }
}
