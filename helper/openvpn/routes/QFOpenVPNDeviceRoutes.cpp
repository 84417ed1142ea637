/** @brief Routes through an OpenVPN connection's own tunnel device, beside other tunnels that hold
 *  the same networks. */
#include "helper/openvpn/routes/QFOpenVPNDeviceRoutes.h"

#include "framework/core/QFLog.h"
#include "framework/core/addresses/QFIPAddress.h"
#include "framework/host/QFRoutingTable.h"
#include "framework/platform/netlink/QFLinkTable.h"
#include "helper/system/changes/QFTunnelRouteMetric.h"

#include <sys/socket.h>

#include <algorithm>

namespace {

// Decides whether a gateway lies on a tunnel device and puts routes on that device with the
// system's route tool. An addition first asks who holds the network already, then keeps the wanted
// metric or takes a free one. A move checks the device's own addresses, deletes the route from the
// other tunnel and hands it to the same addition. Nothing is kept between calls: links, addresses
// and holders are looked up afresh each time.
const QString kSubsystem = QStringLiteral("openvpn");

/// Whether the first `prefixLength` bits of two addresses of one family agree.
bool samePrefix(const QByteArray& one, const QByteArray& other, int prefixLength) {
    // Addresses of different families differ in size and never agree. The range check keeps the
    // byte index below inside both arrays; a length of 0 passes and makes any two addresses of one
    // size agree.
    if (one.size() != other.size() || prefixLength < 0 || prefixLength > one.size() * 8) {
        return false;
    }
    for (int bit = 0; bit < prefixLength; ++bit) {
        // Bits count from the most significant one: bit 29 is in byte 3 under mask 0x04 (0x80
        // shifted right by 5).
        const int mask = 0x80 >> (bit % 8);
        if ((one.at(bit / 8) & mask) != (other.at(bit / 8) & mask)) {
            return false;
        }
    }
    return true;
}

QString networkText(const QFKernelRoute& route) {
    return QStringLiteral("%1/%2")
        .arg(QFIPAddress::addressTextWithBytes(route.destination))
        .arg(route.prefixLength);
}

} // namespace

bool QFOpenVPNDeviceRoutes::reaches(const QString& device, const QByteArray& gateway) {
    const int index = device.isEmpty() ? 0 : QFLinkTable::indexOfName(device);
    if (index == 0 || gateway.isEmpty()) {
        return false;
    }
    const QFResult<QList<QFAddressRecord>> addresses = QFLinkTable::addresses(index);
    if (!addresses) {
        QFLog::warning(kSubsystem, addresses.error().message);
        return false;
    }
    return std::any_of(
        addresses.value().cbegin(), addresses.value().cend(), [&](const QFAddressRecord& address) {
            // On a point-to-point link the prefix belongs to the peer's side.
            const QByteArray& network = address.peer.isEmpty() ? address.local : address.peer;
            // An address without a peer leaves `peer` empty, which cannot equal the gateway, since
            // an empty gateway was turned away above.
            return gateway == address.local || gateway == address.peer ||
                   samePrefix(network, gateway, address.prefixLength);
        });
}

QFOpenVPNDeviceRoutes::Outcome QFOpenVPNDeviceRoutes::add(QFKernelRoute route,
                                                          const QString& device) {
    const auto holders = QFTunnelRouteMetric::holdersOf({route});
    if (!holders) {
        QFLog::warning(kSubsystem, holders.error().message);
        return Outcome::Refused;
    }
    const QList<QFTunnelRouteMetric::Holder>& held = holders.value().constFirst();
    // A tunnel route of this device among the holders ends the call before metrics are compared,
    // so no second one is added.
    if (std::any_of(held.cbegin(), held.cend(), [&](const QFTunnelRouteMetric::Holder& holder) {
            return holder.intoTunnel && holder.interfaceName == device;
        })) {
        return Outcome::InPlace;
    }
    // With no holder at the wanted metric the route keeps it; only a clash starts the search for a
    // free one.
    if (std::any_of(held.cbegin(), held.cend(), [&](const QFTunnelRouteMetric::Holder& holder) {
            return holder.metric == route.metric;
        })) {
        QFTunnelRouteMetric::Holder inTheWay;
        const std::optional<quint32> free =
            QFTunnelRouteMetric::freeMetric(held, &inTheWay, route.metric);
        if (!free) {
            QFLog::warning(kSubsystem, QStringLiteral("%1 cannot go through %2: %3")
                                           .arg(networkText(route), device,
                                                QFTunnelRouteMetric::describe(inTheWay)));
            return Outcome::Refused;
        }
        route.metric = *free;
    }
    return QFRoutingTable::runTask(QStringLiteral("/sbin/route"), arguments(true, route, device)) ==
                   0
               ? Outcome::Added
               : Outcome::Refused;
}

bool QFOpenVPNDeviceRoutes::moveTo(const QFKernelRoute& added, const QString& device) {
    const int own = device.isEmpty() ? 0 : QFLinkTable::indexOfName(device);
    // Only a plain route with a gateway, on a known link other than the device itself, can move;
    // the rest is left untouched.
    if (own == 0 || added.interfaceIndex <= 0 || added.interfaceIndex == own ||
        added.gateway.isEmpty() || added.blackhole || added.reject || added.interfaceScoped) {
        return false;
    }
    const QString holder = QFLinkTable::nameOfIndex(added.interfaceIndex);
    const QFResult<QFLinkRecord> link = QFLinkTable::link(holder);
    // The present link must be a tun device, so a route through a physical interface stays where
    // it is even when `device` reaches the gateway too.
    if (!link || link.value().kind != QStringLiteral("tun") || !reaches(device, added.gateway)) {
        return false;
    }
    // The old route goes first: while it stood, `add` would find its metric held and pick another.
    if (QFRoutingTable::runTask(QStringLiteral("/sbin/route"), arguments(false, added, holder)) !=
        0) {
        return false;
    }
    QFKernelRoute moved = added;
    // The index still names the old link; `add` is given the new device by name.
    moved.interfaceIndex = 0;
    if (add(moved, device) == Outcome::Refused) {
        QFLog::warning(kSubsystem, QStringLiteral("%1 could not be moved from %2 to %3")
                                       .arg(networkText(added), holder, device));
        return false;
    }
    return true;
}

QStringList QFOpenVPNDeviceRoutes::arguments(bool add, const QFKernelRoute& route,
                                             const QString& device) {
    QStringList list{QStringLiteral("-n"), add ? QStringLiteral("add") : QStringLiteral("delete"),
                     route.family == AF_INET6 ? QStringLiteral("-inet6") : QStringLiteral("-inet"),
                     QStringLiteral("-net"), networkText(route)};
    if (!route.gateway.isEmpty()) {
        list.append(QFIPAddress::addressTextWithBytes(route.gateway));
    }
    if (!device.isEmpty()) {
        list << QStringLiteral("-interface") << device;
    }
    // The metric is written out even when it is 0, so a deletion names the same one as the
    // addition.
    list << QStringLiteral("-metric") << QString::number(route.metric);
    return list;
}
