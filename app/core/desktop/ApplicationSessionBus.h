/** @brief The application's session bus, reached by the address the application reads itself. */
#pragma once

#include <QString>

/// libdbus (and sd-bus) read no environment in a set-group-ID process, so they never find the
/// session bus: the tray's status item, notifications, the Secret Service, scripting and the
/// handoff between instances would all be lost. The application reads the address itself
/// (DBUS_SESSION_BUS_ADDRESS, else the user's bus socket in XDG_RUNTIME_DIR, where libdbus would
/// look) and opens the connection under the name Qt gives its default session bus, so that every
/// QDBusConnection::sessionBus() of the process, Qt's own included, is this one.
///
/// A set-group-ID start takes either address only when it names a socket of the user's own
/// (UserBusAddress): the user chooses it, and libdbus starts the program a "unixexec:" address
/// names.
///
/// Thread contract: `connect` on the main thread, before anything asks for the session bus.
class ApplicationSessionBus {
public:
    ApplicationSessionBus() = delete;

    /// The session bus address the environment gives, or an empty string. With `usersOwnOnly`
    /// (by default in a set-group-ID start), only an address of a socket the user owns.
    static QString address(bool usersOwnOnly);
    static QString address();
    /// Connects to `address()`; false (and a log line) when there is none or it cannot be reached.
    static bool connect();
};
