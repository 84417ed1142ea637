/** @brief The interface and route tools, taking the argument lists of ifconfig(8) and route(8). */
#pragma once

#include "framework/platform/netlink/QFLinkTable.h"

#include <QStringList>

#include <memory>
#include <optional>

/// What the host code runs where it would run "/sbin/ifconfig" or "/sbin/route": the same argument
/// lists, performed without starting any program (the Linux backend speaks rtnetlink). Results
/// are exit statuses as those programs give them: 0 on success, 1 on any failure (which is also
/// logged). Implementations are thread-safe.
class QFNetworkTools {
public:
    virtual ~QFNetworkTools() = default;

    /// `ifconfig <arguments>`: address, netmask, peer, inet6 prefix, mtu, ether/lladdr, up, down,
    /// add/alias, delete/-alias.
    virtual int ifconfig(const QStringList& arguments) = 0;
    /// `route <arguments>`: add, delete and get with -net, -host, -inet, -inet6, -netmask,
    /// -prefixlen, -interface, -ifscope, -static, -nostatic, -reject, -blackhole, and two that
    /// are not route(8)'s: -metric N (the route's metric, 0 when not given) and -onlink (the
    /// gateway is on the -interface link without a route to it). `output`, when given, receives
    /// the lines the tool prints (only "get" prints: the route's destination, gateway, interface
    /// and flags, ONLINK among them for such a gateway).
    virtual int route(const QStringList& arguments, QStringList* output = nullptr) = 0;

    /// What `ifconfig <name>` would show: the link and its addresses; nothing when the interface
    /// does not exist.
    struct InterfaceData {
        QFLinkRecord link;
        QList<QFAddressRecord> addresses;
    };
    virtual std::optional<InterfaceData> interfaceData(const QString& name) = 0;

    /// The process-wide instance: the netlink backend unless a test installed another.
    static std::shared_ptr<QFNetworkTools> instance();
    /// Installs `tools` (a test double); an empty pointer restores the netlink backend.
    static void setInstance(std::shared_ptr<QFNetworkTools> tools);
};
