/** @brief How long the vendor engine waits for each step of its exchanges with the server. */
#pragma once

#include <chrono>

/// The production limits are the defaults; tests pass shorter ones through the connections'
/// factory. Whole seconds, because the sockets count their limits in whole seconds and give up a
/// wait once less than one second is left: a limit of 1 s ends as soon as nothing is ready.
struct QFOstrelleTiming {
    std::chrono::seconds connect{30};            ///< TCP connection to the server or its proxy
    std::chrono::seconds logoutConnect{5};       ///< the same for the logout, after a disconnect
    std::chrono::seconds loginReply{30};         ///< the reply to the form login
    std::chrono::seconds tunnelReply{20};        ///< the reply to the tunnel request
    std::chrono::seconds configurationReply{20}; ///< the configuration document
    std::chrono::seconds logoutReply{10};        ///< the reply to the logout

    /// A limit as the sockets take it.
    static int wholeSeconds(std::chrono::seconds limit) { return static_cast<int>(limit.count()); }
};
