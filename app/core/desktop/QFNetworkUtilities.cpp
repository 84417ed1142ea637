/*
 * Reads routes, addresses and traffic counters of the host directly, but hands each change of the
 * network to the helper as a named message. Both IP versions share the same route look-up, which
 * takes the version as a parameter, and the look-ups by interface share one reading of its
 * configuration. The readers answer with an empty result when something is not found, while the
 * senders learn nothing about the outcome.
 */
#include "app/core/desktop/QFNetworkUtilities.h"

#include "app/core/TolvaneAppDelegate.h"
#include "framework/core/addresses/QFHost.h"
#include "framework/host/QFNetworkInterface.h"
#include "framework/host/QFRoute.h"
#include "framework/host/QFRoutingTable.h"
#include "framework/ipc/QFTolvaneIPCConnection.h"
#include "framework/platform/netlink/QFLinkTable.h"

#include <QVariantMap>

namespace {

/// `text` as an address of `version`, or its host name's first address of that version.
std::optional<QFIPAddress> addressOfVersion(const QString& text, int version) {
    const QFIPAddress literal(text);
    if (literal.isValid()) {
        // A literal of the other version ends here without a result and is not tried as a host
        // name: "::1" asked for as version 4 gives none.
        return literal.ipVersion() == version ? std::optional<QFIPAddress>(literal) : std::nullopt;
    }
    const auto host = QFHost::hostWithName(text);
    return version == 6 ? host->addressIPv6() : host->addressIPv4();
}

// Gives the gateway and the interface by which packets to `destination` leave. The gateway in the
// result is of the version asked for and the interface name is not empty; if either cannot be met,
// there is no result.
std::optional<QFNetworkUtilities::RouteAndInterface> routeAndInterface(const QString& destination,
                                                                       int version) {
    // The text "0/0" selects the default route for both versions, IPv6 included.
    const bool isDefault = destination == QStringLiteral("0/0");
    std::optional<QFRoute> route;
    if (isDefault) {
        const auto found = QFRoutingTable::getDefaultRouteForIPVersion(version);
        if (found.ok()) {
            route = found.value();
        }
    } else if (const auto address = addressOfVersion(destination, version)) {
        const auto found = QFRoutingTable::getRouteForAddress(*address, false);
        if (found.ok()) {
            route = found.value();
        }
    }
    // Failed look-ups, names without an address of this version and routes without an interface
    // all end here.
    if (!route || route->interface().isEmpty()) {
        return std::nullopt;
    }
    std::optional<QFIPAddress> gateway = route->getGateway();
    // Only the gateway is borrowed; the interface stays that of the route found. If the
    // destination is reached directly through eth0 and the default route uses gateway G on wlan0,
    // the result is G with eth0. The test of `isDefault` keeps the recursion one level deep: a
    // default route without a gateway does not ask for itself again.
    if (!gateway && !isDefault) {
        // A route through an interface alone: the packets leave by the default gateway's.
        const auto defaultRoute = routeAndInterface(QStringLiteral("0/0"), version);
        if (defaultRoute) {
            gateway = defaultRoute->first;
        }
    }
    // A route can have a next hop of the other IP version, as an IPv4 route through an IPv6
    // gateway does. It is turned down, so that callers can use the address as one of `version`.
    if (!gateway || gateway->ipVersion() != version) {
        return std::nullopt;
    }
    return QFNetworkUtilities::RouteAndInterface{*gateway, route->interface()};
}

QFNetworkUtilities::RouteTexts routeTexts(const QString& addressOrHost, int version) {
    const auto address = addressOfVersion(addressOrHost, version);
    if (!address) {
        return {};
    }
    // Passes the resolved address on as text, so the look-up parses a literal and does not resolve
    // the host name a second time, which could give another address.
    const auto found = routeAndInterface(address->address(), version);
    if (!found) {
        return {};
    }
    return {found->first.address(), found->second};
}

void sendToHelper(const QString& command, const QVariantMap& content = {}) {
    const auto delegate = TolvaneAppDelegate::shared();
    const auto channel = delegate ? delegate->getTolvaneIPC() : nullptr;
    // Without a delegate or a channel the message is dropped and the caller is not told.
    if (channel) {
        channel->sendMessage(command, content);
    }
}

/// Absent values are left out rather than sent empty.
void insertText(QVariantMap& content, const char* key, const QString& value) {
    if (!value.isEmpty()) {
        content.insert(QString::fromLatin1(key), value);
    }
}

QVariantMap ipv4Route(const QString& address, const QString& mask, const QString& gateway) {
    QVariantMap content;
    insertText(content, "address", address);
    insertText(content, "mask", mask);
    insertText(content, "gateway", gateway);
    return content;
}

QVariantMap ipv6Route(const QString& address, qint64 prefix, const QString& gateway) {
    // The prefix is sent even when it is 0, since that is a valid length, the one that covers
    // every address. Only empty texts are left out.
    QVariantMap content{{QStringLiteral("prefix"), prefix}};
    insertText(content, "address", address);
    insertText(content, "gateway", gateway);
    return content;
}

} // namespace

