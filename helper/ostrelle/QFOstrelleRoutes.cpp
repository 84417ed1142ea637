/*
 * Puts a tunnel's routes into the host's table, checks that they still carry their networks and
 * takes them out again. Each route is kept as an entry, from which the argument lists for adding
 * and deleting it are built; runRoute passes these to the change record or, for the server's host
 * route, to the claims shared between tunnels. Suspending and the in-place check do nothing until
 * markUp has been called. Teardown has two stages: takeDown leaves the server route and the twins,
 * and removeRemaining removes those too. One lock guards the entries and the up and suspended
 * flags.
 */
#include "helper/ostrelle/QFOstrelleRoutes.h"

#include "framework/core/QFLog.h"
#include "framework/host/QFNetworkInterface.h"
#include "framework/host/QFRoutingTable.h"
#include "framework/platform/netlink/QFNetworkTools.h"
#include "framework/platform/process/QFToolArguments.h"
#include "helper/system/changes/QFHelperChangeRecord.h"
#include "helper/system/changes/QFSharedRoutes.h"
#include "helper/system/changes/QFTunnelRouteMetric.h"

namespace {

const QString kSubsystem = QStringLiteral("ostrelle");

} // namespace

// Gives back the claims that takeDown left standing. An entry whose release already succeeded has
// installed set to false, so it is not released a second time.
QFOstrelleRoutes::~QFOstrelleRoutes() {
    for (const Entry& entry : m_entries) {
        if (entry.installed && entry.keptToEnd) {
            QFSharedRoutes::release(routeArguments(false, entry));
        }
    }
}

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
        // Gateway text that does not parse counts as no gateway, so callers need only test whether
        // the optional holds a value.
        result.gateway = gateway.isValid() ? std::optional(gateway) : std::nullopt;
    }
    result.interfaceName = found.interfaceName.value_or(QString());
    result.onLink = found.onLink;
    return result;
}

// Answers false when the interface's data cannot be had; addServerHostRoute then goes on to add a
// host route instead of relying on a local network.
bool QFOstrelleRoutes::onNetworkOf(const QString& interfaceName, const QFIPAddress& address) {
    const auto interface = QFNetworkTools::instance()->interfaceData(interfaceName);
    if (!interface) {
        return false;
    }
    const QByteArray wanted = address.addressBytes();
    for (const QFAddressRecord& record : interface->addresses) {
        // A point-to-point address's network is its peer's side.
        const QByteArray& end = record.peer.isEmpty() ? record.local : record.peer;
        // Unequal sizes mean different address families, 4 bytes against 16. The prefix test keeps
        // bit / 8 inside the array in the loop below.
        if (end.size() != wanted.size() || record.prefixLength > end.size() * 8) {
            continue;
        }
        bool inside = true;
        for (int bit = 0; inside && bit < record.prefixLength; ++bit) {
            inside = ((end.at(bit / 8) ^ wanted.at(bit / 8)) & (0x80 >> (bit % 8))) == 0;
        }
        if (inside) {
            return true;
        }
    }
    return false;
}

// One builder serves both adding and deleting, so the two lists differ only in the verb. An
// invalid gateway or an empty interface name is left out instead of being passed as an empty
// argument.
QStringList QFOstrelleRoutes::routeArguments(bool add, const QFIPNetwork& network,
                                             const QFIPAddress& gateway,
                                             const QString& interfaceName) {
    const bool ipv6 = network.ipVersion() == 6;
    QStringList arguments{QStringLiteral("-n"),
                          add ? QStringLiteral("add") : QStringLiteral("delete")};
    if (ipv6) {
        arguments << QStringLiteral("-inet6");
    }
    arguments << QStringLiteral("-net") << network.address();
    if (gateway.isValid()) {
        arguments << gateway.address();
    }
    arguments << (ipv6 ? QStringLiteral("-prefixlen") : QStringLiteral("-netmask"))
              << network.mask();
    if (!interfaceName.isEmpty()) {
        arguments << QStringLiteral("-ifscope") << interfaceName;
    }
    return arguments;
}

QStringList QFOstrelleRoutes::routeArguments(bool add, const Entry& entry) {
    QStringList arguments = routeArguments(add, entry.network, entry.gateway, entry.interfaceName);
    if (!entry.device.isEmpty()) {
        arguments << QStringLiteral("-interface") << entry.device;
    }
    if (entry.onlink) {
        arguments << QStringLiteral("-onlink");
    }
    // Metric 0 is expressed by leaving the option out. The metric is part of the delete arguments
    // as well, so the entry must hold the value its route really went in with.
    if (entry.metric != 0) {
        arguments << QStringLiteral("-metric") << QString::number(entry.metric);
    }
    return arguments;
}

