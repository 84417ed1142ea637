/** @brief A point-to-point link between two network namespaces. */
#include "tests/servers/ostrelle/support/PointToPointLink.h"

#include "framework/platform/netlink/QFNetworkTools.h"
#include "framework/platform/netlink/QFTunDevice.h"
#include "tests/servers/ostrelle/support/TestNamespacePair.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>

namespace {

/// The device `unit` in the calling thread's namespace, with `local` and `peer`, up; invalid on
/// failure.
QFFileDescriptor pointToPointDevice(int unit, const QString& local, const QString& peer) {
    // Opened in the namespace of the calling thread, but the descriptor stays tied to this device
    // afterwards, whichever thread uses it. That is what lets one relay thread serve both
    // namespaces.
    auto device = QFTunDevice::open(QFTunDevice::Kind::Tun, unit);
    if (!device) {
        return {};
    }
    const QString name = QFTunDevice::deviceName(QFTunDevice::Kind::Tun, unit);
    const auto tools = QFNetworkTools::instance();
    if (tools->ifconfig({name, local, peer, QStringLiteral("up")}) != 0) {
        return {};
    }
    // The caller must hold on to the descriptor, as the device lasts only as long as it is open.
    // On the failure above, it is closed with `device`.
    return std::move(device).value().descriptor;
}

} // namespace

// Makes the two ends with the addresses swapped, so each one's peer is the other's own. The same
// unit can serve twice because device names are per namespace. If the first end fails, the second
// isn't tried.
PointToPointLink::PointToPointLink(const QString& firstNamespace, const QString& firstAddress,
                                   const QString& secondNamespace, const QString& secondAddress,
                                   int unit)
    : m_name(QFTunDevice::deviceName(QFTunDevice::Kind::Tun, unit)),
      m_stop(::eventfd(0, EFD_CLOEXEC)) {
    const bool made =
        runInNamespace(firstNamespace,
                       [&] { m_first = pointToPointDevice(unit, firstAddress, secondAddress); }) &&
        runInNamespace(secondNamespace,
                       [&] { m_second = pointToPointDevice(unit, secondAddress, firstAddress); });
    // The thread starts last, when all three descriptors are in place, since relay() reads them
    // without a lock. Without a thread, isReady() is false.
    if (made && m_first.isValid() && m_second.isValid() && m_stop.isValid()) {
        m_relay = std::thread([this] { relay(); });
    }
}

// The relay waits in poll() without a time limit, so the eventfd has to wake it. The join comes
// before the members close their descriptors, which the thread is still using.
PointToPointLink::~PointToPointLink() {
    if (m_relay.joinable()) {
        const quint64 one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_stop.get(), &one, sizeof one);
        m_relay.join();
    }
}

void PointToPointLink::relay() const {
    // One read from a TUN device gives one packet, and an IP packet has at most 65535 bytes, so
    // none is cut short.
    std::array<unsigned char, 65536> packet{};
    for (;;) {
        std::array<pollfd, 3> descriptors{
            {{m_first.get(), POLLIN, 0}, {m_second.get(), POLLIN, 0}, {m_stop.get(), POLLIN, 0}}};
        // The stop descriptor is looked at before the packets, so those still waiting are dropped
        // at the end.
        if (::poll(descriptors.data(), descriptors.size(), -1) < 0 || descriptors[2].revents != 0) {
            return;
        }
        // Index 1 - side is the other end: what is read from 0 goes to 1 and the reverse. Index 2,
        // the stop descriptor, stays out of this loop.
        for (int side = 0; side < 2; ++side) {
            if ((descriptors[side].revents & POLLIN) == 0) {
                continue;
            }
            const ssize_t length = ::read(descriptors[side].fd, packet.data(), packet.size());
            if (length > 0) {
                // A packet the other side refuses is lost, as on a line.
                [[maybe_unused]] const ssize_t written =
                    ::write(descriptors[1 - side].fd, packet.data(), static_cast<size_t>(length));
            }
        }
    }
}
