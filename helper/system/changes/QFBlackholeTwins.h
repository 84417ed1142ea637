/** @brief Blackhole twins of a tunnel's routes: what the tunnel carried is dropped, never sent
 *  in clear, from the moment its route goes until its connection has ended. */
#pragma once

#include "framework/platform/netlink/QFKernelRoutes.h"

#include <QList>
#include <QStringList>

#include <mutex>
#include <optional>

/// A tunnel's routes go with its device, at once, in the kernel (or someone deletes one):
/// whatever they carried would then leave by the host's other routes, in clear, before anyone
/// could react. Each route into a tunnel therefore gets a twin: a blackhole route to the same
/// network, bound to no device, of a metric above the route's, so it is never chosen while the
/// route stands and catches the traffic once that route has gone. The twins stay until the owner
/// removes them, when the connection has ended and the resolver no longer names the tunnel's
/// servers. Link-local and multicast networks get no twin: they belong to each link alone.
///
/// Each twin's metric is a base above any route of the host's own plus the tunnel's interface
/// index (`metricForInterface`): two tunnels' twins of one network never clash, so one tunnel's
/// end leaves the other's twin in place. The tunnels' own routes stay far below that base (the
/// vendor engine's take the lowest free metric, QFTunnelRouteMetric; a route an OpenVPN program
/// adds at or above a twin's metric gets none), so a twin never takes the network of a tunnel
/// that is still up.
///
/// Twins are added and deleted with the route tool's argument lists, each on the helper's change
/// record until it is deleted (QFHelperChangeRecord), so a helper that dies leaves none behind
/// after its next start.
///
/// Thread contract: any thread; `m_twinsLock` orders the calls.
class QFBlackholeTwins {
public:
    QFBlackholeTwins() = default;
    /// Deletes the twins still in place.
    ~QFBlackholeTwins();
    QFBlackholeTwins(const QFBlackholeTwins&) = delete;
    QFBlackholeTwins& operator=(const QFBlackholeTwins&) = delete;

    /// The metric of the twins of the routes through the interface with `interfaceIndex`.
    static quint32 metricForInterface(int interfaceIndex) {
        return 2'000'000'000 + static_cast<quint32>(interfaceIndex);
    }
    /// The twin of `tunnelRoute` with `metric`; none when the route discards its traffic itself,
    /// lives in an interface's scoped table or is a clone, when its network belongs to each link
    /// alone, or when `metric` is not above the route's own.
    static std::optional<QFKernelRoute> twinOf(const QFKernelRoute& tunnelRoute, quint32 metric);
    /// The route tool's arguments that add or delete `twin`; the delete list is its record.
    static QStringList arguments(bool add, const QFKernelRoute& twin);

    /// Adds the twin of `tunnelRoute` with `metric`; nothing when it has none or it is in place
    /// already. One that could not be added (the host had one) is tried again by the next call
    /// for it and by `restoreAll`.
    void twin(const QFKernelRoute& tunnelRoute, quint32 metric);
    /// Deletes every twin in place; `restoreAll` can add them again.
    void removeAll();
    /// Adds every twin that is not in place again, in the order they came.
    void restoreAll();
    /// The route tool's arguments that add each twin in place: what a check of the table finds.
    QList<QStringList> inPlace() const;

private:
    struct Twin {
        QFKernelRoute route;
        bool installed = false;
    };
    /// Adds `twin` and records whether it is in place.
    static void add(Twin& twin);
    void removeAllLocked();

    mutable std::mutex m_twinsLock; // guards m_twins
    QList<Twin> m_twins;
};
