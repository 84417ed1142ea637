/** @brief Reads the lines the OpenVPN program logs on its standard output: their level, and the
 *  routes it adds. */
#pragma once

#include "framework/platform/netlink/QFKernelRoutes.h"

#include <QString>

#include <optional>

/// The program writes its routes over netlink itself and says so in its log, one line per route
/// before it asks the kernel ("net_route_v4_add: 0.0.0.0/1 via 10.8.0.1 dev [NULL] table 0
/// metric -1"), and a note after it when the kernel held that network at that metric already
/// ("NOTE: Linux route add command failed because route exists"). The program then takes the
/// route in place for its own: it neither adds one of its own nor forgets to delete it at its
/// end. The kernel tells nobody of a refused addition, so these lines are the only sign of it.
///
/// With --machine-readable-output each line begins with the time and the message's flags in
/// hexadecimal ("1797256817.803893 3 net_route_v4_add: ..."), whose lowest four bits are the
/// verbosity level the message needs.
///
/// Pure functions of one line: any thread.
class QFOpenVPNLogLine {
public:
    /// A route the program says it adds, as it names it.
    struct RouteAddition {
        /// Family, network, gateway (empty when none is named), interface index left 0, and the
        /// metric the kernel gives the route (its default when the program names none).
        QFKernelRoute route;
        QString device; ///< empty when the program names none ("[NULL]")
    };

    /// The verbosity level a machine-readable line needs (0 to 15); none for a line without the
    /// time and flags in front, such as a message's continuation.
    static std::optional<int> level(const QString& line);
    /// The route a line says the program adds to the main table; none for any other line.
    static std::optional<RouteAddition> routeAddition(const QString& line);
    /// Whether the line says the route just added was in place already.
    static bool foundInPlace(const QString& line);
};
