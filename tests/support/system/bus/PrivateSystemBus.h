/** @brief A test's own system (or session) bus: Debian's dbus-daemon on a socket in a temporary
 *  folder. */
#pragma once

#include "tests/support/system/processes/ChildProcess.h"

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <memory>

/// Points DBUS_SYSTEM_BUS_ADDRESS (which sd-bus and GLib honour), or the variable `variable`, at
/// `address` for the object's lifetime and restores the previous value afterwards. Main test
/// thread only.
class SystemBusAddress {
public:
    explicit SystemBusAddress(const QString& address,
                              const char* variable = "DBUS_SYSTEM_BUS_ADDRESS");
    ~SystemBusAddress();
    SystemBusAddress(const SystemBusAddress&) = delete;
    SystemBusAddress& operator=(const SystemBusAddress&) = delete;

private:
    const char* m_variable;
    QByteArray m_previous;
    bool m_hadPrevious = false;
};

/// A dbus-daemon of type "system" that lets every user connect, own any name and send anything,
/// listening in a folder every user may enter (a daemon that drops to its own user, like polkitd,
/// must reach it). While it lives, DBUS_SYSTEM_BUS_ADDRESS names it. The daemon dies with the
/// test (parent-death signal). Made with `Kind::Session`, it is a session bus of the same
/// openness, named by DBUS_SESSION_BUS_ADDRESS (Qt's session bus of a process that has not used
/// one yet, gdbus, and the programs the test starts). Main test thread only.
class PrivateSystemBus {
public:
    static constexpr const char* kDaemonProgram = "/usr/bin/dbus-daemon";
    enum class Kind { System, Session };

    /// Whether Debian's dbus-daemon is installed.
    static bool available();

    /// Starts the daemon and waits until it accepts connections; see `started`.
    explicit PrivateSystemBus(Kind kind = Kind::System);
    ~PrivateSystemBus();
    PrivateSystemBus(const PrivateSystemBus&) = delete;
    PrivateSystemBus& operator=(const PrivateSystemBus&) = delete;

    bool started() const { return m_started; }
    QString address() const;
    /// True when some connection owns `name` on this bus.
    bool nameHasOwner(const QString& name) const;

private:
    QTemporaryDir m_folder;
    std::unique_ptr<SystemBusAddress> m_address;
    std::unique_ptr<ChildProcess> m_daemon;
    bool m_started = false;
};
