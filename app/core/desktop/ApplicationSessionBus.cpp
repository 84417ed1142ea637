#include "app/core/desktop/ApplicationSessionBus.h"

#include "framework/core/QFLog.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QFileInfo>

namespace {

const QString kSubsystem = QStringLiteral("app.bus");
// The name under which Qt keeps its default session bus connection, and looks for it first.
const QString kQtSessionBusName = QStringLiteral("qt_default_session_bus");

} // namespace

QString ApplicationSessionBus::address() {
    const QString given = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    if (!given.isEmpty()) {
        return given;
    }
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    const QString socket = runtime + QStringLiteral("/bus");
    if (!runtime.isEmpty() && QFileInfo(socket).exists()) {
        return QStringLiteral("unix:path=") + socket;
    }
    return {};
}

bool ApplicationSessionBus::connect() {
    const QString bus = address();
    if (bus.isEmpty()) {
        QFLog::warning(kSubsystem, QStringLiteral("no session bus address"));
        return false;
    }
    const QDBusConnection connection = QDBusConnection::connectToBus(bus, kQtSessionBusName);
    if (!connection.isConnected()) {
        QFLog::warning(kSubsystem, QStringLiteral("connect to the session bus %1: %2")
                                       .arg(bus, connection.lastError().message()));
        return false;
    }
    return true;
}
