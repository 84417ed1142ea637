/** @brief Argument lists of ifconfig(8) and route(8) read into the changes they ask for. */
#pragma once

#include "framework/core/QFError.h"
#include "framework/platform/netlink/QFKernelRoutes.h"
#include "framework/platform/netlink/QFLinkTable.h"

#include <QStringList>

#include <optional>

/// Pure functions: no system calls except name-to-index look-ups done by the caller.
class QFToolArguments {
public:
    struct Ifconfig {
        QString name;
        std::optional<QByteArray> hardwareAddress; ///< 6 bytes
        std::optional<QFAddressRecord> address;
        bool removeAddress = false;
        std::optional<quint32> mtu;
        std::optional<bool> up;
    };

    enum class RouteVerb { Add, Delete, Get };
    struct Route {
        RouteVerb verb = RouteVerb::Add;
        QFKernelRoute route;   ///< interfaceIndex left 0: `interfaceName` names it
        QString interfaceName; ///< from -interface, -ifscope or an IPv6 gateway's zone
        bool numeric = false;  ///< -n (we never resolve names anyway)
    };

    static QFResult<Ifconfig> ifconfig(const QStringList& arguments);
    static QFResult<Route> route(const QStringList& arguments);

    /// An address text: 4 or 16 bytes, or empty when it is neither.
    static QByteArray parseAddress(const QString& text);
    /// A mask, dotted ("255.255.255.0") or hexadecimal ("0xffffff00"), as a prefix length; nothing
    /// for a mask whose bits are not contiguous.
    static std::optional<int> prefixFromMask(const QString& text);
    /// "aa:bb:cc:dd:ee:ff" as 6 bytes; empty when malformed.
    static QByteArray parseHardwareAddress(const QString& text);
};
