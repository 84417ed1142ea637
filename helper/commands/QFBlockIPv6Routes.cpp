/** @brief The "addBlockIPv6Routes" and "removeBlockIPv6Routes" commands: IPv6 reject routes. */
#include "helper/commands/QFBlockIPv6Routes.h"

#include "framework/host/QFRoutingTable.h"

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

void runForEach(bool add) {
    for (const QFRoute& route : QFBlockIPv6Routes::routes()) {
        QFRoutingTable::runTask(QStringLiteral("/sbin/route"), routeArguments(route, add));
    }
}

} // namespace

QList<QFRoute> QFBlockIPv6Routes::routes() {
    const QString loopback = QStringLiteral("::1");
    return {QFRoute::withAddressPrefixGateway(QStringLiteral("2000::"), 4, loopback),
            QFRoute::withAddressPrefixGateway(QStringLiteral("3000::"), 4, loopback),
            QFRoute::withAddressPrefixGateway(QStringLiteral("fc00::"), 7, loopback)};
}

void QFBlockIPv6Routes::addBlockIPv6Routes() {
    runForEach(true);
}

void QFBlockIPv6Routes::removeBlockIPv6Routes() {
    runForEach(false);
}
