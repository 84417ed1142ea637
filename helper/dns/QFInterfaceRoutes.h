/** @brief The route steps of the interface-DNS commands: routers, server host route, defaults. */
#pragma once

#include "framework/core/addresses/QFIPAddress.h"
#include "framework/host/QFRoute.h"

#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <optional>
#include <utility>

/// Class operations over the kernel's routing table (QFRoutingTable). A table that cannot be read
/// counts as holding no route, and a route that cannot be changed is passed over: these steps only
/// tidy up after the primary service changes, and the DNS settings stand without them.
/// Any thread.
class QFInterfaceRoutes {
public:
    using KeyReader = std::function<QVariant(const QString& key)>;

    /// The gateway and interface that `route -n get <destination>` reports, when the gateway is
    /// an IPv4 address.
    static std::optional<std::pair<QFIPAddress, QString>>
    getIPv4RouteAndInterfaceForAddress(const QString& destination);
    /// The router of `interface`: the gateway of "0/1" when both halves of the IPv4 space go
    /// through it, else the gateway of its default IPv4 route.
    static std::optional<QFIPAddress> getIPv4RouterForInterface(const QString& interface);

    /// A default route of `version` on `interface`, or not interface-scoped for a null name.
    static std::optional<QFRoute> defaultRoute(int version, const QString& interface = QString());

    /// Adds a host route to `vpnServer` through the gateway of its current route, when that
    /// route is a default route; the route added, to be removed later.
    static std::optional<QFRoute> addHostRouteToServer(const QString& vpnServer);

    /// After the service of `interface` became first in `serviceOrder`: puts the default route
    /// of `version` right again. `before` and `now` are the interface's default routes before the
    /// change and now, `unscopedBefore` the host's unscoped default route before the change.
    static void correctDefaultRoute(int version, const std::optional<QFRoute>& before,
                                    const std::optional<QFRoute>& unscopedBefore,
                                    const std::optional<QFRoute>& now, const QString& allTraffic,
                                    const QStringList& serviceOrder, const QString& serviceId,
                                    const KeyReader& read);

    /// After a service left the order: gives the remaining services in `serviceOrder` (other
    /// than `serviceId`) their IPv6 default routes back, the first one unscoped.
    static void restoreIPv6DefaultRoutes(const QStringList& serviceOrder, const QString& serviceId,
                                         const KeyReader& read);

private:
    /// Removes `route` as a scoped route and adds it back unscoped and static.
    static void unscope(QFRoute route);
};
