/** @brief What the application asks about the host's network, and the network requests it sends
 *  to the helper on the global channel. */
#pragma once

#include "framework/core/addresses/QFEtherAddress.h"
#include "framework/core/addresses/QFIPAddress.h"
#include "framework/core/addresses/QFIPNetwork.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

/// The facts the interface tool reports about one interface.
struct QFInterfaceConfiguration {
    struct IPv4Entry {
        QFIPNetwork network;
        std::optional<QFIPAddress> peer; ///< the far end of a point-to-point link
    };
    QList<IPv4Entry> inet;
    QList<QFIPNetwork> inet6;
    std::optional<QFEtherAddress> ether;
    std::optional<qint64> mtu;
};

/// Class-level operations only. The look-ups read the kernel over netlink (routes, links,
/// addresses, counters) and the system resolver; the requests go to the helper over the
/// application delegate's global channel, fetched on the calling thread, and wait for the reply,
/// which is not read. Without a global channel nothing is sent.
///
/// Thread contract: no state; any thread. The requests block the caller until the helper answers,
/// so they must not be made on the main thread while it is needed to answer a hop.
class QFNetworkUtilities {
public:
    QFNetworkUtilities() = delete;

    /// A gateway and the outgoing interface.
    using RouteAndInterface = std::pair<QFIPAddress, QString>;
    /// Gateway text and interface name; both null when there is no route.
    using RouteTexts = std::pair<QString, QString>;

    static bool isValidIP4Address(const QString& text);
    static bool isValidIP6Address(const QString& text);

    /// [bytes received, bytes sent]; none when the interface is not found.
    static std::optional<std::pair<quint64, quint64>> getTrafficTotals(const QString& interface);

    /// The gateway and interface the kernel would use for `destination` (an address text; "0/0"
    /// is the default route). A route through an interface without a gateway of its own takes the
    /// default route's gateway; none when no gateway of the family is known.
    static std::optional<RouteAndInterface>
    getIPv4RouteAndInterfaceForAddress(const QString& destination);
    static std::optional<RouteAndInterface>
    getIPv6RouteAndInterfaceForAddress(const QString& destination);
    static std::optional<QFIPAddress> getDefaultRoute();
    static std::optional<QFIPAddress> getDefaultIPv6Route();
    /// For an address or a host name (its first address of the family).
    static RouteTexts getRouteForAddress(const QString& addressOrHost);
    static RouteTexts getRouteForIPv6Address(const QString& addressOrHost);

    /// Empty lists and no Ethernet address or MTU when the interface does not exist.
    static QFInterfaceConfiguration getIfconfigData(const QString& interface);
    static std::optional<QFIPNetwork> getIPAddressForInterface(const QString& interface);
    static std::optional<QFIPNetwork> getIPv6AddressForInterface(const QString& interface);
    static QString getMACAddressForInterface(const QString& interface);

    /// The address texts of `name` for IP version 6 (`ipVersion` 6) or 4 (any other value); empty
    /// when the name does not resolve.
    static QStringList dnsLookupAddress(const QString& name, int ipVersion = 4);

    // Requests to the helper.
    static void resetNetwork();
    /// Sends the manual IPv4 address in the helper's "setIPAddress" form. The helper accepts the
    /// request but sets no address, so this answers false: the caller must report that the
    /// address was not applied.
    [[nodiscard]] static bool setIPAddress(const QString& address, const QString& gateway,
                                           const QString& mask, const QString& interface);
    /// The same for IPv6 ("setIP6Address").
    [[nodiscard]] static bool setIPv6Address(const QString& address, const QString& gateway,
                                             qint64 prefix, const QString& interface);
    static void addIPv4RouteWithAddress(const QString& address, const QString& mask,
                                        const QString& gateway);
    static void removeIPv4RouteWithAddress(const QString& address, const QString& mask,
                                           const QString& gateway);
    static void addIPv6RouteWithAddress(const QString& address, qint64 prefix,
                                        const QString& gateway);
    static void removeIPv6RouteWithAddress(const QString& address, qint64 prefix,
                                           const QString& gateway);
    static void setMTU(qint64 mtu, const QString& interface);
    static void setDefaultRoute(const QString& gateway);
};
