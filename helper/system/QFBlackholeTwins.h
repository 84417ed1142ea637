/** @brief Blackhole twins of a tunnel's routes: what the tunnel carried is dropped, never sent
 *  in clear, from the moment its device goes until its connection has ended. */
#pragma once

#include "framework/platform/netlink/QFKernelRoutes.h"

#include <QList>

#include <mutex>

/// A tunnel's routes go with its device, at once, in the kernel: whatever they carried would
/// then leave by the host's other routes, in clear, before anyone could react. Each route
/// through the tunnel therefore gets a twin: a blackhole route to the same network one metric
/// higher, bound to no device, so it is never chosen while the tunnel's own route stands and
/// catches the traffic once that route has gone. The twins stay until the owner removes them,
/// when the connection has ended and the resolver no longer names the tunnel's servers.
///
/// Each twin is on the helper's change record until removed, so a helper that dies leaves none
/// behind after its next start. Link-local and multicast networks get no twin: they belong to
/// each link alone.
///
/// Thread contract: any thread; `m_twinsLock` orders the calls.
class QFBlackholeTwins {
public:
    QFBlackholeTwins() = default;
    /// Removes the twins still in place.
    ~QFBlackholeTwins();
    QFBlackholeTwins(const QFBlackholeTwins&) = delete;
    QFBlackholeTwins& operator=(const QFBlackholeTwins&) = delete;

    /// Adds the twin of `tunnelRoute` (a route through the tunnel's device); nothing when it has
    /// one already, when the route discards itself or when its network has no twin.
    void twin(const QFKernelRoute& tunnelRoute);
    /// Twins every route through the interface with `index` now in the main table.
    void twinRoutesOf(int index);
    /// Removes every twin.
    void removeAll();
    int count() const;

    /// The twin `twin` would add for `tunnelRoute`; none when it adds none.
    static std::optional<QFKernelRoute> twinOf(const QFKernelRoute& tunnelRoute);

private:
    mutable std::mutex m_twinsLock; // guards m_twins
    QList<QFKernelRoute> m_twins;   ///< in place, on the change record
};
