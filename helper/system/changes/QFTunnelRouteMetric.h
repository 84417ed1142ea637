/** @brief The metric of a route into a tunnel, so that tunnels pushing one network each carry it
 *  in turn, and whether such a route still carries its network. */
#pragma once

#include "framework/core/QFError.h"
#include "framework/platform/netlink/QFKernelRoutes.h"

#include <QList>
#include <QString>

#include <optional>

/// The kernel holds one route per network and metric. Two tunnels that push one network (two
/// servers, one company network) therefore need two metrics, and the lower one carries the
/// network while both stand. A route into a tunnel takes the lowest metric no route of its network
/// holds, provided only routes into tunnels (TUN devices: this helper's others, another VPN
/// program's) hold the metrics below it: the first tunnel gets 0, which outranks every route of
/// the host's own for that network, the second 1, and so on, and when the first ends the next
/// carries the network. The metrics stay far below the blackhole twins' (QFBlackholeTwins), so a
/// twin never takes a network a live tunnel carries.
///
/// A route of the host's own for the network (not into a tunnel) at or below the free metric
/// would take its traffic past the tunnel: the tunnel cannot carry that network. And a route of
/// the host's own that comes later below a tunnel's (someone replaced the first tunnel's route,
/// or added one of a lower metric) takes it away from the tunnel: `carries` tells.
///
/// Class operations; any thread; each reads the caller's network namespace.
class QFTunnelRouteMetric {
public:
    /// One route of the main table that holds exactly the network looked at.
    struct Holder {
        quint32 metric = 0;
        bool intoTunnel = false; ///< sends through a TUN device
        bool discards = false;   ///< blackhole, unreachable or prohibit
        QString interfaceName;   ///< empty when it names no interface
    };

    /// For each of `networks` (family, destination and prefix length count), the routes of the
    /// main table that hold exactly that network. An error when the table cannot be read.
    static QFResult<QList<QList<Holder>>> holdersOf(const QList<QFKernelRoute>& networks);

    /// The metric a new route into a tunnel takes, among `holders`, from `from` (the metric asked
    /// for) on. None when a route of the host's own stands in the way; it is then copied to
    /// `inTheWay` when one is given.
    static std::optional<quint32> freeMetric(const QList<Holder>& holders,
                                             Holder* inTheWay = nullptr, quint32 from = 0);
    /// Whether a route into a tunnel at `metric` carries its network among `holders`: no route
    /// of the host's own holds it at a lower metric.
    static bool carries(const QList<Holder>& holders, quint32 metric);
    /// Why a route of the host's own stands in the way, for a log line ("the host routes it
    /// itself through eth0").
    static QString describe(const Holder& inTheWay);
};
