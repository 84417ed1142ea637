#include "helper/openvpn/routes/QFOpenVPNToolCommands.h"

#include "framework/core/QFLog.h"
#include "framework/host/QFRoutingTable.h"
#include "framework/platform/netlink/QFLinkTable.h"
#include "framework/platform/process/QFToolArguments.h"
#include "helper/openvpn/routes/QFOpenVPNDeviceRoutes.h"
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

/// Whether the route `command` names is meant for the device `taskDevice`, and so goes with it:
/// it names the device, or its gateway lies on the device. Judged on the device's own addresses,
/// which only the task sets: the routes of the moment are the program's to bend (a route to the
/// host's gateway through its device would make the host's routes through that gateway look like
/// its own, and another connection on the same server reaches the same gateways).
bool throughDevice(const QFToolArguments::Route& command, const QString& taskDevice) {
    const int device = taskDevice.isEmpty() ? 0 : QFLinkTable::indexOfName(taskDevice);
    if (device == 0 || command.route.blackhole || command.route.reject) {
        return false;
    }
    if (!command.interfaceName.isEmpty()) {
        return QFLinkTable::indexOfName(command.interfaceName) == device;
    }
    return QFOpenVPNDeviceRoutes::reaches(taskDevice, command.route.gateway);
}

/// `arguments` bound to `taskDevice`, so that the kernel takes no other device's route for it.
QStringList boundTo(QStringList arguments, const QFToolArguments::Route& command,
                    const QString& taskDevice) {
    if (command.interfaceName.isEmpty()) {
        arguments << QStringLiteral("-interface") << taskDevice;
    }
    return arguments;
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
        // A scoped route lives in the device's own table, which no other tunnel shares.
        if (command.route.interfaceScoped) {
            return QFRoutingTable::runTask(kRouteTool, boundTo(arguments, command, taskDevice));
        }
        return QFOpenVPNDeviceRoutes::add(command.route, taskDevice) ==
                       QFOpenVPNDeviceRoutes::Outcome::Added
                   ? 0
                   : 1;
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
    return QFRoutingTable::runTask(kRouteTool, boundTo(arguments, command, taskDevice));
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
