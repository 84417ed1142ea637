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
/// A route that would outlive the helper, one bound to no device (blackhole, reject) or to another
/// device than the task's own (named, or the one its gateway is reached through), goes on the
/// change record before it exists, as the delete that undoes it, so that the clean-up run and the
/// next start take it away should the helper die. A route through the task's own device goes with
/// the device, as the engines' tunnel routes do, and is not recorded. A delete forgets the records
/// of the route it named once that route is no longer in the table, however the add was written.
/// Once the program has ended, `removeOutsideRoutes` takes away what it added outside its device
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
    /// Deletes the routes this task's program added outside its device that are still on the
    /// change record; one it deleted itself, however spelt, is no longer there.
    void removeOutsideRoutes();

private:
    int addRoute(const QStringList& arguments, const QFToolArguments::Route& command,
                 const QString& taskDevice);
    int deleteRoute(const QStringList& arguments);

    /// The undo argument lists of the routes added outside the device, in the order added.
    QList<QStringList> m_outsideRoutes;
};
