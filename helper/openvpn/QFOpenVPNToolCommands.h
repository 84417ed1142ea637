/** @brief The route and interface commands the OpenVPN program asks the helper to run. */
#pragma once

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
///
/// Stateless; any thread.
class QFOpenVPNToolCommands {
public:
    /// True for the programs performed here rather than started.
    static bool performs(const QString& program);
    /// Performs `program` (one that `performs`) with `arguments`; `taskDevice` names the tunnel
    /// device of the task that asks, empty when it has none. The exit status the program gives:
    /// 0 on success.
    static int perform(const QString& program, const QStringList& arguments,
                       const QString& taskDevice);
};
