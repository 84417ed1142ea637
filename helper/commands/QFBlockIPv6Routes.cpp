/** @brief The "addBlockIPv6Routes" and "removeBlockIPv6Routes" commands: IPv6 reject routes. */
#include "helper/commands/QFBlockIPv6Routes.h"

#include "helper/system/changes/QFHelperChangeRecord.h"

namespace {

QStringList routeArguments(const QFRoute& route, bool add) {
    return {add ? QStringLiteral("add") : QStringLiteral("delete"),
            QStringLiteral("-inet6"),
            route.getNetwork()->address(),
            route.getGateway()->address(),
            QStringLiteral("-prefixlen"),
            QString::number(route.getNetwork()->prefix()),
            QStringLiteral("-reject")};
}

} // namespace

QList<QFRoute> QFBlockIPv6Routes::routes() {
    const QString loopback = QStringLiteral("::1");
    return {QFRoute::withAddressPrefixGateway(QStringLiteral("2000::"), 4, loopback),
            QFRoute::withAddressPrefixGateway(QStringLiteral("3000::"), 4, loopback),
            QFRoute::withAddressPrefixGateway(QStringLiteral("fc00::"), 7, loopback)};
}

// Reject routes bound to no tunnel outlive a helper that dies: each is on record before it
// exists, so that the clean-up at the next start (or at boot) takes it away.
void QFBlockIPv6Routes::addBlockIPv6Routes() {
    for (const QFRoute& route : routes()) {
        (void)QFHelperChangeRecord::addRoute(routeArguments(route, true),
                                             routeArguments(route, false));
    }
}

void QFBlockIPv6Routes::removeBlockIPv6Routes() {
    for (const QFRoute& route : routes()) {
        (void)QFHelperChangeRecord::deleteRoute(routeArguments(route, false));
    }
}
