/*
 * Reads a tunnel's router and default routes from the kernel's routing table, and makes two
 * changes there: adding a host route to the VPN server and taking a default route off the tunnel.
 * No state is kept between calls, so the caller holds the earlier default route and passes it in
 * with the current one. Failed look-ups and absent routes both give an empty optional; only the
 * two changing steps can return an error.
 */
#include "helper/dns/QFInterfaceRoutes.h"

#include "helper/system/changes/QFHelperChangeRecord.h"
#include "helper/system/changes/QFSetAsideRoutes.h"

#include "framework/core/addresses/QFIPNetwork.h"
#include "framework/host/QFRoutingTable.h"

std::optional<std::pair<QFIPAddress, QString>>
QFInterfaceRoutes::getIPv4RouteAndInterfaceForAddress(const QString& destination) {
    const QFRoutingTable::RouteLookUp found = QFRoutingTable::lookUpRoute(destination);
    const std::optional<QString>& gateway = found.gateway;
    const std::optional<QString>& interface = found.interfaceName;
    if (!gateway || !interface) {
        return std::nullopt;
    }
    const QFIPAddress address(*gateway);
    if (address.ipVersion() != 4) {
        return std::nullopt;
    }
    return std::make_pair(address, *interface);
}

std::optional<QFIPAddress> QFInterfaceRoutes::getIPv4RouterForInterface(const QString& interface) {
    const auto lower = getIPv4RouteAndInterfaceForAddress(QStringLiteral("0/1"));
    const auto upper = getIPv4RouteAndInterfaceForAddress(QStringLiteral("128/1"));
    if (lower && upper && lower->second == interface && upper->second == interface) {
        return lower->first;
    }
    const std::optional<QFRoute> route = defaultRoute(4, interface);
    if (route && route->getGateway()) {
        return *route->getGateway();
    }
    return std::nullopt;
}

std::optional<QFRoute> QFInterfaceRoutes::defaultRoute(int version, const QString& interface) {
    auto route = QFRoutingTable::getDefaultRouteForIPVersion(version, interface);
    return route ? route.value() : std::nullopt;
}

QFResult<std::optional<QFRoute>> QFInterfaceRoutes::addHostRouteToServer(const QString& vpnServer) {
    const QFIPAddress server(vpnServer);
    if (!server.isValid()) {
        return std::optional<QFRoute>();
    }
    const auto current = QFRoutingTable::getRouteForAddress(server, true);
    // A server reached by a more specific route gets no host route, and without a valid gateway
    // none can be built. Both cases are a success holding no route, so the caller has nothing to
    // remove later.
    if (!current || !current.value() || !current.value()->isDefault() ||
        !current.value()->getGateway() || !current.value()->getGateway()->isValid()) {
        return std::optional<QFRoute>();
    }
    const QString gateway = current.value()->getGateway()->address();
    const QFRoute host = server.ipVersion() == 6
                             ? QFRoute::withAddressPrefixGateway(server.address(), 128, gateway)
                             : QFRoute::withAddressMaskGateway(
                                   server.address(), QStringLiteral("255.255.255.255"), gateway);
    if (!host.isValid()) {
        return std::optional<QFRoute>();
    }
    // Lives only while a full-DNS request runs; on record before it exists, in case the helper
    // dies meanwhile.
    const QFResult<bool> added =
        QFHelperChangeRecord::addRouteIfRecorded(QFRoutingTable::routeArguments(host, true, true),
                                                 QFRoutingTable::routeArguments(host, false, true));
    if (!added) {
        return added.error();
    }
    return added.value() ? std::optional<QFRoute>(host) : std::nullopt;
}

QFStatus QFInterfaceRoutes::correctDefaultRoute(int version, const std::optional<QFRoute>& before,
                                                const std::optional<QFRoute>& now,
                                                const QString& allTraffic,
                                                const QString& interface) {
    if (!now) {
        return {};
    }
    const bool unchanged = before && before->getGateway() && now->getGateway() &&
                           before->getGateway()->isEqualToIPAddress(*now->getGateway()) &&
                           !before->interfaceScoped();
    // Searches the text for the version's digit: "46" matches both versions, while with "4" an
    // IPv6 default route is set aside even when unchanged.
    if (unchanged && allTraffic.contains(QString::number(version))) {
        return {}; // the tunnel carries all of this version's traffic: its default route stays
    }
    const QFResult<bool> setAside = QFSetAsideRoutes::setAside(*now, interface);
    if (!setAside) {
        return setAside.error();
    }
    return {};
}
