#include "helper/dns/QFInterfaceRoutes.h"

#include "helper/system/QFHelperChangeRecord.h"

#include "framework/core/addresses/QFIPNetwork.h"
#include "framework/host/QFRoutingTable.h"

#include <QVariantMap>

namespace {

QString serviceKey(const QString& serviceId, const QString& entity) {
    return QStringLiteral("State:/Network/Service/%1/%2").arg(serviceId, entity);
}

} // namespace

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

std::optional<QFRoute> QFInterfaceRoutes::addHostRouteToServer(const QString& vpnServer) {
    const QFIPAddress server(vpnServer);
    if (!server.isValid()) {
        return std::nullopt;
    }
    const auto current = QFRoutingTable::getRouteForAddress(server, true);
    if (!current || !current.value() || !current.value()->isDefault() ||
        !current.value()->getGateway() || !current.value()->getGateway()->isValid()) {
        return std::nullopt;
    }
    const QString gateway = current.value()->getGateway()->address();
    const QFRoute host = server.ipVersion() == 6
                             ? QFRoute::withAddressPrefixGateway(server.address(), 128, gateway)
                             : QFRoute::withAddressMaskGateway(
                                   server.address(), QStringLiteral("255.255.255.255"), gateway);
    if (!host.isValid()) {
        return std::nullopt;
    }
    // Lives only while a full-DNS request runs; on record before it exists, in case the helper
    // dies meanwhile.
    if (!QFHelperChangeRecord::addRoute(QFRoutingTable::routeArguments(host, true, true),
                                        QFRoutingTable::routeArguments(host, false, true))) {
        return std::nullopt;
    }
    return host;
}

void QFInterfaceRoutes::unscope(QFRoute route) {
    route.setInterfaceScoped(true);
    QFRoutingTable::removeRoute(route);
    route.setInterfaceScoped(false);
    QFRoutingTable::addRoute(route, true);
}

void QFInterfaceRoutes::correctDefaultRoute(int version, const std::optional<QFRoute>& before,
                                            const std::optional<QFRoute>& unscopedBefore,
                                            const std::optional<QFRoute>& now,
                                            const QString& allTraffic,
                                            const QStringList& serviceOrder,
                                            const QString& serviceId, const KeyReader& read) {
    const bool unchanged = before && now && before->getGateway() && now->getGateway() &&
                           before->getGateway()->isEqualToIPAddress(*now->getGateway()) &&
                           !before->interfaceScoped();
    if (!unchanged) {
        if (now) {
            QFRoutingTable::removeRoute(*now);
        }
        if (unscopedBefore) {
            unscope(*unscopedBefore);
        }
        return;
    }
    if (allTraffic.contains(QString::number(version))) {
        return; // the tunnel carries all of this version's traffic: its default route stays
    }
    QFRoutingTable::removeRoute(*now);
    const QString entity = version == 6 ? QStringLiteral("IPv6") : QStringLiteral("IPv4");
    for (const QString& other : serviceOrder) {
        if (other == serviceId) {
            continue;
        }
        const QVariant state = read(serviceKey(other, entity));
        if (!state.isValid()) {
            continue;
        }
        const QString name = state.toMap().value(QStringLiteral("InterfaceName")).toString();
        if (const auto route = defaultRoute(version, name)) {
            unscope(*route);
            return;
        }
    }
}

void QFInterfaceRoutes::restoreIPv6DefaultRoutes(const QStringList& serviceOrder,
                                                 const QString& serviceId, const KeyReader& read) {
    bool first = true;
    for (const QString& other : serviceOrder) {
        if (other == serviceId) {
            continue;
        }
        QString interface;
        std::optional<QFIPAddress> gateway;
        const QVariant state = read(serviceKey(other, QStringLiteral("IPv6")));
        if (state.isValid()) {
            const QVariantMap map = state.toMap();
            interface = map.value(QStringLiteral("InterfaceName")).toString();
            const QString router = map.value(QStringLiteral("Router")).toString();
            if (interface.isEmpty() || router.isEmpty()) {
                continue;
            }
            gateway = QFIPAddress(router);
        } else {
            interface = read(QStringLiteral("Setup:/Network/Service/%1/Interface").arg(other))
                            .toMap()
                            .value(QStringLiteral("DeviceName"))
                            .toString();
            if (interface.isEmpty()) {
                continue;
            }
        }
        const std::optional<QFRoute> route = defaultRoute(6, interface);
        if (route && gateway) {
            if (!route->interfaceScoped() && route->getGateway() &&
                route->getGateway()->isEqualToIPAddress(*gateway)) {
                QFRoutingTable::removeRoute(*route);
                if (first) {
                    QFRoutingTable::addRoute(
                        QFRoute::withNetworkGatewayInterface(QFIPNetwork(QStringLiteral("::"), 0),
                                                             *gateway, interface),
                        false);
                }
            }
        } else if (route) {
            QFRoutingTable::removeRoute(*route);
        } else if (gateway) {
            QFRoute added = QFRoute::withNetworkGatewayInterface(
                QFIPNetwork(QStringLiteral("::"), 0), *gateway, interface);
            added.setInterfaceScoped(!first);
            QFRoutingTable::addRoute(added, false);
        }
        if (gateway) {
            first = false;
        }
    }
}
