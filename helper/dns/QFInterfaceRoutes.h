/** @brief The route steps of the interface-DNS commands: routers, server host route, defaults. */
#pragma once

#include "framework/core/QFError.h"
#include "framework/core/addresses/QFIPAddress.h"
#include "framework/host/QFRoute.h"

#include <QString>

#include <optional>
#include <utility>

/// Class operations over the kernel's routing table (QFRoutingTable). A table that cannot be read
/// counts as holding no route, and a route that cannot be changed is passed over: these steps only
/// tidy up after the primary service changes, and the DNS settings stand without them. A change
/// that could not be put on the helper's record is not made, and said (an error).
/// Any thread.
class QFInterfaceRoutes {
public:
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
    /// route is a default route; the route added, to be removed later. An error when the route
    /// could not be put on the helper's change record: it is not added then.
    static QFResult<std::optional<QFRoute>> addHostRouteToServer(const QString& vpnServer);

    /// After the service of the tunnel `interface` became the primary one: takes the default
    /// route of `version` off the tunnel unless the tunnel had it before, unscoped, through the
    /// same gateway and carries all of that version's traffic (`allTraffic` names the version).
    /// `before` and `now` are the tunnel's default routes before the change and now.
    ///
    /// Where another system scopes the former primary service's default route when a new
    /// service becomes primary, this step also turns that route back into an unscoped one. Here
    /// the primary service follows the routes, never the other way round: the host's default
    /// routes stay where they were, and re-adding them would only add poorer copies beside them
    /// (no protocol, metric or MTU) that outlive the connection. So no other route is touched.
    ///
    /// A route taken away that the helper did not make is set aside for `interface`
    /// (QFSetAsideRoutes): the removal of its DNS puts it back as it was. An error when it could
    /// not be put on record: it stays then.
    [[nodiscard]] static QFStatus correctDefaultRoute(int version,
                                                      const std::optional<QFRoute>& before,
                                                      const std::optional<QFRoute>& now,
                                                      const QString& allTraffic,
                                                      const QString& interface);
};
