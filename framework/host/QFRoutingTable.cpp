/** @brief Questions about the kernel's routing table, and adding and removing single routes. */
#include "framework/host/QFRoutingTable.h"

#include "framework/core/QFLog.h"
#include "framework/platform/netlink/QFKernelRoutes.h"
#include "framework/platform/netlink/QFLinkTable.h"
#include "framework/platform/netlink/QFNetworkTools.h"
#include "framework/platform/process/QFPlatform.h"
#include "framework/platform/process/QFToolArguments.h"

#include <sys/socket.h>

#include <algorithm>

namespace {

const QString kSubsystem = QStringLiteral("routing-table");

/// The route's interface name; an empty, never a null, string when the index names none.
QString interfaceName(int index) {
    const QString name = QFLinkTable::nameOfIndex(index);
    return name.isNull() ? QStringLiteral("") : name;
}

} // namespace

QFResult<QList<QFRoute>> QFRoutingTable::ipv4Table(bool ignoreClonedRoutes) {
    return ipTableForVersion(4, ignoreClonedRoutes);
}

QFResult<QList<QFRoute>> QFRoutingTable::ipv6Table(bool ignoreClonedRoutes) {
    return ipTableForVersion(6, ignoreClonedRoutes);
}

// Every question about a table passes through here. The family given to the dump is also given to
// routeEntry, so a record of another family that turns up in the dump is dropped, not misread. A
// failed dump is logged at this one place, and the callers only hand the error on.
QFResult<QList<QFRoute>> QFRoutingTable::ipTableForVersion(int version, bool ignoreClonedRoutes) {
    const int family = version == 6 ? AF_INET6 : AF_INET;
    auto records = QFKernelRoutes::dump(family);
    if (!records) {
        QFLog::warning(kSubsystem, records.error().message);
        return records.error();
    }
    QList<QFRoute> routes;
    for (const QFKernelRoute& record : records.value()) {
        // No entry means the record was skipped, not that reading failed, so the loop goes on and
        // the routes that remain keep the kernel's order.
        if (auto route = routeEntry(record, family, ignoreClonedRoutes)) {
            routes.append(*route);
        }
    }
    return routes;
}

// Filters first, then gives the record one of two shapes: a route whose gateway is its own link,
// or a route through a gateway address. Records that discard traffic take the second shape.
std::optional<QFRoute> QFRoutingTable::routeEntry(const QFKernelRoute& record, int desiredFamily,
                                                  bool ignoreClonedRoutes) {
    if (ignoreClonedRoutes && record.cloned) {
        return std::nullopt;
    }
    if (desiredFamily != 0 && record.family != desiredFamily) {
        return std::nullopt;
    }
    // With a `desiredFamily` of 0 the caller has not said which family it expects, so the version
    // comes from the record. Anything but AF_INET6 counts as version 4.
    const int version = record.family == AF_INET6 ? 6 : 4;
    const auto destination = QFIPAddress::ipAddressWithAddressBytes(record.destination, version);
    // Destination bytes that do not form an address leave no network to describe, so such a record
    // is skipped too.
    if (!destination) {
        return std::nullopt;
    }
    const QFIPNetwork network(destination->address(), qint64(record.prefixLength));
    const QString interface = interfaceName(record.interfaceIndex);
    QFRoute route;
    // All three tests are needed: a discarding record can lack a gateway as well, and judged by
    // the gateway alone it would pass for a network reached directly on its link.
    if (record.gateway.isEmpty() && !record.reject && !record.blackhole) {
        // Reached directly on its link: the link stands in the gateway's place.
        route = QFRoute::withNetworkLinkLocalGateway(
            network, QStringLiteral("link#%1").arg(record.interfaceIndex), interface);
        route.setInterfaceScoped(record.interfaceScoped);
        return route;
    }
    const auto gateway = QFIPAddress::ipAddressWithAddressBytes(record.gateway, version);
    // A route that only discards has no gateway; it is kept, as an invalid route, like any other
    // gateway route whose gateway cannot be read.
    route =
        QFRoute::withNetworkGatewayInterface(network, gateway.value_or(QFIPAddress()), interface);
    route.setInterfaceScoped(record.interfaceScoped);
    route.setBlackholed(false);
    // Both ways of discarding end up in the rejected flag, so a QFRoute made here no longer tells
    // a blackhole from a reject. routesInTable needs that difference and therefore compares kernel
    // records instead.
    route.setRejected(record.reject || record.blackhole);
    return route;
}

