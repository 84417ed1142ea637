/** @brief The Linux backend of QFNetworkTools: ifconfig and route argument lists over rtnetlink. */
#include "framework/platform/netlink/QFNetlinkNetworkTools.h"

#include "framework/core/QFLog.h"
#include "framework/core/addresses/QFIPAddress.h"
#include "framework/platform/netlink/QFLinkTable.h"
#include "framework/platform/process/QFToolArguments.h"

#include <sys/socket.h>

#include <cerrno>
#include <mutex>

namespace {

const QString kSubsystem = QStringLiteral("network-tools");

int fail(const QString& tool, const QStringList& arguments, const QFError& error) {
    QFLog::warning(kSubsystem, tool + QLatin1Char(' ') + arguments.join(QLatin1Char(' ')) +
                                   QStringLiteral(" failed: ") + error.message);
    return 1;
}

// Deleting a route that is not there fails as route(8) fails, but is no fault worth a warning:
// callers tidy up routes that the kernel may already have dropped with their link.
int notThere(const QString& tool, const QStringList& arguments, const QFError& error) {
    QFLog::debug(kSubsystem, tool + QLatin1Char(' ') + arguments.join(QLatin1Char(' ')) +
                                 QStringLiteral(": not in the table (") + error.message +
                                 QLatin1Char(')'));
    return 1;
}

// Adding a route that is there already fails as route(8) fails ("File exists"), so that no caller
// counts it as its own to delete later; but nothing went wrong, and the log says what it was.
int alreadyThere(const QString& tool, const QStringList& arguments) {
    QFLog::info(kSubsystem, tool + QLatin1Char(' ') + arguments.join(QLatin1Char(' ')) +
                                QStringLiteral(": already in the table, left as it is"));
    return 1;
}

std::mutex g_instanceLock; // guards g_instance
std::shared_ptr<QFNetworkTools> g_instance;

} // namespace

std::shared_ptr<QFNetworkTools> QFNetworkTools::instance() {
    std::scoped_lock lock(g_instanceLock);
    if (!g_instance) {
        g_instance = std::make_shared<QFNetlinkNetworkTools>();
    }
    return g_instance;
}

void QFNetworkTools::setInstance(std::shared_ptr<QFNetworkTools> tools) {
    std::scoped_lock lock(g_instanceLock);
    g_instance = std::move(tools);
}

int QFNetlinkNetworkTools::ifconfig(const QStringList& arguments) {
    const QString tool = QStringLiteral("ifconfig");
    auto parsed = QFToolArguments::ifconfig(arguments);
    if (!parsed) {
        return fail(tool, arguments, parsed.error());
    }
    const QFToolArguments::Ifconfig& command = parsed.value();
    // Steps in the order that leaves a new device usable: link address (only while down on some
    // drivers, so before "up"), addresses, MTU, then the link state.
    if (command.hardwareAddress) {
        if (const QFStatus status =
                QFLinkTable::setHardwareAddress(command.name, *command.hardwareAddress);
            status.failed()) {
            return fail(tool, arguments, status.error());
        }
    }
    if (command.address) {
        if (auto error =
                QFLinkTable::changeAddress(command.name, command.removeAddress, *command.address);
            error.failed()) {
            return fail(tool, arguments, error.error());
        }
    }
    if (command.mtu) {
        if (const QFStatus status = QFLinkTable::setMTU(command.name, *command.mtu);
            status.failed()) {
            return fail(tool, arguments, status.error());
        }
    }
    if (command.up) {
        if (const QFStatus status = QFLinkTable::setUp(command.name, *command.up);
            status.failed()) {
            return fail(tool, arguments, status.error());
        }
    }
    if (!command.hardwareAddress && !command.address && !command.mtu && !command.up) {
        // A bare name shows the interface; it only fails when there is none.
        if (!interfaceData(command.name)) {
            return fail(tool, arguments,
                        QFError::fromErrno(ENXIO, QStringLiteral("interface ") + command.name));
        }
    }
    return 0;
}

int QFNetlinkNetworkTools::route(const QStringList& arguments, QStringList* output) {
    const QString tool = QStringLiteral("route");
    auto parsed = QFToolArguments::route(arguments);
    if (!parsed) {
        return fail(tool, arguments, parsed.error());
    }
    QFToolArguments::Route command = parsed.value();
    if (!command.interfaceName.isEmpty()) {
        command.route.interfaceIndex = QFLinkTable::indexOfName(command.interfaceName);
        if (command.route.interfaceIndex == 0) {
            const QFError error =
                QFError::fromErrno(ENXIO, QStringLiteral("interface ") + command.interfaceName);
            // The kernel removes a link's routes with the link.
            return command.verb == QFToolArguments::RouteVerb::Delete
                       ? notThere(tool, arguments, error)
                       : fail(tool, arguments, error);
        }
    }
    switch (command.verb) {
    case QFToolArguments::RouteVerb::Add:
        if (const QFStatus status = QFKernelRoutes::add(command.route); status.failed()) {
            return status.error().domain == QStringLiteral("posix") && status.error().code == EEXIST
                       ? alreadyThere(tool, arguments)
                       : fail(tool, arguments, status.error());
        }
        return 0;
    case QFToolArguments::RouteVerb::Delete:
        if (const QFStatus status = QFKernelRoutes::remove(command.route); status.failed()) {
            return status.error().domain == QStringLiteral("posix") && status.error().code == ESRCH
                       ? notThere(tool, arguments, status.error())
                       : fail(tool, arguments, status.error());
        }
        return 0;
    case QFToolArguments::RouteVerb::Get: {
        auto found = QFKernelRoutes::lookup(command.route.destination);
        if (!found) {
            return fail(tool, arguments, found.error());
        }
        if (output != nullptr) {
            // The layout of route(8)'s answer, which callers read line by line.
            const QFKernelRoute& route = found.value();
            output->append(QStringLiteral("   route to: ") +
                           QFIPAddress::addressTextWithBytes(command.route.destination));
            output->append(QStringLiteral("destination: ") +
                           QFIPAddress::addressTextWithBytes(route.destination));
            if (!route.gateway.isEmpty()) {
                output->append(QStringLiteral("    gateway: ") +
                               QFIPAddress::addressTextWithBytes(route.gateway));
            }
            const QString name = QFLinkTable::nameOfIndex(route.interfaceIndex);
            if (!name.isEmpty()) {
                output->append(QStringLiteral("  interface: ") + name);
            }
            QStringList flags{QStringLiteral("UP")};
            if (!route.gateway.isEmpty()) {
                flags << QStringLiteral("GATEWAY");
            }
            if (route.onlink) {
                flags << QStringLiteral("ONLINK");
            }
            output->append(QStringLiteral("      flags: <%1>").arg(flags.join(QLatin1Char(','))));
            output->append(QString());
        }
        return 0;
    }
    }
    return 1;
}

std::optional<QFNetworkTools::InterfaceData>
QFNetlinkNetworkTools::interfaceData(const QString& name) {
    auto link = QFLinkTable::link(name);
    if (!link) {
        return std::nullopt;
    }
    auto addresses = QFLinkTable::addresses(link.value().index);
    if (!addresses) {
        return std::nullopt;
    }
    return InterfaceData{link.value(), addresses.value()};
}
