#include "helper/openvpn/QFOpenVPNToolCommands.h"

#include "framework/core/QFLog.h"
#include "framework/host/QFRoutingTable.h"
#include "framework/platform/netlink/QFKernelRoutes.h"
#include "framework/platform/netlink/QFLinkTable.h"
#include "framework/platform/process/QFToolArguments.h"
#include "helper/system/QFHelperChangeRecord.h"

namespace {

const QString kRouteTool = QStringLiteral("/sbin/route");
const QString kInterfaceTool = QStringLiteral("/sbin/ifconfig");
const QString kSubsystem = QStringLiteral("openvpn");

/// The list that deletes the route `addArguments` add: the same list with its verb changed (only
/// options without values may come before it, and "add" is none).
QStringList undoOf(QStringList addArguments) {
    for (QString& word : addArguments) {
        if (word == QStringLiteral("add")) {
            word = QStringLiteral("delete");
            break;
        }
    }
    return addArguments;
}

/// Whether the route `command` adds stays in the kernel once the device `taskDevice` is gone.
bool outlives(const QFToolArguments::Route& command, const QString& taskDevice) {
    const int device = taskDevice.isEmpty() ? 0 : QFLinkTable::indexOfName(taskDevice);
    if (device == 0 || command.route.blackhole || command.route.reject) {
        return true;
    }
    if (!command.interfaceName.isEmpty()) {
        return QFLinkTable::indexOfName(command.interfaceName) != device;
    }
    if (command.route.gateway.isEmpty()) {
        return true;
    }
    // The kernel binds a route through a gateway to the device it reaches the gateway over.
    const QFResult<QFKernelRoute> way = QFKernelRoutes::lookup(command.route.gateway);
    return !way || way.value().interfaceIndex != device;
}

} // namespace

int QFOpenVPNToolCommands::addRoute(const QStringList& arguments,
                                    const QFToolArguments::Route& command,
                                    const QString& taskDevice) {
    if (!outlives(command, taskDevice)) {
        return QFRoutingTable::runTask(kRouteTool, arguments);
    }
    const QStringList undo = undoOf(arguments);
    if (!QFHelperChangeRecord::addRoute(arguments, undo)) {
        return 1;
    }
    m_outsideRoutes.append(undo);
    return 0;
}

int QFOpenVPNToolCommands::deleteRoute(const QStringList& arguments) {
    const int status = QFRoutingTable::runTask(kRouteTool, arguments);
    if (status != 0) {
        // The kernel drops a device's routes with it: a route that is gone needs no undoing.
        const QFResult<QList<bool>> found = QFRoutingTable::routesInTable({arguments});
        if (!found || found.value().value(0)) {
            return status;
        }
    }
    QFHelperChangeRecord::forgetRecordsOf(arguments);
    // Deleted by the program, however spelt: it is no longer this task's to take away, even when
    // another adds the same route later.
    const QList<QStringList> recorded = QFHelperChangeRecord::routes();
    m_outsideRoutes.removeIf([&](const QStringList& undo) { return !recorded.contains(undo); });
    return status;
}

void QFOpenVPNToolCommands::removeOutsideRoutes() {
    const QList<QStringList> recorded = QFHelperChangeRecord::routes();
    // Newest first, as a program undoes its routes: a gateway's own route goes last.
    for (auto undo = m_outsideRoutes.crbegin(); undo != m_outsideRoutes.crend(); ++undo) {
        if (recorded.contains(*undo) && !QFHelperChangeRecord::deleteRoute(*undo)) {
            QFLog::warning(kSubsystem,
                           QStringLiteral("could not delete the route \"%1\" the OpenVPN "
                                          "program left; it stays on record")
                               .arg(undo->join(QLatin1Char(' '))));
        }
    }
    m_outsideRoutes.clear();
}

bool QFOpenVPNToolCommands::performs(const QString& program) {
    return program == kRouteTool || program == kInterfaceTool;
}

int QFOpenVPNToolCommands::perform(const QString& program, const QStringList& arguments,
                                   const QString& taskDevice) {
    if (program == kRouteTool) {
        const QFResult<QFToolArguments::Route> command = QFToolArguments::route(arguments);
        if (command && command.value().verb == QFToolArguments::RouteVerb::Add) {
            return addRoute(arguments, command.value(), taskDevice);
        }
        if (command && command.value().verb == QFToolArguments::RouteVerb::Delete) {
            return deleteRoute(arguments);
        }
    }
    // A look-up, a change of an interface, or a list the tools refuse (and log): no route of its
    // own to record.
    return QFRoutingTable::runTask(program, arguments);
}
