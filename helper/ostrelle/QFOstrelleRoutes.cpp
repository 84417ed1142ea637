#include "helper/ostrelle/QFOstrelleRoutes.h"

#include "framework/core/QFLog.h"
#include "framework/host/QFNetworkInterface.h"
#include "framework/host/QFRoutingTable.h"
#include "helper/system/QFHelperChangeRecord.h"

namespace {

const QString kSubsystem = QStringLiteral("ostrelle");
const QString kRouteTool = QStringLiteral("/sbin/route");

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

bool QFOstrelleRoutes::runRoute(bool add, const Entry& entry) {
    // A route through another interface outlives a helper that dies: it is on record before it
    // exists, so the next start can take it away.
    const QStringList undo =
        routeArguments(false, entry.network, entry.gateway, entry.interfaceName);
    if (add) {
        QFHelperChangeRecord::recordRoute(undo);
    }
    const bool done =
        QFRoutingTable::runTask(kRouteTool, routeArguments(add, entry.network, entry.gateway,
                                                           entry.interfaceName)) == 0;
    if (add != done) {
        QFHelperChangeRecord::forgetRoute(undo);
    }
    return done;
}

bool QFOstrelleRoutes::addIPv4Route(const QFIPNetwork& network, const QFIPAddress& gateway,
                                    const QString& interfaceName) {
    Entry entry{network, gateway, interfaceName, false};
    entry.installed = runRoute(true, entry);
    std::scoped_lock lock(m_lock);
    m_entries.append(entry);
    return entry.installed;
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
    return addIPv4Route(QFIPNetwork(server.address(), QStringLiteral("255.255.255.255")),
                        *route.gateway);
}

void QFOstrelleRoutes::markUp() {
    std::scoped_lock lock(m_lock);
    m_up = true;
}

void QFOstrelleRoutes::removeInstalledLocked() {
    for (Entry& entry : m_entries) {
        if (entry.installed && runRoute(false, entry)) {
            entry.installed = false;
        }
    }
}

void QFOstrelleRoutes::takeDown() {
    std::scoped_lock lock(m_lock);
    m_up = false;
    if (!m_suspended) {
        removeInstalledLocked();
    }
}

bool QFOstrelleRoutes::suspend() {
    std::scoped_lock lock(m_lock);
    if (m_suspended || !m_up) {
        return false;
    }
    removeInstalledLocked();
    m_suspended = true;
    return true;
}

bool QFOstrelleRoutes::resume() {
    std::scoped_lock lock(m_lock);
    if (!m_suspended || !m_up) {
        return false;
    }
    for (Entry& entry : m_entries) {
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