// The delete arguments identify the route both when it is recorded or claimed and when it is
// removed. An entry's fields must therefore stay unchanged while it is installed, or the removal
// would name a different route.
bool QFOstrelleRoutes::runRoute(bool add, const Entry& entry) {
    // A route through another interface outlives a helper that dies: it is on record before it
    // exists, so the next start can take it away. The record holds what is in place, once.
    const QStringList undo = routeArguments(false, entry);
    if (entry.keptToEnd) {
        // The server's host route: another tunnel to the same server needs it too, and keeps it
        // until it ends.
        return add ? QFSharedRoutes::claim(routeArguments(true, entry), undo)
                   : QFSharedRoutes::release(undo);
    }
    return add ? QFHelperChangeRecord::addRoute(routeArguments(true, entry), undo)
               : QFHelperChangeRecord::deleteRoute(undo);
}

// The entry is kept even when the kernel refused it, with installed false: removals pass over it,
// and resume tries it again.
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

// Leaves in the entry the metric that was accepted, which the later delete and the in-place check
// depend on. At most four adds are tried: one at metric 0, then three at metrics found free.
QFStatus QFOstrelleRoutes::addIntoTunnel(Entry& entry) {
    // Mostly no other route holds the network: metric 0 goes in at once, and nothing can come
    // below it.
    entry.metric = 0;
    if (runRoute(true, entry)) {
        return {};
    }
    const auto given = QFToolArguments::route(routeArguments(true, entry));
    if (!given) {
        return given.error();
    }
    // Another tunnel may take the metric found free before this one adds its route.
    constexpr int kAttempts = 3;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // Asked afresh on each attempt, because a refusal may mean that the metric found last time
        // has been taken since.
        const auto holders = QFTunnelRouteMetric::holdersOf({given.value().route});
        if (!holders) {
            return holders.error();
        }
        QFTunnelRouteMetric::Holder inTheWay;
        const std::optional<quint32> metric =
            QFTunnelRouteMetric::freeMetric(holders.value().value(0), &inTheWay);
        if (!metric) {
            return QFError{kSubsystem, EEXIST, QFTunnelRouteMetric::describe(inTheWay)};
        }
        entry.metric = *metric;
        if (runRoute(true, entry)) {
            return {};
        }
    }
    return QFError{kSubsystem, EINVAL, QStringLiteral("the kernel refused the route")};
}

QFStatus QFOstrelleRoutes::addTunnelRoute(const QFIPNetwork& network, const QFIPAddress& gateway,
                                          quint32 twinMetric) {
    Entry route{network, gateway, {}};
    // Makes resume search for a metric again and makes allInPlace check who carries the network,
    // not just whether the route exists.
    route.intoTunnel = true;
    // The twin first, of the network the kernel is given: at no moment is the route there
    // without it.
    if (const auto given = QFToolArguments::route(routeArguments(true, route))) {
        m_twins.twin(given.value().route, twinMetric);
    }
    const QFStatus added = addIntoTunnel(route);
    route.installed = added.ok();
    std::scoped_lock lock(m_lock);
    m_entries.append(route);
    return added;
}

// Pins the server to the way the host reaches it now. Call this before adding routes into the
// tunnel: one that covers the server would make the look-up find the tunnel itself.
QFStatus QFOstrelleRoutes::addServerHostRoute(const QFIPAddress& server) {
    const LookUp way = lookUp(server.address());
    if (!way.gateway && way.interfaceName.isEmpty()) {
        return QFError{kSubsystem, ENETUNREACH, QStringLiteral("the host has no route to it")};
    }
    if (!way.gateway && onNetworkOf(way.interfaceName, server)) {
        return {}; // on a local network: reachable without a route of its own
    }
    // Kept as long as the twins: past them, the server is reached only through this route.
    const QFIPNetwork host = server.ipVersion() == 6
                                 ? QFIPNetwork(server.address(), qint64(128))
                                 : QFIPNetwork(server.address(), QStringLiteral("255.255.255.255"));
    // Without a gateway the address stays invalid and is left out of the arguments, so the route
    // names only the device. This happens when the interface is known but the server is not on its
    // network.
    Entry entry{host, way.gateway.value_or(QFIPAddress()), {}};
    entry.device = way.interfaceName;
    entry.onlink = way.gateway && way.onLink;
    entry.keptToEnd = true;
    if (add(entry)) {
        return {};
    }
    // The host's own host route to the server, the way the look-up found: it keeps the server
    // reachable, and is not ours to delete.
    const QStringList arguments = routeArguments(true, entry);
    // The entry that add stored has installed false, so neither teardown nor the destructor
    // deletes this route of the host's.
    if (const auto present = QFRoutingTable::routesInTable({arguments});
        present && present.value().value(0)) {
        return {};
    }
    return QFError{kSubsystem, EINVAL,
                   QStringLiteral("the kernel refused the route \"%1\"")
                       .arg(arguments.mid(1).join(QLatin1Char(' ')))};
}

