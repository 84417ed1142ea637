/** @brief What a serving QFTCPSocket hands its accepted connections to. */
#pragma once

#include <memory>

class QFTCPSocket;

/// Called on a new thread of its own for each accepted connection.
class QFTCPSocketServerDelegate {
public:
    virtual ~QFTCPSocketServerDelegate() = default;
    virtual void clientConnected(const std::shared_ptr<QFTCPSocket>& socket) = 0;
};
