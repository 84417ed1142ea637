/** @brief A test's own system bus: Debian's dbus-daemon on a socket in a temporary folder. */
#pragma once

#include "tests/support/system/ChildProcess.h"

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <memory>

/// Points DBUS_SYSTEM_BUS_ADDRESS (which sd-bus and GLib honour) at `address` for the object's
/// lifetime and restores the previous value afterwards. Main test thread only.
class SystemBusAddress {
public:
    explicit SystemBusAddress(const QString& address);
    ~SystemBusAddress();
    SystemBusAddress(const SystemBusAddress&) = delete;
    SystemBusAddress& operator=(const SystemBusAddress&) = delete;

private:
    QByteArray m_previous;
    bool m_hadPrevious = false;
};

/// A dbus-daemon of type "system" that lets every user connect, own any name and send anything,
/// listening in a folder every user may enter (a daemon that drops to its own user, like polkitd,
/// must reach it). While it lives, DBUS_SYSTEM_BUS_ADDRESS names it. The daemon dies with the
/// test (parent-death signal). Main test thread only.
class PrivateSystemBus {
public:
    static constexpr const char* kDaemonProgram = "/usr/bin/dbus-daemon";

    /// Whether Debian's dbus-daemon is installed.
    static bool available();

    /// Starts the daemon and waits until it accepts connections; see `started`.
    PrivateSystemBus();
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
