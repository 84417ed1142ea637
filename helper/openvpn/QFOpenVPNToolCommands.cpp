#include "helper/openvpn/QFOpenVPNToolCommands.h"

#include "framework/core/QFLog.h"
#include "framework/host/QFRoutingTable.h"
#include "framework/platform/netlink/QFKernelRoutes.h"
#include "framework/platform/netlink/QFLinkTable.h"
#include "framework/platform/process/QFToolArguments.h"
#include "helper/system/changes/QFHelperChangeRecord.h"
#include "helper/system/changes/QFSharedRoutes.h"

namespace {

const QString kRouteTool = QStringLiteral("/sbin/route");
const QString kInterfaceTool = QStringLiteral("/sbin/ifconfig");
const QString kSubsystem = QStringLiteral("openvpn");
/// The answer to a command the helper refuses.
constexpr int kRefused = -1;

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

/// Whether the route `command` names is bound to the device `taskDevice`, and so goes with it.
bool throughDevice(const QFToolArguments::Route& command, const QString& taskDevice) {
    const int device = taskDevice.isEmpty() ? 0 : QFLinkTable::indexOfName(taskDevice);
    if (device == 0 || command.route.blackhole || command.route.reject) {
        return false;
    }
    if (!command.interfaceName.isEmpty()) {
        return QFLinkTable::indexOfName(command.interfaceName) == device;
    }
    if (command.route.gateway.isEmpty()) {
        return false;
    }
    // The kernel binds a route through a gateway to the device it reaches the gateway over.
    const QFResult<QFKernelRoute> way = QFKernelRoutes::lookup(command.route.gateway);
    return way && way.value().interfaceIndex == device;
}

int refuse(const QString& program, const QStringList& arguments, const QString& why) {
    QFLog::warning(kSubsystem, QStringLiteral("refused the OpenVPN program's \"%1 %2\": %3")
                                   .arg(program, arguments.join(QLatin1Char(' ')), why));
    return kRefused;
}

} // namespace

int QFOpenVPNToolCommands::addRoute(const QStringList& arguments,
                                    const QFToolArguments::Route& command,
                                    const QString& taskDevice) {
    if (throughDevice(command, taskDevice)) {
        return QFRoutingTable::runTask(kRouteTool, arguments);
    }
    // Outside the device the route is the task's own, shared with any other connection that
    // needs it, and it goes when the last of them ends.
    const QStringList undo = undoOf(arguments);
    if (!QFSharedRoutes::claim(arguments, undo)) {
        return 1;
    }
    m_outsideRoutes.append(undo);
    return 0;
}

int QFOpenVPNToolCommands::deleteRoute(const QStringList& arguments,
                                       const QFToolArguments::Route& command,
                                       const QString& taskDevice) {
    for (qsizetype index = m_outsideRoutes.size() - 1; index >= 0; --index) {
        if (QFHelperChangeRecord::deleteSameRoute(m_outsideRoutes.at(index), arguments)) {
            const QStringList undo = m_outsideRoutes.takeAt(index);
            return QFSharedRoutes::release(undo) ? 0 : 1;
        }
    }
    if (!throughDevice(command, taskDevice)) {
        return refuse(kRouteTool, arguments, QStringLiteral("not a route of its own"));
    }
    return QFRoutingTable::runTask(kRouteTool, arguments);
}

void QFOpenVPNToolCommands::removeOutsideRoutes() {
    // Newest first, as a program undoes its routes: a gateway's own route goes last.
    for (auto undo = m_outsideRoutes.crbegin(); undo != m_outsideRoutes.crend(); ++undo) {
        if (!QFSharedRoutes::release(*undo)) {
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
    if (program == kInterfaceTool) {
        const QFResult<QFToolArguments::Ifconfig> command = QFToolArguments::ifconfig(arguments);
        // A list the tool cannot read is refused by the tool itself (and logged).
        if (command && (taskDevice.isEmpty() || command.value().name != taskDevice)) {
            return refuse(program, arguments, QStringLiteral("not its own device"));
        }
        return QFRoutingTable::runTask(program, arguments);
    }
    const QFResult<QFToolArguments::Route> command = QFToolArguments::route(arguments);
    if (command && command.value().verb == QFToolArguments::RouteVerb::Add) {
        return addRoute(arguments, command.value(), taskDevice);
    }
    if (command && command.value().verb == QFToolArguments::RouteVerb::Delete) {
        return deleteRoute(arguments, command.value(), taskDevice);
    }
    // A look-up changes nothing; a list the tool refuses is logged there.
    return QFRoutingTable::runTask(program, arguments);
}
