/** @brief The server's TUN device, set up through ioctls on the server's own namespace. */
#include "tests/servers/ostrelle/tunnel/OstrelleTunDevice.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Creates and configures a TUN device in one pass: attach it with offloads or without, set
// address, peer and mask, set the MTU, then bring it up. setAddress performs one address request
// on a separate control socket, since these requests go to a socket and not to the TUN descriptor.
// The first failing step ends the pass with its reason in error; the descriptor and name are
// stored only after the last step succeeds.
bool setAddress(int socketFd, const char* name, unsigned long request, const std::string& text,
                std::string& error, const char* what) {
    ifreq request_{};
    // The struct is zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays
    // terminated.
    std::strncpy(request_.ifr_name, name, IFNAMSIZ - 1);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (inet_pton(AF_INET, text.c_str(), &address.sin_addr) != 1) {
        error = std::string(what) + " '" + text + "' is not an IPv4 address";
        return false;
    }
    // The address, peer and mask fields of ifreq share one union, so this copy serves all three
    // requests.
    std::memcpy(&request_.ifr_addr, &address, sizeof address);
    if (::ioctl(socketFd, request, &request_) < 0) {
        error = std::string(what) + " " + text + " on " + name + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace

bool OstrelleTunDevice::open(const std::string& name, const std::string& localAddress,
                             const std::string& peerAddress, int mtu, std::string& error) {
    QFFileDescriptor device;
    ifreq request{};
    // With the virtio-net header first; a kernel that refuses the offloads gets a plain device.
    for (const bool offloads : {true, false}) {
        device.reset(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
        if (!device.isValid()) {
            error = std::string("open /dev/net/tun: ") + std::strerror(errno);
            return false;
        }
        // Cleared for each round because TUNSETIFF writes the device's name back into it.
        request = ifreq{};
        request.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (offloads ? IFF_VNET_HDR : 0));
        std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
        if (::ioctl(device.get(), TUNSETIFF, &request) < 0) {
            error = "TUNSETIFF " + name + ": " + std::strerror(errno);
            return false;
        }
        // The second round skips the ioctl and leaves m_offloads false, matching a device attached
        // without the header.
        m_offloads = offloads && ::ioctl(device.get(), TUNSETOFFLOAD,
                                         TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN) == 0;
        if (m_offloads || !offloads) {
            break;
        }
    }
    // The kernel may have chosen the name: a pattern such as tun%d comes back with a number in it.
    const std::string actualName = request.ifr_name;

    QFFileDescriptor control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!control.isValid()) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    const char* ifName = actualName.c_str();
    // The address goes first, because the kernel applies peer and mask to an address that already
    // exists.
    if (!setAddress(control.get(), ifName, SIOCSIFADDR, localAddress, error, "address") ||
        !setAddress(control.get(), ifName, SIOCSIFDSTADDR, peerAddress, error, "peer") ||
        !setAddress(control.get(), ifName, SIOCSIFNETMASK, "255.255.255.255", error, "mask")) {
        return false;
    }
    ifreq flags{};
    std::strncpy(flags.ifr_name, ifName, IFNAMSIZ - 1);
    flags.ifr_mtu = mtu;
    if (::ioctl(control.get(), SIOCSIFMTU, &flags) < 0) {
        error = "MTU on " + actualName + ": " + std::strerror(errno);
        return false;
    }
    // Reads the current flags so that the next request adds to them instead of clearing the
    // others; it also replaces the MTU, which shares the same union.
    if (::ioctl(control.get(), SIOCGIFFLAGS, &flags) < 0) {
        error = "flags of " + actualName + ": " + std::strerror(errno);
        return false;
    }
    flags.ifr_flags |= IFF_UP | IFF_RUNNING;
    if (::ioctl(control.get(), SIOCSIFFLAGS, &flags) < 0) {
        error = "bringing up " + actualName + ": " + std::strerror(errno);
        return false;
    }
    m_fd = std::move(device);
    m_name = actualName;
    return true;
}
