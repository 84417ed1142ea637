/** @brief Questions about the kernel's routing table, and adding and removing single routes. */
#pragma once

#include "framework/core/QFError.h"
#include "framework/host/QFRoute.h"

#include <QList>
#include <QStringList>

#include <optional>

struct QFKernelRoute;

/// Class operations only; nothing is cached, every question reads the kernel's table anew, and
/// they may run on any thread at once. A table that cannot be read (the dump keeps being
/// interrupted, the socket fails) is an error result, never an empty table or "no route".
/// Routes are changed by the route tool's argument list, performed by QFNetworkTools.
class QFRoutingTable {
public:
    static QFResult<QList<QFRoute>> ipv4Table(bool ignoreClonedRoutes = true);
    static QFResult<QList<QFRoute>> ipv6Table(bool ignoreClonedRoutes = true);
    /// Version 6 reads IPv6 routes; any other version IPv4 routes. Table order.
    static QFResult<QList<QFRoute>> ipTableForVersion(int version, bool ignoreClonedRoutes);
    /// One kernel route as a QFRoute; nothing when it is skipped (a clone while clones are
    /// ignored, or another family than `desiredFamily`; 0 accepts any).
    static std::optional<QFRoute> routeEntry(const QFKernelRoute& record, int desiredFamily,
                                             bool ignoreClonedRoutes);

    /// Every route whose network contains `address`, in table order.
    static QFResult<QList<QFRoute>> getAllRoutesForAddress(const QFIPAddress& address,
                                                           bool ignoreClonedRoutes = true);
    /// The most specific route containing `address` (the first among equally specific ones);
    /// nothing when no route contains it.
    static QFResult<std::optional<QFRoute>> getRouteForAddress(const QFIPAddress& address,
                                                               bool ignoreClonedRoutes = true);
    /// The default route of version 4 or 6: with an interface name the first default route on
    /// that interface, without one the first that is not interface-scoped.
    static QFResult<std::optional<QFRoute>>
    getDefaultRouteForIPVersion(int version, const QString& interface = QString());
    static QFResult<bool> addressIsLinkLocal(const QFIPAddress& address);

    /// True when the route tool succeeded; false without running it for a route that is not valid.
    static bool addRoute(const QFRoute& route, bool asStatic = true);
    static bool removeRoute(const QFRoute& route);
    /// The route tool's arguments for adding (or deleting) `route`; empty for an invalid route.
    static QStringList routeArguments(const QFRoute& route, bool add, bool asStatic);

    /// For each of the route tool's argument lists (of adding or deleting one route), whether
    /// the kernel's table holds that route now: the same network and kind (blackhole, reject),
    /// and the gateway, interface, metric and on-link gateway when the list names them. One read of
    /// the table answers them all; a list that names no route is answered false.
    static QFResult<QList<bool>> routesInTable(const QList<QStringList>& routeArgumentLists);

    /// What the route tool's look-up ("-n get <destination>") printed: the values of the last
    /// "gateway:" and "interface:" lines that split at single spaces into exactly two parts, and
    /// whether the last such "flags:" line names ONLINK.
    struct RouteLookUp {
        std::optional<QString> gateway;
        std::optional<QString> interfaceName;
        bool onLink = false;
    };
    /// Runs the look-up for `destination`; nothing found when the tool could not run.
    static RouteLookUp lookUpRoute(const QString& destination);
    static RouteLookUp parseRouteLookUp(const QStringList& lines);

    /// Runs `program` with `arguments`; "/sbin/route" and "/sbin/ifconfig" are performed by
    /// QFNetworkTools instead of a program. Standard output and error go to `output`, split at
    /// "\n", when given. The exit status, or -1 when the program cannot be started.
    static int runTask(const QString& program, const QStringList& arguments,
                       QStringList* output = nullptr);
};
