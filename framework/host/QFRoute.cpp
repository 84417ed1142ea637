/** @brief One entry of the host's routing table: network, gateway or link, interface and flags. */
#include "framework/host/QFRoute.h"

#include <QHash>

namespace {

// Builds routes, checks them, and turns them into the text that identifies them. The factories
// start from an empty route and pass their input to one of the setters, so a refused input shows
// up as an empty route rather than an error. Equality and hashing both go through the description,
// which makes its format part of a route's identity: changing it changes which routes count as the
// same. This helper keeps an absent part distinct from an empty one.
QString orNull(const QString& text) {
    return text.isNull() ? QStringLiteral("(null)") : text;
}

} // namespace

QFRoute QFRoute::withNetworkGateway(const QFIPNetwork& network, const QFIPAddress& gateway) {
    QFRoute route;
    route.setNetwork(network, gateway);
    return route;
}

QFRoute QFRoute::withAddressMaskGateway(const QString& address, const QString& mask,
                                        const QString& gateway) {
    QFRoute route;
    const QFIPNetwork network(address, mask);
    const QFIPAddress router(gateway);
    // The setter only compares the two versions with each other and would accept an IPv6 pair, so
    // version 4 is demanded here. An IPv4 network with gateway "fe80::1" gives an empty route.
    if (network.ipVersion() == 4 && router.ipVersion() == 4) {
        route.setNetwork(network, router);
    }
    return route;
}

QFRoute QFRoute::withAddressPrefixGateway(const QString& address, qint64 prefix,
                                          const QString& gateway) {
    QFRoute route;
    const QFIPNetwork network(address, prefix);
    const QFIPAddress router(gateway);
    if (network.ipVersion() == 6 && router.ipVersion() == 6) {
        route.setNetwork(network, router);
    }
    return route;
}

QFRoute QFRoute::withNetworkInterface(const QFIPNetwork& network, const QString& interface) {
    QFRoute route;
    route.setNetworkInterface(network, interface);
    return route;
}

QFRoute QFRoute::withNetworkLinkLocalGateway(const QFIPNetwork& network,
                                             const QString& linkLocalGateway,
                                             const QString& interface) {
    QFRoute route;
    route.setNetworkLinkLocalGateway(network, linkLocalGateway, interface);
    return route;
}

QFRoute QFRoute::withNetworkGatewayInterface(const QFIPNetwork& network, const QFIPAddress& gateway,
                                             const QString& interface) {
    QFRoute route;
    route.setNetworkGatewayInterface(network, gateway, interface);
    return route;
}

QFRoute QFRoute::withAddressMaskInterface(const QString& address, const QString& mask,
                                          const QString& interface) {
    QFRoute route;
    const QFIPNetwork network(address, mask);
    // `setNetworkInterface` checks no version, so this is the only place where a text that is not
    // IPv4 is turned away.
    if (network.ipVersion() == 4) {
        route.setNetworkInterface(network, interface);
    }
    return route;
}

QFRoute QFRoute::withAddressPrefixInterface(const QString& address, qint64 prefix,
                                            const QString& interface) {
    QFRoute route;
    const QFIPNetwork network(address, prefix);
    // The IPv6 counterpart: an IPv4 address with a prefix leaves the route empty.
    if (network.ipVersion() == 6) {
        route.setNetworkInterface(network, interface);
    }
    return route;
}

void QFRoute::setNetwork(const QFIPNetwork& network, const QFIPAddress& gateway) {
    // On a mismatch the route keeps all its earlier values, so a caller reusing a route cannot
    // tell from the call that nothing was stored.
    if (network.ipVersion() != gateway.ipVersion()) {
        return;
    }
    m_addressMask = network;
    m_gateway = gateway;
    m_interface = QString();
}

// Takes the gateway as text and checks no versions. A gateway stored earlier remains and still
// appears in the description, while the link text does not.
void QFRoute::setNetworkLinkLocalGateway(const QFIPNetwork& network,
                                         const QString& linkLocalGateway,
                                         const QString& interface) {
    m_addressMask = network;
    m_linkLocal = true;
    m_linkLocalGateway = linkLocalGateway;
    m_interface = interface;
}

void QFRoute::setNetworkGatewayInterface(const QFIPNetwork& network, const QFIPAddress& gateway,
                                         const QString& interface) {
    if (network.ipVersion() != gateway.ipVersion()) {
        return;
    }
    m_addressMask = network;
    m_gateway = gateway;
    m_interface = interface;
}

void QFRoute::setNetworkInterface(const QFIPNetwork& network, const QString& interface) {
    m_addressMask = network;
    // An old gateway would otherwise stay in the description and make this route differ from a
    // fresh one to the same interface.
    m_gateway.reset();
    m_interface = interface;
}

bool QFRoute::isValid() const {
    if (!m_addressMask || !m_addressMask->isValid()) {
        return false;
    }
    // The interface name counts only for link-local routes. A route from `setNetworkInterface`
    // alone has neither a gateway nor that mark, so it reads as not valid until
    // `setLinkLocal(true)` or a gateway is added.
    return (m_gateway && m_gateway->isValid()) || (m_linkLocal && !m_interface.isEmpty());
}

bool QFRoute::isDefault() const {
    return m_addressMask && m_addressMask->isDefault();
}

// Two empty routes are equal, both reading "(null), (null), (null)". A null interface name and an
// empty one differ, since only the null one becomes "(null)".
bool QFRoute::isEqualToRoute(const QFRoute& other) const {
    return description() == other.description();
}

QString QFRoute::description() const {
    // One `arg` call with three texts replaces all the markers in a single pass, so a percent sign
    // inside an address or interface name is not taken for a marker.
    return QStringLiteral("%1, %2, %3")
        .arg(orNull(m_addressMask ? m_addressMask->addressAndMask() : QString()),
             orNull(m_gateway ? m_gateway->address() : QString()), orNull(m_interface));
}

// Routes that differ only in flags, such as `blackholed`, hash alike and compare equal, so a hash
// set holds just one of them.
size_t qHash(const QFRoute& route, size_t seed) {
    return qHash(route.description(), seed);
}
