/** @brief The accessibility bus of a set-group-ID start: only one of the user's own sockets. */
#pragma once

/// Qt's accessibility bridge (AT-SPI) connects to a bus of its own, at the address that the a11y
/// registry on the session bus answers (org.a11y.Bus GetAddress) or that the display's root
/// window announces (the AT_SPI_BUS property, which any client of the display may set), without
/// looking at it: a "unixexec:" address would start a program of the user's choosing from the
/// set-group-ID process. The bridge opens that bus as the connection named "a11y", and Qt hands
/// out an existing connection of a name instead of opening another. So a set-group-ID start takes
/// the name first: connected to the registry's address when that is a socket of the user's own
/// (UserBusAddress), else unconnected, and the bridge then reaches no other address. A screen
/// reader started after the application reaches it from the application's next start.
///
/// Thread contract: `claim` on the main thread, after the session bus is connected
/// (ApplicationSessionBus) and before the application object exists.
class ApplicationAccessibilityBus {
public:
    ApplicationAccessibilityBus() = delete;

    /// In a set-group-ID start, takes the bridge's connection name: connected to the registry's
    /// address when it is the user's own socket, else unconnected. Does nothing otherwise.
    static void claim();
};