QFResult<QList<QFRoute>> QFRoutingTable::getAllRoutesForAddress(const QFIPAddress& address,
                                                                bool ignoreClonedRoutes) {
    // The address picks the table by its own version, so an IPv6 address is matched against IPv6
    // routes only.
    auto table = ipTableForVersion(address.ipVersion(), ignoreClonedRoutes);
    if (!table) {
        return table.error();
    }
    QList<QFRoute> result;
    for (const QFRoute& route : table.value()) {
        // A route may carry no network; this has to be tested before the network is dereferenced.
        if (route.getNetwork() && route.getNetwork()->networkContainsIPAddress(address)) {
            result.append(route);
        }
    }
    return result;
}

QFResult<std::optional<QFRoute>> QFRoutingTable::getRouteForAddress(const QFIPAddress& address,
                                                                    bool ignoreClonedRoutes) {
    auto table = ipTableForVersion(address.ipVersion(), ignoreClonedRoutes);
    if (!table) {
        return table.error();
    }
    std::optional<QFRoute> best;
    for (const QFRoute& route : table.value()) {
        if (!route.getNetwork() || !route.getNetwork()->networkContainsIPAddress(address)) {
            continue;
        }
        // The masks are compared as numbers, and a longer prefix gives a larger one: a /16
        // (0xFFFF0000) beats a /8 (0xFF000000). The strict comparison keeps the first of two equal
        // routes. `best` has passed the network test above, so its network can be dereferenced.
        // Metrics play no part.
        if (!best || route.getNetwork()->maskAsInt() > best->getNetwork()->maskAsInt()) {
            best = route;
        }
    }
    return best;
}

QFResult<std::optional<QFRoute>>
QFRoutingTable::getDefaultRouteForIPVersion(int version, const QString& interface) {
    // Without this test any version but 6 would be probed as IPv4 below and answered with the IPv4
    // default route. The answer is a successful "none", not an error.
    if (version != 4 && version != 6) {
        return std::optional<QFRoute>();
    }
    const QFIPAddress probe(version == 6 ? QStringLiteral("::") : QStringLiteral("0.0.0.0"));
    auto routes = getAllRoutesForAddress(probe, true);
    if (!routes) {
        return routes.error();
    }
    for (const QFRoute& route : routes.value()) {
        if (!route.isDefault()) {
            continue;
        }
        // Null, not empty, means that no interface was named; an empty string is compared like a
        // name. With a name, scoped and unscoped routes both qualify; without one, scoped routes
        // are passed over.
        if (interface.isNull() ? !route.interfaceScoped() : route.interface() == interface) {
            return std::optional<QFRoute>(route);
        }
    }
    return std::optional<QFRoute>();
}

// One link route containing the address is enough, whatever its prefix length: with a link route
// for a /24 and a gateway route for a /32 inside it, the answer for that /32 address is still
// true.
QFResult<bool> QFRoutingTable::addressIsLinkLocal(const QFIPAddress& address) {
    auto routes = getAllRoutesForAddress(address, true);
    if (!routes) {
        return routes.error();
    }
    for (const QFRoute& route : routes.value()) {
        if (route.linkLocal()) {
            return true;
        }
    }
    return false;
}

