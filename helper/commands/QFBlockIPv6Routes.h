/** @brief The "addBlockIPv6Routes" and "removeBlockIPv6Routes" commands: IPv6 reject routes. */
#pragma once

#include "framework/host/QFRoute.h"

#include <QList>

/// Three reject routes that keep IPv6 traffic to the global unicast (2000::/4, 3000::/4) and
/// unique-local (fc00::/7) ranges from leaving by any route less specific than them. The route
/// tool's results are not reported: a route that cannot be added or removed does not stop the
/// others, and the commands are answered {"status": "OK"}. Each route the helper adds is on the
/// change record until it is removed (QFHelperChangeRecord), so none outlives a helper that dies.
/// Class operations, any thread.
class QFBlockIPv6Routes {
public:
    /// The three routes, in the order they are added and removed.
    static QList<QFRoute> routes();

    static void addBlockIPv6Routes();
    static void removeBlockIPv6Routes();
};
