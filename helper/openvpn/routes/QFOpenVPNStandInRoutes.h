/** @brief Routes of its own for an OpenVPN connection whose program found its routes held by
 *  another connection's. */
#pragma once

#include "framework/platform/netlink/QFKernelRoutes.h"
#include "helper/openvpn/routes/QFOpenVPNLogLine.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <mutex>

/// The program of a second connection to one server finds the first's routes in place (the
/// kernel holds a network once per metric; its log says so, QFOpenVPNLogLine) and takes them for
/// its own: it adds none, and deletes them when it ends. Its traffic then goes by the first
/// connection's routes, and once those are gone (with the first's device, or deleted by its
/// program) by the host's, in clear, while it still says it is connected. So the helper gives it
/// a route of its own beside each one it found, at another metric, which carries the network once
/// the one it found has gone:
/// - a route meant for the connection's own device (it names the device, or its gateway is on
///   the device, QFOpenVPNDeviceRoutes) goes through that device, at the metric tunnels take in
///   turn; it goes with the device;
/// - a route beside the tunnel (to the server, or a network the server excludes, through the
///   host's gateway) is the same route at the lowest metric, from the one asked for, that no
///   route of its network holds; it is on the change record (QFHelperChangeRecord) from before it
///   exists until the task deletes it at its end.
/// When the program deletes one of these itself, it is forgotten: the program ends its own.
///
/// One per task. Thread contract: any thread; `m_routesLock` orders the calls.
class QFOpenVPNStandInRoutes {
public:
    QFOpenVPNStandInRoutes() = default;
    QFOpenVPNStandInRoutes(const QFOpenVPNStandInRoutes&) = delete;
    QFOpenVPNStandInRoutes& operator=(const QFOpenVPNStandInRoutes&) = delete;

    /// The program's `addition` found its network held at its metric, as its log says: the
    /// program takes the route in place for its own from now on. Called as the log is read, so
    /// that it is known before the program deletes that route.
    void foundInPlace(const QFOpenVPNLogLine::RouteAddition& addition);
    /// Whether `deleted`, a route the program deleted, is one it found in place: another
    /// connection's, which the program took for its own.
    bool tookForItsOwn(const QFKernelRoute& deleted) const;
    /// After `foundInPlace`: adds the task's own route beside the one found, unless the task
    /// has one already. `taskDevice` is the program's tunnel device.
    void cover(const QFOpenVPNLogLine::RouteAddition& addition, const QString& taskDevice);
    /// True when `deleted`, a route the program deleted, is one of these; it is then forgotten.
    bool forget(const QFKernelRoute& deleted);
    /// Deletes every one still in place (those through the device went with it); later calls of
    /// `cover` add none (the program's last words may be read after its task ended).
    void removeAll();

private:
    struct StandIn {
        QFKernelRoute route; ///< as added; interface index 0 when the kernel chose it
        QString device;      ///< the device the route names; empty when none
        QStringList undo;    ///< the route tool's list that deletes it
    };
    static bool sameRoute(const QFKernelRoute& one, const QFKernelRoute& other);

    mutable std::mutex m_routesLock; // guards m_routes, m_removed, m_foundInPlace
    QList<StandIn> m_routes;
    bool m_removed = false;
    QList<QFOpenVPNLogLine::RouteAddition> m_foundInPlace;
};
