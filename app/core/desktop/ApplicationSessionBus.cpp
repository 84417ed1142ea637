/*
 * Finds the session bus address and opens the one connection the whole process then shares. The
 * address in the environment variable is tried first and the socket in the runtime folder second,
 * and with the ownership rule on, either one has to pass its check. An empty address means there
 * is no bus to connect to.
 */
#include "app/core/desktop/ApplicationSessionBus.h"

#include "app/core/desktop/UserBusAddress.h"
#include "framework/core/QFLog.h"
#include "framework/platform/process/QFStartGroup.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QFile>
#include <QFileInfo>

namespace {

const QString kSubsystem = QStringLiteral("app.bus");
// The name under which Qt keeps its default session bus connection, and looks for it first.
const QString kQtSessionBusName = QStringLiteral("qt_default_session_bus");

} // namespace

QString ApplicationSessionBus::address(bool usersOwnOnly) {
    const QString given = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    if (!given.isEmpty()) {
        if (!usersOwnOnly || UserBusAddress::isUsersOwn(given)) {
            return given;
        }
        QFLog::warning(kSubsystem, QStringLiteral("not using the session bus address %1: not a "
                                                  "socket of the user's own")
                                       .arg(given));
    }
    // Reached when the variable is unset, and also when its address was refused above, so a
    // refused address still leaves the runtime folder's socket to try.
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    const QString socket = runtime + QStringLiteral("/bus");
    // Without the test for an empty folder the path looked at would be "/bus" in the root of the
    // file system.
    if (runtime.isEmpty() || !QFileInfo::exists(socket) ||
        (usersOwnOnly && !UserBusAddress::isUsersOwnSocket(QFile::encodeName(socket)))) {
        return {};
    }
    return UserBusAddress::addressOf(QFile::encodeName(socket));
}

QString ApplicationSessionBus::address() {
    return address(QFStartGroup::isSecureStart());
}

bool ApplicationSessionBus::connect() {
    const QString bus = address();
    if (bus.isEmpty()) {
        QFLog::warning(kSubsystem, QStringLiteral("no session bus address"));
        return false;
    }
    // Qt keeps the connection under its name, so it stays open after this local handle is gone.
    const QDBusConnection connection = QDBusConnection::connectToBus(bus, kQtSessionBusName);
    if (!connection.isConnected()) {
        QFLog::warning(kSubsystem, QStringLiteral("connect to the session bus %1: %2")
                                       .arg(bus, connection.lastError().message()));
        return false;
    }
    return true;
}