QStringList QFRoutingTable::routeArguments(const QFRoute& route, bool add, bool asStatic) {
    // The network and gateway are dereferenced below without further tests, so an invalid route
    // has to leave here. addRoute and removeRoute take the empty list as the sign not to run the
    // tool.
    if (!route.isValid()) {
        return {};
    }
    const QFIPNetwork& network = *route.getNetwork();
    QStringList arguments{add ? QStringLiteral("add") : QStringLiteral("delete")};
    // The scope switch needs a name after it, so a scoped route without an interface name is
    // written as an unscoped one.
    const bool scoped = route.interfaceScoped() && !route.interface().isEmpty();
    if (network.ipVersion() == 6) {
        arguments << QStringLiteral("-inet6") << network.address();
        if (route.linkLocal()) {
            arguments << QStringLiteral("-prefixlen") << QString::number(network.prefix())
                      << QStringLiteral("-interface") << route.interface();
        } else {
            QString gateway = route.getGateway()->address();
            // An IPv6 link-local address is ambiguous without its link, so the interface is
            // appended as its zone: fe80::1 on eth0 becomes fe80::1%eth0.
            if (gateway.startsWith(QStringLiteral("fe80:"))) {
                gateway = QStringLiteral("%1%%2").arg(gateway, route.interface());
            }
            arguments << gateway << QStringLiteral("-prefixlen")
                      << QString::number(network.prefix());
            if (scoped) {
                arguments << QStringLiteral("-ifscope") << route.interface();
            }
        }
    } else {
        arguments << network.address();
        if (route.linkLocal()) {
            arguments << QStringLiteral("-netmask") << network.mask()
                      << QStringLiteral("-interface") << route.interface();
        } else {
            arguments << route.getGateway()->address() << QStringLiteral("-netmask")
                      << network.mask();
            if (scoped) {
                arguments << QStringLiteral("-ifscope") << route.interface();
            }
        }
    }
    // Only an added route is marked; a deletion reads the same whatever `asStatic` says.
    if (add && !asStatic) {
        arguments << QStringLiteral("-nostatic");
    }
    return arguments;
}

bool QFRoutingTable::addRoute(const QFRoute& route, bool asStatic) {
    const QStringList arguments = routeArguments(route, true, asStatic);
    return !arguments.isEmpty() && runTask(QStringLiteral("/sbin/route"), arguments) == 0;
}

bool QFRoutingTable::removeRoute(const QFRoute& route) {
    const QStringList arguments = routeArguments(route, false, true);
    return !arguments.isEmpty() && runTask(QStringLiteral("/sbin/route"), arguments) == 0;
}

// Works in three steps: parse every list, read the tables the parsed routes need, then match each
// route against them. A list that cannot be used keeps its place as an empty entry, so answer i
// belongs to list i.
QFResult<QList<bool>> QFRoutingTable::routesInTable(const QList<QStringList>& routeArgumentLists) {
    QList<std::optional<QFToolArguments::Route>> wanted;
    bool ipv4 = false;
    bool ipv6 = false;
    for (const QStringList& arguments : routeArgumentLists) {
        auto parsed = QFToolArguments::route(arguments);
        // A look-up command parses but names no route to be held, so it is treated like a list
        // that cannot be parsed.
        if (!parsed || parsed.value().verb == QFToolArguments::RouteVerb::Get) {
            wanted.append(std::nullopt);
            continue;
        }
        ipv4 |= parsed.value().route.family == AF_INET;
        ipv6 |= parsed.value().route.family == AF_INET6;
        wanted.append(parsed.value());
    }
    QList<QFKernelRoute> table;
    for (const int family : {AF_INET, AF_INET6}) {
        // A family that no list mentions is not read, so its dump cannot fail the call.
        if (!(family == AF_INET ? ipv4 : ipv6)) {
            continue;
        }
        auto routes = QFKernelRoutes::dump(family);
        // One failed dump fails the whole call, because answering false would claim that a route
        // is absent when the table was not seen.
        if (!routes) {
            return routes.error();
        }
        table += routes.value();
    }
    QList<bool> found;
    for (const std::optional<QFToolArguments::Route>& command : wanted) {
        bool inTable = false;
        if (command) {
            const QFKernelRoute& route = command->route;
            // Index 0 stands for "no interface named" and matches every interface below. A name
            // the link table does not know must not slip through as 0, so the next statement
            // demands an index above 0 whenever a name was given.
            const int index = command->interfaceName.isEmpty()
                                  ? 0
                                  : QFLinkTable::indexOfName(command->interfaceName);
            inTable = (command->interfaceName.isEmpty() || index > 0) &&
                      std::any_of(table.cbegin(), table.cend(), [&](const QFKernelRoute& held) {
                          // Family, destination, prefix length, blackhole, reject and scope must
                          // be equal. Metric, on-link, gateway and interface count only when the
                          // command sets them: metric 0 matches a held route of metric 100, metric
                          // 50 does not. Clones never match.
                          return !held.cloned && held.family == route.family &&
                                 held.destination == route.destination &&
                                 held.prefixLength == route.prefixLength &&
                                 held.blackhole == route.blackhole && held.reject == route.reject &&
                                 (route.metric == 0 || held.metric == route.metric) &&
                                 (!route.onlink || held.onlink) &&
                                 held.interfaceScoped == route.interfaceScoped &&
                                 (route.gateway.isEmpty() || held.gateway == route.gateway) &&
                                 (index == 0 || held.interfaceIndex == index);
                      });
        }
        found.append(inTable);
    }
    return found;
}

