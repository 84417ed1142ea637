/** @brief The store keys the operating system fills: interfaces' IPv4, IPv6 and link state, global
 * IPv4. */
#include "framework/platform/store/QFInterfaceKeys.h"

#include "framework/core/addresses/QFIPAddress.h"
#include "framework/core/addresses/QFIPNetwork.h"

#include <sys/socket.h>

#include <QHash>

#include <algorithm>

namespace {

const QString kInterfacePrefix = QStringLiteral("State:/Network/Interface/");

} // namespace

// The links are read first because their index-to-name table decides what else counts: an address
// or route whose index has no link here is left out.
QVariantMap QFInterfaceKeys::build(const QList<QFLinkRecord>& links,
                                   const QList<QFAddressRecord>& addresses,
                                   const QList<QFKernelRoute>& ipv4Routes) {
    QVariantMap keys;
    QHash<int, QString> names;
    QStringList interfaces;
    for (const QFLinkRecord& link : links) {
        names.insert(link.index, link.name);
        interfaces.append(link.name);
        keys.insert(kInterfacePrefix + link.name + QStringLiteral("/Link"),
                    QVariantMap{{QStringLiteral("Active"), link.running || link.up}});
    }
    keys.insert(QStringLiteral("State:/Network/Interface"),
                QVariantMap{{QStringLiteral("Interfaces"), interfaces}});

    // Values are gathered per interface before any key is made, since an interface may have
    // several addresses. operator[] creates the map at the first address, so an interface without
    // one gets no key.
    QHash<QString, QVariantMap> ipv4;
    QHash<QString, QVariantMap> ipv6;
    for (const QFAddressRecord& address : addresses) {
        const QString name = names.value(address.index);
        if (name.isEmpty()) {
            continue;
        }
        if (address.family == AF_INET) {
            QVariantMap& value = ipv4[name];
            value[QStringLiteral("Addresses")] =
                value.value(QStringLiteral("Addresses")).toList()
                << QFIPAddress::addressTextWithBytes(address.local);
            value[QStringLiteral("SubnetMasks")] =
                value.value(QStringLiteral("SubnetMasks")).toList()
                << QFIPNetwork::ipv4CIDRToMask(std::clamp(address.prefixLength, 0, 32));
            if (!address.peer.isEmpty()) {
                value[QStringLiteral("DestAddresses")] =
                    value.value(QStringLiteral("DestAddresses")).toList()
                    << QFIPAddress::addressTextWithBytes(address.peer);
            }
        } else {
            QVariantMap& value = ipv6[name];
            value[QStringLiteral("Addresses")] =
                value.value(QStringLiteral("Addresses")).toList()
                << QFIPAddress::addressTextWithBytes(address.local);
            value[QStringLiteral("PrefixLength")] =
                value.value(QStringLiteral("PrefixLength")).toList()
                << QVariant(qlonglong(address.prefixLength));
            // One zero per address keeps Flags as long as Addresses and PrefixLength, which are
            // matched by position.
            value[QStringLiteral("Flags")] = value.value(QStringLiteral("Flags")).toList()
                                             << QVariant(qlonglong(0));
        }
    }
    for (auto it = ipv4.cbegin(); it != ipv4.cend(); ++it) {
        keys.insert(kInterfacePrefix + it.key() + QStringLiteral("/IPv4"), it.value());
    }
    for (auto it = ipv6.cbegin(); it != ipv6.cend(); ++it) {
        keys.insert(kInterfacePrefix + it.key() + QStringLiteral("/IPv6"), it.value());
    }

    // The primary interface is the one that carries the default traffic: an interface with
    // unscoped routes for both halves of the address space (how a tunnel takes all traffic
    // without replacing the default route) wins by longest match; otherwise the best unscoped
    // default route (lowest metric) decides.
    const auto usable = [&](const QFKernelRoute& route) {
        // The name check matters later: PrimaryInterface is looked up in the same table and would
        // be empty for an unknown index.
        return !route.interfaceScoped && !route.reject && !route.blackhole &&
               names.contains(route.interfaceIndex);
    };
    const QFKernelRoute* best = nullptr;
    for (const QFKernelRoute& lower : ipv4Routes) {
        if (!usable(lower) || lower.prefixLength != 1 || lower.destination != QByteArray(4, 0)) {
            continue;
        }
        for (const QFKernelRoute& upper : ipv4Routes) {
            if (usable(upper) && upper.prefixLength == 1 &&
                upper.destination == QByteArray::fromHex("80000000") &&
                upper.interfaceIndex == lower.interfaceIndex) {
                // The search goes on after a match, so with several such interfaces the last one
                // in route order is taken. The pointer refers into ipv4Routes, which outlives its
                // use here.
                best = &lower;
            }
        }
    }
    const bool tunnelTakesAll = best != nullptr;
    for (const QFKernelRoute& route : ipv4Routes) {
        // Skipped altogether once a pair of halves was found, whatever the metrics. Otherwise
        // metrics 600, 100, 100 select the second route: the strict comparison keeps the earlier
        // one on a tie.
        if (!tunnelTakesAll && route.prefixLength == 0 && usable(route) &&
            (best == nullptr || route.metric < best->metric)) {
            best = &route;
        }
    }
    if (best != nullptr) {
        QVariantMap global{{QStringLiteral("PrimaryInterface"), names.value(best->interfaceIndex)}};
        // A route that sends straight onto its link has no gateway, so Router is left out rather
        // than set to an empty text.
        if (!best->gateway.isEmpty()) {
            global.insert(QStringLiteral("Router"),
                          QFIPAddress::addressTextWithBytes(best->gateway));
        }
        keys.insert(QStringLiteral("State:/Network/Global/IPv4"), global);
    }
    return keys;
}

// The three reads happen one after another, not as one snapshot, so an address may belong to a
// link the first read did not see; build() drops it. Failing to read the routes is tolerated and
// only costs the global IPv4 key.
QVariantMap QFInterfaceKeys::current() {
    auto links = QFLinkTable::links();
    auto addresses = QFLinkTable::addresses();
    auto routes = QFKernelRoutes::dump(AF_INET);
    if (!links || !addresses) {
        return {};
    }
    return build(links.value(), addresses.value(),
                 routes ? routes.value() : QList<QFKernelRoute>());
}

bool QFInterfaceKeys::isSynthesised(const QString& key) {
    if (key == QStringLiteral("State:/Network/Interface") ||
        key == QStringLiteral("State:/Network/Global/IPv4")) {
        return true;
    }
    if (!key.startsWith(kInterfacePrefix)) {
        return false;
    }
    // Decided by the text alone, without asking whether the interface exists. "eth0/Link" gives
    // two parts and matches; "/Link" has an empty name and "eth0/IPv4/x" has three parts, so
    // neither does.
    const QStringList parts = key.mid(kInterfacePrefix.size()).split(QLatin1Char('/'));
    return parts.size() == 2 && !parts[0].isEmpty() &&
           (parts[1] == QStringLiteral("IPv4") || parts[1] == QStringLiteral("IPv6") ||
            parts[1] == QStringLiteral("Link"));
}
