/** @brief The route and interface commands the OpenVPN program asks the helper to run. */
#pragma once

#include "framework/platform/process/QFToolArguments.h"

#include <QList>
#include <QString>
#include <QStringList>

/// The program asks for "/sbin/route" and "/sbin/ifconfig" with ">EXECUTE:", in the argument lists
/// of the system it was written for. The helper performs them with its own tools over netlink
/// (QFRoutingTable::runTask), never by starting the host's programs of those names, which speak
/// another syntax (and which Debian need not have).
///
/// They act on what is the task's alone: its own tunnel device, the routes through it, and the
/// routes it added itself. An interface command on another device, or a delete of a route that is
/// neither through the device nor the task's own, is refused (logged, answered -1): the host's
/// default route, its links and their networks are not the program's to change. A route is
/// through the device when it names the device or its gateway lies on the device's own addresses
/// (QFOpenVPNDeviceRoutes), and a delete of one names the device, so that the kernel deletes no
/// other device's route for it.
///
/// A route through the task's own device goes with the device, as the engines' tunnel routes do,
/// and is not recorded; where another tunnel holds its network at the metric asked, it takes the
/// next free one. A route added outside it (bound to no device, or to another) would
/// outlive the helper: it is claimed as a shared route (QFSharedRoutes), on the change record
/// before it exists, so that another connection that needs the same route keeps it, and the
/// next start takes it away should the helper die. A delete of one releases the task's claim.
/// Once the program has ended, `removeOutsideRoutes` releases what it added outside its device
/// and did not delete itself (a program that was killed deletes nothing).
///
/// One per task; every call from the task's tool queue, one at a time.
class QFOpenVPNToolCommands {
public:
    /// True for the programs performed here rather than started.
    static bool performs(const QString& program);
    /// Performs `program` (one that `performs`) with `arguments`; `taskDevice` names the tunnel
    /// device of the task that asks, empty when it has none. The exit status the program gives:
    /// 0 on success.
    int perform(const QString& program, const QStringList& arguments, const QString& taskDevice);
    /// Releases the routes this task's program added outside its device and did not delete.
    void removeOutsideRoutes();

private:
    int addRoute(const QStringList& arguments, const QFToolArguments::Route& command,
                 const QString& taskDevice);
    int deleteRoute(const QStringList& arguments, const QFToolArguments::Route& command,
                    const QString& taskDevice);

    /// The undo argument lists of the routes claimed outside the device, in the order added.
    QList<QStringList> m_outsideRoutes;
};