QFRoutingTable::RouteLookUp QFRoutingTable::lookUpRoute(const QString& destination) {
    QStringList output;
    // Only a negative status ends the look-up. After a positive one the output is still parsed,
    // and if nothing was printed the result comes back with its defaults.
    if (runTask(QStringLiteral("/sbin/route"),
                {QStringLiteral("-n"), QStringLiteral("get"), destination}, &output) < 0) {
        return {};
    }
    return parseRouteLookUp(output);
}

QFRoutingTable::RouteLookUp QFRoutingTable::parseRouteLookUp(const QStringList& lines) {
    RouteLookUp result;
    for (const QString& rawLine : lines) {
        const QString line = rawLine.trimmed();
        const QStringList parts = line.split(QLatin1Char(' '));
        // "interface: eth0" splits into two parts and is used; with two spaces after the colon it
        // splits into three, one of them empty, and is skipped.
        if (parts.size() != 2) {
            continue;
        }
        if (line.startsWith(QStringLiteral("gateway:"))) {
            result.gateway = parts.at(1);
        } else if (line.startsWith(QStringLiteral("interface:"))) {
            result.interfaceName = parts.at(1);
        } else if (line.startsWith(QStringLiteral("flags:"))) {
            const QString flags = parts.at(1);
            // The brackets are cut off and the names compared whole: <UP,ONLINK> sets the flag,
            // while a longer name that merely contains ONLINK does not. A later flags line
            // replaces the result of an earlier one.
            result.onLink = flags.startsWith(QLatin1Char('<')) &&
                            flags.endsWith(QLatin1Char('>')) &&
                            flags.mid(1, flags.size() - 2)
                                .split(QLatin1Char(','))
                                .contains(QStringLiteral("ONLINK"));
        }
    }
    return result;
}

int QFRoutingTable::runTask(const QString& program, const QStringList& arguments,
                            QStringList* output) {
    // The host's own route and ifconfig programs speak another syntax: their argument lists
    // are performed over netlink instead.
    if (program == QStringLiteral("/sbin/route")) {
        QStringList lines;
        const int status = QFNetworkTools::instance()->route(arguments, &lines);
        // When nothing was printed the caller's list stays as it was, so a caller should pass in
        // an empty list, as lookUpRoute does.
        if (output != nullptr && !lines.isEmpty()) {
            *output = lines;
        }
        return status;
    }
    // No output is collected on this path; `output` is left untouched.
    if (program == QStringLiteral("/sbin/ifconfig")) {
        return QFNetworkTools::instance()->ifconfig(arguments);
    }
    QStringList lines;
    const QFResult<int> status = QFPlatform::runTask(program, arguments, &lines, QString());
    // Failure to run becomes -1, which lookUpRoute tells apart from an exit status by its sign.
    if (!status) {
        return -1;
    }
    // Only output that was read replaces what the caller holds.
    if (output != nullptr && lines != QStringList{QString()}) {
        *output = lines;
    }
    return status.value();
}
