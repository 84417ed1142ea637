/*
 * Writes a dbus-daemon configuration into a temporary folder, starts the daemon on a socket there
 * and polls until a connection succeeds. Only then does it point the environment at the socket, so
 * a bus that failed to start leaves the variable alone. Teardown runs the other way round: first
 * the variable is restored, then the daemon is stopped. Ownership queries use short-lived
 * connections of their own and do not depend on the environment.
 */
#include "tests/support/system/bus/PrivateSystemBus.h"

#include "tests/support/Eventually.h"

#include <QFile>
#include <QFileInfo>

#include <systemd/sd-bus.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>

namespace {

bool acceptsConnections(const QString& socketPath) {
    const QByteArray path = socketPath.toLocal8Bit();
    sockaddr_un address{};
    // The path must leave room for a terminating zero. With Linux's 108-byte field, 107 bytes
    // still fit and 108 are refused, which also keeps the copy below within bounds.
    if (path.size() >= static_cast<qsizetype>(sizeof(address.sun_path))) {
        return false;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    // A real connection is the test, because the socket file can exist before the daemon listens
    // on it.
    const bool connected =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return connected;
}

} // namespace

// `qgetenv` gives an empty array both for an unset variable and for an empty one, so a separate
// flag records which it was. Both are read before the variable is overwritten.
SystemBusAddress::SystemBusAddress(const QString& address, const char* variable)
    : m_variable(variable), m_previous(qgetenv(variable)),
      m_hadPrevious(qEnvironmentVariableIsSet(variable)) {
    qputenv(m_variable, address.toLocal8Bit());
}

SystemBusAddress::~SystemBusAddress() {
    if (m_hadPrevious) {
        qputenv(m_variable, m_previous);
    } else {
        qunsetenv(m_variable);
    }
}

bool PrivateSystemBus::available() {
    return QFileInfo(QString::fromLatin1(kDaemonProgram)).isExecutable();
}

PrivateSystemBus::PrivateSystemBus(Kind kind) {
    // QTemporaryDir makes a folder only its owner can enter; a daemon running as another user
    // needs to pass through it to the socket.
    if (!m_folder.isValid() || ::chmod(QFile::encodeName(m_folder.path()).constData(), 0755) != 0) {
        return;
    }
    const QString socketPath = m_folder.filePath(QStringLiteral("system_bus_socket"));
    QFile config(m_folder.filePath(QStringLiteral("system.conf")));
    if (!config.open(QIODevice::WriteOnly)) {
        return;
    }
    // Both values go into one `arg` call, which replaces the markers in a single pass, so a
    // percent sign in the path is not taken for a marker.
    config.write(QStringLiteral(
                     "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                     "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                     "<busconfig>\n"
                     "  <type>%2</type>\n"
                     "  <listen>unix:path=%1</listen>\n"
                     "  <auth>EXTERNAL</auth>\n"
                     "  <policy context=\"default\">\n"
                     "    <allow user=\"*\"/>\n"
                     "    <allow own=\"*\"/>\n"
                     "    <allow send_destination=\"*\"/>\n"
                     "    <allow receive_sender=\"*\"/>\n"
                     "  </policy>\n"
                     "</busconfig>\n")
                     .arg(socketPath, kind == Kind::System ? QStringLiteral("system")
                                                           : QStringLiteral("session"))
                     .toUtf8());
    // Flushes the configuration to disk before the daemon reads it.
    config.close();
    // With `--nofork` the daemon stays the very process that ChildProcess started, so `isRunning`
    // and the stop apply to it.
    m_daemon = std::make_unique<ChildProcess>(
        QString::fromLatin1(kDaemonProgram),
        QStringList{QStringLiteral("--config-file=") + config.fileName(),
                    QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                    QStringLiteral("--nosyslog")});
    if (!m_daemon->started()) {
        return;
    }
    m_started = eventually([&] { return m_daemon->isRunning() && acceptsConnections(socketPath); });
    if (m_started) {
        m_address = std::make_unique<SystemBusAddress>(address(), kind == Kind::System
                                                                      ? "DBUS_SYSTEM_BUS_ADDRESS"
                                                                      : "DBUS_SESSION_BUS_ADDRESS");
    }
}

PrivateSystemBus::~PrivateSystemBus() {
    // Done by hand because members are destroyed in reverse order of declaration, which would stop
    // the daemon while the variable still named it.
    m_address.reset();
    m_daemon.reset();
}

QString PrivateSystemBus::address() const {
    // The file name must match the socket path that the constructor writes into the configuration.
    return QStringLiteral("unix:path=") + m_folder.filePath(QStringLiteral("system_bus_socket"));
}

// Any failure to connect or ask also counts as false, so a caller can simply poll until the name
// appears.
bool PrivateSystemBus::nameHasOwner(const QString& name) const {
    sd_bus* opened = nullptr;
    if (sd_bus_new(&opened) < 0) {
        return false;
    }
    const std::unique_ptr<sd_bus, sd_bus* (*)(sd_bus*)> bus(opened, sd_bus_close_unref);
    const QByteArray busAddress = address().toLocal8Bit();
    // Marking the connection as a bus client makes sd-bus send the Hello call that a bus daemon
    // demands before any other.
    if (sd_bus_set_address(bus.get(), busAddress.constData()) < 0 ||
        sd_bus_set_bus_client(bus.get(), 1) < 0 || sd_bus_start(bus.get()) < 0) {
        return false;
    }
    sd_bus_message* received = nullptr;
    const QByteArray wanted = name.toUtf8();
    if (sd_bus_call_method(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "NameHasOwner", nullptr, &received, "s",
                           wanted.constData()) < 0) {
        return false;
    }
    const std::unique_ptr<sd_bus_message, sd_bus_message* (*)(sd_bus_message*)> reply(
        received, sd_bus_message_unref);
    // sd-bus stores a boolean as an int, so a `bool` here would be overrun.
    int hasOwner = 0;
    return sd_bus_message_read(reply.get(), "b", &hasOwner) > 0 && hasOwner != 0;
}