void QFOstrelleRoutes::markUp() {
    std::scoped_lock lock(m_lock);
    m_up = true;
}

// The caller must hold the lock. An entry whose removal fails stays marked installed, so a later
// call tries it again.
void QFOstrelleRoutes::removeInstalledLocked(bool keepToEnd) {
    for (Entry& entry : m_entries) {
        if (entry.installed && !(keepToEnd && entry.keptToEnd) && runRoute(false, entry)) {
            entry.installed = false;
        }
    }
}

// First stage of the teardown. Clearing the up flag also stops a later resume from bringing routes
// back into a tunnel that has ended.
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
    // The twins go before the server's host route, since while they stand the server is reached
    // only through it.
    m_twins.removeAll();
    removeInstalledLocked(false);
}

// False means that a route is missing or its network is carried by another. When the tables cannot
// be read the answer is true, with a warning, so a failed query is not taken for a lost route.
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
    if (found.value().contains(false)) {
        return false;
    }
    // In place is not enough: a route of the host's own below one into the tunnel takes its
    // network (a replaced route of another tunnel, one added at a lower metric). Nothing comes
    // below metric 0.
    QList<QFKernelRoute> networks;
    // Runs parallel to the networks: both lists are appended to together, so index i is the same
    // route in each and in the holders returned below.
    QList<quint32> metrics;
    for (const Entry& entry : m_entries) {
        if (!entry.intoTunnel) {
            continue;
        }
        if (!entry.installed) {
            return false; // one that resume could not put back
        }
        if (const auto given = QFToolArguments::route(routeArguments(true, entry));
            given && entry.metric > 0) {
            networks.append(given.value().route);
            metrics.append(entry.metric);
        }
    }
    if (networks.isEmpty()) {
        return true;
    }
    const auto holders = QFTunnelRouteMetric::holdersOf(networks);
    if (!holders) {
        QFLog::warning(kSubsystem, holders.error().message);
        return true;
    }
    for (qsizetype i = 0; i < networks.size(); ++i) {
        if (!QFTunnelRouteMetric::carries(holders.value().at(i), metrics.at(i))) {
            return false;
        }
    }
    return true;
}

// Returns true only when this call did the suspending. The server's host route is removed too, and
// the entries stay in the list for resume to work from.
bool QFOstrelleRoutes::suspend() {
    std::scoped_lock lock(m_lock);
    if (m_suspended || !m_up) {
        return false;
    }
    removeInstalledLocked(false);
    // Removed after the routes, the reverse of the order in which they were added, so that no
    // route is left without its twin.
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
        // Entries are replayed in the order they were added, and the twins return just before the
        // first route into the tunnel.
        if (entry.intoTunnel && !twinsRestored) {
            m_twins.restoreAll();
            twinsRestored = true;
        }
        // Still in place because suspend could not remove it; adding it again would be a
        // duplicate.
        if (entry.installed) {
            continue;
        }
        if (entry.intoTunnel) {
            // The metric is searched for anew, so the route may come back at a different one than
            // before the suspension.
            const QFStatus added = addIntoTunnel(entry);
            entry.installed = added.ok();
            if (added.failed()) {
                QFLog::warning(
                    kSubsystem,
                    QStringLiteral("The route to %1/%2 did not come back: %3")
                        .arg(entry.network.address(), entry.network.mask(), added.error().message));
            }
        } else {
            entry.installed = runRoute(true, entry);
        }
    }
    // The suspension ends even if some routes failed; allInPlace then answers false for a tunnel
    // route that did not return.
    m_suspended = false;
    return true;
}

bool QFOstrelleRoutes::isSuspended() const {
    std::scoped_lock lock(m_lock);
    return m_suspended;
}

// Returns a copy made under the lock, so the caller can walk it while routes change. Refused
// routes are in it too, told apart by their installed flag.
QList<QFOstrelleRoutes::Entry> QFOstrelleRoutes::entries() const {
    std::scoped_lock lock(m_lock);
    return m_entries;
}
