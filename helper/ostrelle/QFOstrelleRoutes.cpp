#include "helper/ostrelle/QFOstrelleRoutes.h"

#include "framework/core/QFLog.h"
#include "framework/host/QFNetworkInterface.h"
#include "framework/host/QFRoutingTable.h"
#include "framework/platform/process/QFToolArguments.h"
#include "helper/system/QFHelperChangeRecord.h"

namespace {

const QString kSubsystem = QStringLiteral("ostrelle");

} // namespace

QFOstrelleRoutes::LookUp QFOstrelleRoutes::lookUp(const QString& destination) {
    return fromRouteLookUp(QFRoutingTable::lookUpRoute(destination));
}

QFOstrelleRoutes::LookUp QFOstrelleRoutes::parseLookUp(const QStringList& lines) {
    return fromRouteLookUp(QFRoutingTable::parseRouteLookUp(lines));
}

QFOstrelleRoutes::LookUp
QFOstrelleRoutes::fromRouteLookUp(const QFRoutingTable::RouteLookUp& found) {
    LookUp result;
    if (found.gateway) {
        const QFIPAddress gateway(*found.gateway);
        result.gateway = gateway.isValid() ? std::optional(gateway) : std::nullopt;
    }
    result.interfaceName = found.interfaceName.value_or(QString());
    return result;
}

QStringList QFOstrelleRoutes::routeArguments(bool add, const QFIPNetwork& network,
                                             const QFIPAddress& gateway,
                                             const QString& interfaceName) {
    QStringList arguments{
        QStringLiteral("-n"),   add ? QStringLiteral("add") : QStringLiteral("delete"),
        QStringLiteral("-net"), network.address(),
        gateway.address(),      QStringLiteral("-netmask"),
        network.mask()};
    if (!interfaceName.isEmpty()) {
        arguments << QStringLiteral("-ifscope") << interfaceName;
    }
    return arguments;
}

QStringList QFOstrelleRoutes::routeArguments(bool add, const Entry& entry) {
    return routeArguments(add, entry.network, entry.gateway, entry.interfaceName);
}

bool QFOstrelleRoutes::runRoute(bool add, const Entry& entry) {
    // A route through another interface outlives a helper that dies: it is on record before it
    // exists, so the next start can take it away. The record holds what is in place, once.
    const QStringList undo = routeArguments(false, entry);
    return add ? QFHelperChangeRecord::addRoute(routeArguments(true, entry), undo)
               : QFHelperChangeRecord::deleteRoute(undo);
}

bool QFOstrelleRoutes::add(Entry entry) {
    entry.installed = runRoute(true, entry);
    std::scoped_lock lock(m_lock);
    m_entries.append(entry);
    return entry.installed;
}

bool QFOstrelleRoutes::addIPv4Route(const QFIPNetwork& network, const QFIPAddress& gateway,
                                    const QString& interfaceName) {
    return add(Entry{network, gateway, interfaceName});
}

bool QFOstrelleRoutes::addTunnelRoute(const QFIPNetwork& network, const QFIPAddress& gateway,
                                      quint32 twinMetric) {
    Entry route{network, gateway, {}};
    route.intoTunnel = true;
    // The twin first, of the network the kernel is given: at no moment is the route there
    // without it.
    if (const auto given = QFToolArguments::route(routeArguments(true, route))) {
        m_twins.twin(given.value().route, twinMetric);
    }
    return add(route);
}

bool QFOstrelleRoutes::addServerHostRoute(const QFIPAddress& server) {
    const LookUp route = lookUp(server.address());
    if (!route.gateway) {
        if (!route.interfaceName.isEmpty()) {
            return true; // on a local network: reachable without a route of its own
        }
        QFLog::warning(kSubsystem, QStringLiteral("No route to the VPN server %1: no host route "
                                                  "added")
                                       .arg(server.address()));
        return false;
    }
    // Kept as long as the twins: past them, the server is reached only through this route.
    Entry entry{
        QFIPNetwork(server.address(), QStringLiteral("255.255.255.255")), *route.gateway, {}};
    entry.keptToEnd = true;
    return add(entry);
}

void QFOstrelleRoutes::markUp() {
    std::scoped_lock lock(m_lock);
    m_up = true;
}

void QFOstrelleRoutes::removeInstalledLocked(bool keepToEnd) {
    for (Entry& entry : m_entries) {
        if (entry.installed && !(keepToEnd && entry.keptToEnd) && runRoute(false, entry)) {
            entry.installed = false;
        }
    }
}

void QFOstrelleRoutes::takeDown() {
    std::scoped_lock lock(m_lock);
    m_up = false;
    if (!m_suspended) {
        removeInstalledLocked(true);
    }
}

void QFOstrelleRoutes::removeRemaining() {
    std::scoped_lock lock(m_lock);
    m_up = false;
    m_twins.removeAll();
    removeInstalledLocked(false);
}

bool QFOstrelleRoutes::allInPlace() const {
    std::scoped_lock lock(m_lock);
    if (!m_up || m_suspended) {
        return true;
    }
    QList<QStringList> installed = m_twins.inPlace();
    for (const Entry& entry : m_entries) {
        if (entry.installed) {
            installed.append(routeArguments(true, entry));
        }
    }
    const auto found = QFRoutingTable::routesInTable(installed);
    if (!found) {
        QFLog::warning(kSubsystem, found.error().message);
        return true;
    }
    return !found.value().contains(false);
}

bool QFOstrelleRoutes::suspend() {
    std::scoped_lock lock(m_lock);
    if (m_suspended || !m_up) {
        return false;
    }
    removeInstalledLocked(false);
    m_twins.removeAll();
    m_suspended = true;
    return true;
}

bool QFOstrelleRoutes::resume() {
    std::scoped_lock lock(m_lock);
    if (!m_suspended || !m_up) {
        return false;
    }
    bool twinsRestored = false;
    for (Entry& entry : m_entries) {
        if (entry.intoTunnel && !twinsRestored) {
            m_twins.restoreAll();
            twinsRestored = true;
        }
        if (!entry.installed) {
            entry.installed = runRoute(true, entry);
        }
    }
    m_suspended = false;
    return true;
}

bool QFOstrelleRoutes::isSuspended() const {
    std::scoped_lock lock(m_lock);
    return m_suspended;
}

QList<QFOstrelleRoutes::Entry> QFOstrelleRoutes::entries() const {
    std::scoped_lock lock(m_lock);
    return m_entries;
}
