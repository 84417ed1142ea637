/** @brief A bare packet relay between two TUN devices over TCP, without TLS: the floor of any
 *  user-space tunnel on the engine benchmark's rig. */
#pragma once

#include "framework/core/QFFileDescriptor.h"

#include <QString>

#include <thread>

/// utun20 (10.219.0.2) in the client namespace and utun21 (10.219.0.1) in the server namespace,
/// joined by one TCP connection over the veth pair, Nagle off. One thread per side moves each
/// packet read from its device to the stream behind a 2-byte length, and each whole frame from
/// the stream to its device: the work every such tunnel does, and nothing else. Root only.
class BareRelay {
public:
    BareRelay(const QString& clientNamespace, const QString& serverNamespace,
              const QString& serverAddress);
    ~BareRelay();
    BareRelay(const BareRelay&) = delete;
    BareRelay& operator=(const BareRelay&) = delete;

    bool ready() const { return m_ready; }
    /// The server side's device address, reached from the client namespace through the relay.
    static QString farAddress() { return QStringLiteral("10.219.0.1"); }

private:
    void relay(int device, int stream) const;

    QFFileDescriptor m_stop; ///< eventfd: both threads end once it is signalled
    QFFileDescriptor m_clientDevice;
    QFFileDescriptor m_serverDevice;
    QFFileDescriptor m_clientStream;
    QFFileDescriptor m_serverStream;
    std::thread m_clientSide;
    std::thread m_serverSide;
    bool m_ready = false;
};