bool QFNetworkUtilities::isValidIP4Address(const QString& text) {
    // Relies on a text that cannot be parsed reporting some version other than 4; the IPv6 test
    // below relies on the same for 6.
    return QFIPAddress(text).ipVersion() == 4;
}

bool QFNetworkUtilities::isValidIP6Address(const QString& text) {
    return QFIPAddress(text).ipVersion() == 6;
}

std::optional<std::pair<quint64, quint64>>
QFNetworkUtilities::getTrafficTotals(const QString& interface) {
    const auto link = QFLinkTable::link(interface);
    // A link without counters gives no result instead of zeros, so that "unknown" differs from "no
    // traffic yet". The pair holds received bytes first, then sent bytes.
    if (!link.ok() || !link.value().hasCounters) {
        return std::nullopt;
    }
    return std::pair{link.value().receivedBytes, link.value().sentBytes};
}

std::optional<QFNetworkUtilities::RouteAndInterface>
QFNetworkUtilities::getIPv4RouteAndInterfaceForAddress(const QString& destination) {
    return routeAndInterface(destination, 4);
}

std::optional<QFNetworkUtilities::RouteAndInterface>
QFNetworkUtilities::getIPv6RouteAndInterfaceForAddress(const QString& destination) {
    return routeAndInterface(destination, 6);
}

std::optional<QFIPAddress> QFNetworkUtilities::getDefaultRoute() {
    const auto found = routeAndInterface(QStringLiteral("0/0"), 4);
    return found ? std::optional<QFIPAddress>(found->first) : std::nullopt;
}

std::optional<QFIPAddress> QFNetworkUtilities::getDefaultIPv6Route() {
    const auto found = routeAndInterface(QStringLiteral("0/0"), 6);
    return found ? std::optional<QFIPAddress>(found->first) : std::nullopt;
}

QFNetworkUtilities::RouteTexts
QFNetworkUtilities::getRouteForAddress(const QString& addressOrHost) {
    return routeTexts(addressOrHost, 4);
}

QFNetworkUtilities::RouteTexts
QFNetworkUtilities::getRouteForIPv6Address(const QString& addressOrHost) {
    return routeTexts(addressOrHost, 6);
}

QFInterfaceConfiguration QFNetworkUtilities::getIfconfigData(const QString& interface) {
    QFInterfaceConfiguration configuration;
    // Addresses are collected in the order they are reported, and the look-ups below take the
    // first of them. For the hardware address and the MTU the last entry wins. Address entries
    // without a network and entries of other kinds are passed over.
    for (const QFNetworkInterface::InterfaceEntry& entry :
         QFNetworkInterface::getIfconfigData(interface)) {
        if (entry.kind == QStringLiteral("inet") && entry.network) {
            configuration.inet.append({*entry.network, entry.peer});
        } else if (entry.kind == QStringLiteral("inet6") && entry.network) {
            configuration.inet6.append(*entry.network);
        } else if (entry.kind == QStringLiteral("ether")) {
            configuration.ether = entry.etherAddress;
        } else if (entry.kind == QStringLiteral("mtu")) {
            configuration.mtu = entry.mtu;
        }
    }
    return configuration;
}

