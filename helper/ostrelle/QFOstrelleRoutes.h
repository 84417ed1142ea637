/** @brief The routes a vendor SSL VPN tunnel adds, their record, and suspend and resume. */
#pragma once

#include "framework/core/addresses/QFIPAddress.h"
#include "framework/core/addresses/QFIPNetwork.h"
#include "framework/host/QFRoutingTable.h"
#include "helper/system/changes/QFBlackholeTwins.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <mutex>
#include <optional>

/// Adds routes through the route tool's argument lists and records each one, with whether its
/// addition succeeded: only routes that are in the table are ever deleted. The record is kept
/// after a removal so that resume can put the same routes back.
///
/// Every route into the tunnel has a blackhole twin (QFBlackholeTwins), added before the route:
/// the moment the route goes (someone deletes it, the tunnel's link goes down and the kernel
/// drops it) the twin takes its traffic and drops it, so nothing meant for the tunnel leaves by
/// the host's other routes before the connection has even heard of the loss. The twins, and the
/// server's host route that keeps the server reachable past them, stay through `takeDown` until
/// `removeRemaining`, which deletes the twins first. The server's host route is shared
/// (QFSharedRoutes): a second tunnel to the same server keeps it when the first ends.
///
/// The server's host route is a copy of the way the host reaches the server before the tunnel's
/// routes exist: the look-up's gateway on its interface (on-link when the host's route is), or
/// the interface alone when the host reaches the server directly on a link that is not one of
/// its own networks (a default route on a point-to-point link). Without it the tunnel's routes
/// would take the engine's own packets into the tunnel.
///
/// Routes into the tunnel take the metric QFTunnelRouteMetric gives them, so that another
/// tunnel's route of the same network stands beside them. One that cannot carry its network
/// (the host routes it itself, or the kernel refuses it) is an error: the caller ends the
/// connection rather than call it connected without it.
///
/// Thread contract: every operation may be called from any thread; one lock guards the record
/// and the suspended flag, and is held while the routes change (and while `allInPlace` reads
/// them), so a reader never sees a suspend or resume half done. Suspend and resume act only while
/// the tunnel's routes are up (between `markUp` and `takeDown`), so routes added after a suspend
/// cannot be left behind.
class QFOstrelleRoutes {
public:
    struct Entry {
        QFIPNetwork network;
        QFIPAddress gateway;   ///< invalid: the network is reached directly on `device`
        QString interfaceName; ///< empty: not scoped to an interface
        QString device{};      ///< the interface the route goes out by; empty: the kernel's pick
        bool onlink = false;   ///< the gateway is on `device` though none of its networks holds it
        bool installed = false;
        bool keptToEnd = false;  ///< removed by `removeRemaining`, not by `takeDown`
        bool intoTunnel = false; ///< has a blackhole twin
        quint32 metric = 0;      ///< a route into the tunnel's, as it was last added
    };

    /// What a route look-up for a destination gave.
    struct LookUp {
        std::optional<QFIPAddress> gateway;
        QString interfaceName;
        bool onLink = false; ///< the host's route takes the gateway as on the link
    };

    QFOstrelleRoutes() = default;
    /// Lets go of the server's host route if it still holds it: a claim of the shared route
    /// would otherwise outlive its owner and keep the route for good.
    ~QFOstrelleRoutes();
    QFOstrelleRoutes(const QFOstrelleRoutes&) = delete;
    QFOstrelleRoutes& operator=(const QFOstrelleRoutes&) = delete;

    /// Runs the look-up ("-n get <destination>") and reads its output.
    static LookUp lookUp(const QString& destination);
    /// Reads the look-up's output (QFRoutingTable::parseRouteLookUp); a gateway that is no
    /// address counts as none.
    static LookUp parseLookUp(const QStringList& lines);
    /// The argument list of adding or deleting a route; an invalid gateway names none.
    static QStringList routeArguments(bool add, const QFIPNetwork& network,
                                      const QFIPAddress& gateway, const QString& interfaceName);
    static QStringList routeArguments(bool add, const Entry& entry);

    /// Adds a route and records it (also when the addition failed). True when it was added.
    bool addIPv4Route(const QFIPNetwork& network, const QFIPAddress& gateway,
                      const QString& interfaceName = {});
    /// Adds the blackhole twin of `network` with `twinMetric`, then the route through `gateway`
    /// at the metric QFTunnelRouteMetric gives it; records both. The error says why the network
    /// cannot be carried: a route of the host's own stands in the way, or the route was refused.
    [[nodiscard]] QFStatus addTunnelRoute(const QFIPNetwork& network, const QFIPAddress& gateway,
                                          quint32 twinMetric);
    /// Adds the route that keeps `server` (IPv4 or IPv6) reachable outside the tunnel, the way
    /// the look-up for that very address says the host reaches it; none when the server is on a
    /// network of the look-up's interface, or when a route of the host's own already is that
    /// way. The error says why no such route can be made: the host has no route to the server,
    /// or the kernel refused the copy.
    [[nodiscard]] QFStatus addServerHostRoute(const QFIPAddress& server);

    /// The tunnel's routes are in place; suspend and resume may act from now on.
    void markUp();
    /// Ends the up period and deletes every installed route but the twins and the server's host
    /// route, unless the connection is suspended (suspend already deleted them all).
    void takeDown();
    /// Deletes what `takeDown` left, the twins first: call once the tunnel's device is gone,
    /// its name servers are no longer used and its connection's end has been told.
    void removeRemaining();
    /// False when a route that should be in place while the routes are up is missing from the
    /// kernel's table, or a route of the host's own has come below one into the tunnel and takes
    /// its network. True outside the up period, while suspended, and when the table cannot be
    /// read (no proof of a loss).
    bool allInPlace() const;

    /// Deletes the installed routes, then the twins, and marks the connection suspended; false
    /// (nothing done) when already suspended or the routes are not up.
    bool suspend();
    /// Adds every recorded route again, in recorded order with the twins before the first route
    /// into the tunnel (each at the metric it may take now), and clears the suspended flag; false
    /// when not suspended. One that cannot come back makes `allInPlace` false.
    bool resume();

    bool isSuspended() const;
    QList<Entry> entries() const;

private:
    static LookUp fromRouteLookUp(const QFRoutingTable::RouteLookUp& found);
    /// Whether `address` lies in a network of one of `interfaceName`'s own addresses (or is the
    /// peer of its point-to-point address).
    static bool onNetworkOf(const QString& interfaceName, const QFIPAddress& address);
    /// Adds or deletes the route of `entry`, on the change record while it is in place; true
    /// when it is in the table after an addition, or no longer there after a deletion.
    static bool runRoute(bool add, const Entry& entry);
    /// Adds the route of `entry` and records it.
    bool add(Entry entry);
    /// Adds the route into the tunnel of `entry` at the lowest metric it may take, which it
    /// keeps: 0 unless another route holds the network; a metric another tunnel took meanwhile
    /// is looked for again.
    static QFStatus addIntoTunnel(Entry& entry);
    /// Deletes the installed entries; with `keepToEnd`, not those kept to the end.
    void removeInstalledLocked(bool keepToEnd);

    mutable std::mutex m_lock; ///< guards m_entries, m_suspended, m_up; taken before the twins'
    QList<Entry> m_entries;
    QFBlackholeTwins m_twins;
    bool m_suspended = false;
    bool m_up = false;
};
