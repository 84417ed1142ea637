/** @brief Routes through an OpenVPN connection's own tunnel device, beside other tunnels that hold
 *  the same networks. */
#pragma once

#include "framework/platform/netlink/QFKernelRoutes.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

/// Two connections to one server share the server's network on their devices: a gateway in it is
/// reached through either, and the kernel binds a route through such a gateway to whichever device
/// it finds first, which may be the other connection's. A route meant for a connection's device
/// therefore names the device. Which device a route is meant for is judged on the device's own
/// addresses, which only its connection sets, never on the routes of the moment: the program can
/// bend those itself (a route to a gateway through its own device would make every route through
/// that gateway look like its own).
///
/// The kernel also holds a network once per metric. When another tunnel holds the network at the
/// metric asked for, the route takes the next metric that only tunnels hold below it
/// (QFTunnelRouteMetric): the other tunnel carries the network while both stand, and this one once
/// the other has gone.
///
/// Class operations; any thread; each acts in the caller's network namespace.
class QFOpenVPNDeviceRoutes {
public:
    enum class Outcome {
        Added,   ///< added, at the metric asked for or the next free one
        InPlace, ///< a route of the network through the device holds the metric already
        Refused, ///< the host holds the network itself at or below the metric, or the kernel
                 ///< refused (logged)
    };

    /// Whether `gateway` (4 or 16 bytes) lies on `device`: one of its addresses or peers, or an
    /// address inside the network of one of them.
    static bool reaches(const QString& device, const QByteArray& gateway);
    /// Adds `route` (its interface index is set here) through `device` at its metric, or at the
    /// next free one when another tunnel holds that one.
    static Outcome add(QFKernelRoute route, const QString& device);
    /// Moves `added`, which the kernel bound to another tunnel's device though its gateway lies on
    /// `device` as well, to `device`; true when it was moved.
    static bool moveTo(const QFKernelRoute& added, const QString& device);
    /// The route tool's arguments that add or delete `route` through its gateway (when it has
    /// one) and `device` (when not empty), at its metric.
    static QStringList arguments(bool add, const QFKernelRoute& route, const QString& device);
};
