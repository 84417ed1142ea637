/** @brief The server's end of the tunnel: a TUN device in the server's network namespace. */
#pragma once

#include "framework/core/QFFileDescriptor.h"

#include <string>

/// Creates a TUN device (no packet-information header) with `localAddress` and the
/// point-to-point peer `peerAddress`, the MTU given, and brings it up. The device exists while
/// the descriptor is open and disappears with it. The descriptor is non-blocking. One thread.
/// Where the kernel grants them, the device has TCP segmentation and checksum offload: every
/// packet then carries a 10-byte virtio-net header (`offloads`).
class OstrelleTunDevice {
public:
    bool open(const std::string& name, const std::string& localAddress,
              const std::string& peerAddress, int mtu, std::string& error);

    int fd() const { return m_fd.get(); }
    const std::string& name() const { return m_name; }
    bool offloads() const { return m_offloads; }
    void close() { m_fd.reset(); }

private:
    QFFileDescriptor m_fd;
    std::string m_name;
    bool m_offloads = false;
};
