/** @brief The kernel's main routing table over rtnetlink: dump, add, delete, look up. */
#pragma once

#include "framework/core/QFError.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

struct nlmsghdr;

/// One route of the main table. A route without `gateway` reaches its network directly on the
/// link of `interfaceIndex`.
struct QFKernelRoute {
    int family = 0;         ///< AF_INET or AF_INET6
    QByteArray destination; ///< 4 or 16 bytes (zeros for a default route)
    int prefixLength = 0;
    QByteArray gateway;     ///< empty when the route has none
    int interfaceIndex = 0; ///< 0 when the route names no interface
    bool reject = false;    ///< unreachable or prohibit
    bool blackhole = false;
    bool cloned = false;          ///< a cached clone (RTM_F_CLONED), not a configured route
    bool interfaceScoped = false; ///< added with kScopedProtocol (see below)
    bool isStatic = true;         ///< RTPROT_STATIC rather than RTPROT_BOOT
    quint32 metric = 0;
};

/// Linux has no interface-scoped routes in the main table. A route added "scoped" is tagged with a
/// protocol number of our own and a high metric, so it never overrides an unscoped route to the
/// same network, can be told apart when read back and is only removed by a scoped delete.
/// Every call opens its own netlink socket: no state, any thread.
class QFKernelRoutes {
public:
    static constexpr int kScopedProtocol = 97;
    static constexpr quint32 kScopedMetric = 0x7fff0000;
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

    /// Adds (or deletes) one route. For a delete, an empty gateway or interface matches any.
    [[nodiscard]] static std::optional<QFError> add(const QFKernelRoute& route);
    [[nodiscard]] static std::optional<QFError> remove(const QFKernelRoute& route);

    /// The route the kernel would use for `address` (4 or 16 bytes).
    static QFResult<QFKernelRoute> lookup(const QByteArray& address);

    /// Decodes one RTM_NEWROUTE message, validating each attribute; nothing when the message
    /// cannot be read or does not belong to the main table. Exposed for the fuzz target.
    /// `anyTable` also accepts routes of other tables (the answer of a look-up may come from the
    /// local table).
    static std::optional<QFKernelRoute> decode(const nlmsghdr* message, bool anyTable = false);
};
