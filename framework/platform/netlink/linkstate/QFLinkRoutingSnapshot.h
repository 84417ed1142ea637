/** @brief The routes and configured neighbours through a link, kept as the kernel described them
 *  before the link went down and added back once it is up again. */
#pragma once

#include "framework/core/QFError.h"
#include "framework/platform/netlink/QFKernelRoutes.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <chrono>
#include <optional>

struct nlmsghdr;

/// A link that goes down loses, in the kernel, every route through it in every table of both
/// families (a multipath route once none of its next hops is left), and every neighbour entry on
/// it, configured ones too: permanent, NOARP (answered without asking) and proxy entries (which
/// the link answers for another host). A snapshot keeps each of them as the kernel's own dump
/// message gave it, already turned into the request that adds it again with all it had: table,
/// type, protocol, scope, metric, preferred source, gateway or next hops with their weights, the
/// on-link flag, MTU and the other metrics, router preference, time left to expire.
///
/// Left out: the kernel's own routes (protocol "kernel": those of the link's addresses, IPv6
/// link-local and multicast routes), which the kernel adds itself as the link comes up, and
/// routes learnt from router advertisements, which the router's next advertisement brings back
/// (the kernel asks for one as the link comes up). Added by us they would be copies the kernel
/// does not own: an IPv6 address's local route added before its duplicate address detection
/// ended, for one, would outlive the address. Cached clones are left out too.
///
/// A route that uses a next-hop object names it, and the kernel removes next-hop objects with
/// their link: such a route cannot be put back, and says so.
///
/// Thread contract: a value; `take` and `restore` each open their own netlink socket, on the
/// caller's thread and in its network namespace.
class QFLinkRoutingSnapshot {
public:
    /// Reads the routes (every table, IPv4 and IPv6) and the configured neighbours through the
    /// link with `interfaceIndex`. An error when a table cannot be read whole.
    static QFResult<QFLinkRoutingSnapshot> take(int interfaceIndex);

    /// Adds back what `snapshots` kept. A route goes in with NLM_F_EXCL: one the kernel or
    /// another program put back first stays as it is, and one that several snapshots kept (a
    /// multipath route over two of the links) goes in once. A route whose gateway is reached
    /// through another kept route may come before it in the table, so those that fail are tried
    /// again as long as a round puts back at least one more. A neighbour replaces an entry the
    /// link learnt meanwhile. Returns, and logs, one error for each that could not be put back,
    /// naming it.
    static QList<QFError> restore(const QList<QFLinkRoutingSnapshot>& snapshots);

    /// Stands for every link in `routeRequest`.
    static constexpr int kEveryRoute = -1;
    /// The request that adds back the route of `dumped`, an RTM_NEWROUTE message of a dump,
    /// when it is one the link `interfaceIndex` loses and the kernel does not bring back; none
    /// otherwise. With kEveryRoute, any configured route (of any link or none, whoever made it)
    /// that is not a cached clone; `dumped` may also be a notification, RTM_DELROUTE included.
    /// Every attribute read is checked for type and length (exposed for the fuzz target and
    /// tests).
    static std::optional<QByteArray> routeRequest(const nlmsghdr* dumped, int interfaceIndex);
    /// The same for an RTM_NEWNEIGH message: a permanent, NOARP or proxy entry of the link. A
    /// NOARP entry of a multicast address is left out: the kernel maps one itself when it is used.
    static std::optional<QByteArray> neighbourRequest(const nlmsghdr* dumped, int interfaceIndex);
    /// A route of the main table or of a scoped one (those QFKernelRoutes reads), as a dump gave
    /// it, with the request that adds it again with all it had.
    struct TableRoute {
        QFKernelRoute route;
        QByteArray request;
        QList<int> links; ///< the indexes of the links it goes through
    };
    /// Every route of `family` in those tables, in the kernel's order, whatever link it goes
    /// through and whoever made it (cached clones left out). An error when a table cannot be read
    /// whole.
    static QFResult<QList<TableRoute>> tableRoutes(int family);
    /// The request that deletes exactly the route a request of `tableRoutes` adds.
    static QByteArray deleteRequest(const QByteArray& request);
    /// `request` (of `tableRoutes`) as it is `elapsed` later: a route that expires has that
    /// much less time left; none when its time has run out meanwhile.
    static std::optional<QByteArray> aged(const QByteArray& request, std::chrono::seconds elapsed);
    /// Sends one request of this class on a socket of its own: the kernel's refusal as a "posix"
    /// error naming what it puts back or takes away.
    [[nodiscard]] static QFStatus send(const QByteArray& request);

    /// What a request of this class adds (or deletes), for a log line: "route 10.60.0.0/16 table
    /// main dev eth0", "neighbour 10.9.0.7 dev eth0", "proxy neighbour 10.9.0.10 dev eth0".
    static QString describe(const QByteArray& request);

private:
    QList<QByteArray> m_routes;
    QList<QByteArray> m_neighbours;
};
