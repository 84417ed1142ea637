/** @brief The kernel's routing tables over rtnetlink: dump, add, delete, look up. */
#pragma once

#include "framework/core/QFError.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

struct nlmsghdr;

/// One route of the main table or of an interface's scoped table. A route without `gateway`
/// reaches its network directly on the link of `interfaceIndex`.
struct QFKernelRoute {
    int family = 0;         ///< AF_INET or AF_INET6
    QByteArray destination; ///< 4 or 16 bytes (zeros for a default route)
    int prefixLength = 0;
    QByteArray gateway;     ///< empty when the route has none
    int interfaceIndex = 0; ///< 0 when the route names no interface
    bool reject = false;    ///< unreachable or prohibit
    bool blackhole = false;
    bool cloned = false;          ///< a cached clone (RTM_F_CLONED), not a configured route
    bool interfaceScoped = false; ///< in the scoped table of `interfaceIndex` (see below)
    bool isStatic = true;         ///< RTPROT_STATIC rather than RTPROT_BOOT
    quint32 metric = 0;
    /// The gateway is on the link of `interfaceIndex` though no route of that link covers it
    /// (a hosting provider's gateway outside the link's subnet): the kernel takes it as given.
    bool onlink = false;
};

/// Unscoped routes live in the main table. An interface-scoped route lives in its interface's own
/// table, which only traffic bound to that interface consults (QFScopedRouteRules): it never
/// carries unscoped traffic, whatever the main table holds. Dumps read both kinds, scoped ones
/// flagged; a scoped add or delete needs the interface, and keeps the interface's rules in step
/// with its table (rules while the table holds routes, none after its last route went).
/// Every call opens its own netlink socket: any thread. Scoped changes of this process are
/// serialised, so a table and its rules change together.
class QFKernelRoutes {
public:
    /// How often a dump that the kernel marked inconsistent is read again before giving up.
    static constexpr int kDumpAttempts = 3;

    /// The routes of the main table for `family` in the kernel's order. A dump interrupted by a
    /// concurrent change is read again (kDumpAttempts in all); if it still fails, or the socket
    /// fails, the result is an error, never a partial or empty table.
    static QFResult<QList<QFKernelRoute>> dump(int family);

    /// One read of the table; the retries above are built on it.
    using DumpSource = std::function<QFResult<QList<QFKernelRoute>>(int family)>;
    /// Replaces the kernel as the source of single reads (tests); an empty source restores it.
    static void setDumpSource(DumpSource source);

    /// Adds (or deletes) one route. For a delete, an empty gateway or interface matches any; a
    /// scoped route needs its interface either way.
    [[nodiscard]] static QFStatus add(const QFKernelRoute& route);
    [[nodiscard]] static QFStatus remove(const QFKernelRoute& route);

    /// The route the kernel would use for `address` (4 or 16 bytes): the gateway and interface
    /// it picks for that very address (of a multipath route, the next hop it takes), and whether
    /// the configured route it comes from takes that gateway as on the link.
    static QFResult<QFKernelRoute> lookup(const QByteArray& address);

    /// Decodes one RTM_NEWROUTE message, validating each attribute; nothing when the message
    /// cannot be read or belongs neither to the main table nor to a scoped table. Exposed for the
    /// fuzz target.
    /// `anyTable` also accepts routes of other tables (the answer of a look-up may come from the
    /// local table).
    static std::optional<QFKernelRoute> decode(const nlmsghdr* message, bool anyTable = false);
    /// Whether the next hop through `interfaceIndex` and `gateway` of the configured route an
    /// RTM_NEWROUTE message describes (a look-up's RTM_F_FIB_MATCH answer) is on-link; nothing
    /// when the message does not describe that hop. Exposed for the fuzz target.
    static std::optional<bool> nextHopIsOnlink(const nlmsghdr* message, int interfaceIndex,
                                               const QByteArray& gateway);
};