std::optional<QFIPNetwork> QFNetworkUtilities::getIPAddressForInterface(const QString& interface) {
    const QFInterfaceConfiguration configuration = getIfconfigData(interface);
    if (configuration.inet.isEmpty()) {
        return std::nullopt;
    }
    return configuration.inet.first().network;
}

std::optional<QFIPNetwork>
QFNetworkUtilities::getIPv6AddressForInterface(const QString& interface) {
    const QFInterfaceConfiguration configuration = getIfconfigData(interface);
    if (configuration.inet6.isEmpty()) {
        return std::nullopt;
    }
    return configuration.inet6.first();
}

QString QFNetworkUtilities::getMACAddressForInterface(const QString& interface) {
    const QFInterfaceConfiguration configuration = getIfconfigData(interface);
    // An interface without an "ether" entry gives a null string.
    return configuration.ether ? configuration.ether->address() : QString();
}

QStringList QFNetworkUtilities::dnsLookupAddress(const QString& name, int ipVersion) {
    const auto host = QFHost::hostWithName(name);
    QStringList texts;
    for (const QFIPAddress& address :
         ipVersion == 6 ? host->addressesIPv6() : host->addressesIPv4()) {
        texts.append(address.address());
    }
    return texts;
}

void QFNetworkUtilities::resetNetwork() {
    sendToHelper(QStringLiteral("resetNetwork"));
}

// The gateway travels under the key "destAddress", not under "gateway" as in the route messages.
// The result is false whether or not a message went out, so it says nothing about success.
bool QFNetworkUtilities::setIPAddress(const QString& address, const QString& gateway,
                                      const QString& mask, const QString& interface) {
    QVariantMap content;
    insertText(content, "address", address);
    insertText(content, "destAddress", gateway);
    insertText(content, "mask", mask);
    insertText(content, "interface", interface);
    sendToHelper(QStringLiteral("setIPAddress"), content);
    return false;
}

// The command is spelled "setIP6Address", without the "v" that the IPv6 route commands have. The
// result is the same constant as for IPv4.
bool QFNetworkUtilities::setIPv6Address(const QString& address, const QString& gateway,
                                        qint64 prefix, const QString& interface) {
    QVariantMap content{{QStringLiteral("prefix"), prefix}};
    insertText(content, "address", address);
    insertText(content, "destAddress", gateway);
    insertText(content, "interface", interface);
    sendToHelper(QStringLiteral("setIP6Address"), content);
    return false;
}

void QFNetworkUtilities::addIPv4RouteWithAddress(const QString& address, const QString& mask,
                                                 const QString& gateway) {
    sendToHelper(QStringLiteral("addIPv4Route"), ipv4Route(address, mask, gateway));
}

// Built by the same function as the addition, so equal arguments describe the route with the same
// keys and values in both messages.
void QFNetworkUtilities::removeIPv4RouteWithAddress(const QString& address, const QString& mask,
                                                    const QString& gateway) {
    sendToHelper(QStringLiteral("removeIPv4Route"), ipv4Route(address, mask, gateway));
}

void QFNetworkUtilities::addIPv6RouteWithAddress(const QString& address, qint64 prefix,
                                                 const QString& gateway) {
    sendToHelper(QStringLiteral("addIPv6Route"), ipv6Route(address, prefix, gateway));
}

void QFNetworkUtilities::removeIPv6RouteWithAddress(const QString& address, qint64 prefix,
                                                    const QString& gateway) {
    sendToHelper(QStringLiteral("removeIPv6Route"), ipv6Route(address, prefix, gateway));
}

void QFNetworkUtilities::setMTU(qint64 mtu, const QString& interface) {
    QVariantMap content{{QStringLiteral("mtu"), mtu}};
    insertText(content, "interface", interface);
    sendToHelper(QStringLiteral("setMTU"), content);
}

// Covers IPv4 only. An empty gateway still sends the command, with no "gateway" key in its
// content.
void QFNetworkUtilities::setDefaultRoute(const QString& gateway) {
    QVariantMap content;
    insertText(content, "gateway", gateway);
    sendToHelper(QStringLiteral("setDefaultIPv4Route"), content);
}
