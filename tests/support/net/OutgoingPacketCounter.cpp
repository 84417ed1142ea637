/** @brief Counts the IPv4 packets that leave by one interface, by destination. */
#include "tests/support/net/OutgoingPacketCounter.h"

#include <QHostAddress>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>

// If any step of the setup fails, no thread is started. The eventfd exists only so that the
// destructor can wake the thread out of its poll.
OutgoingPacketCounter::OutgoingPacketCounter(const QString& device)
    // Only a socket for every protocol is handed the packets the host sends; a datagram packet
    // socket hands them over without their link-layer header.
    : m_socket(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ALL))),
      m_stop(::eventfd(0, EFD_CLOEXEC)) {
    const unsigned index = ::if_nametoindex(device.toLocal8Bit().constData());
    // Eight MiB let a burst wait in the queue until it is counted. SO_RCVBUFFORCE goes past the
    // system's usual limit and needs the CAP_NET_ADMIN privilege.
    const int buffer = 8 * 1024 * 1024;
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_ALL);
    address.sll_ifindex = static_cast<int>(index);
    // An index of 0 means an unknown device and must be refused: bound to it, a packet socket
    // would receive from all interfaces.
    if (!m_socket.isValid() || !m_stop.isValid() || index == 0 ||
        ::setsockopt(m_socket.get(), SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0 ||
        ::bind(m_socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return;
    }
    m_thread = std::thread([this] { run(); });
}

OutgoingPacketCounter::~OutgoingPacketCounter() {
    if (m_thread.joinable()) {
        // An eventfd takes writes of eight bytes. Nothing reads the value back, so the descriptor
        // stays readable and the thread cannot miss it.
        const quint64 one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_stop.get(), &one, sizeof one);
        m_thread.join();
    }
}

int OutgoingPacketCounter::packetsToNetwork(const QString& network, int prefixLength) {
    const QHostAddress base(network);
    std::scoped_lock lock(m_countsLock);
    // Counts what is still queued first, so the result does not depend on whether the thread has
    // already woken for it.
    countQueuedLocked();
    int total = 0;
    for (auto it = m_toAddress.cbegin(); it != m_toAddress.cend(); ++it) {
        if (QHostAddress(it.key()).isInSubnet(base, prefixLength)) {
            total += it.value();
        }
    }
    return total;
}

// Counts UDP only; a port of 0 or below matches every port.
int OutgoingPacketCounter::packetsTo(const QString& address, int port) {
    std::scoped_lock lock(m_countsLock);
    countQueuedLocked();
    int total = 0;
    for (auto it = m_udp.cbegin(); it != m_udp.cend(); ++it) {
        if (it.key().first == address && (port <= 0 || it.key().second == port)) {
            total += it.value();
        }
    }
    return total;
}

QSet<quint16> OutgoingPacketCounter::payloadNumbersTo(const QString& address, int port) {
    std::scoped_lock lock(m_countsLock);
    countQueuedLocked();
    return m_numbers.value({address, port});
}

void OutgoingPacketCounter::run() {
    for (;;) {
        pollfd descriptors[2] = {{m_socket.get(), POLLIN, 0}, {m_stop.get(), POLLIN, 0}};
        if (::poll(descriptors, 2, -1) < 0 || descriptors[1].revents != 0) {
            return;
        }
        // Taken after the poll, so queries are not held up while the thread waits. A query may
        // have emptied the queue in between; the non-blocking socket then just reports that
        // nothing is left.
        std::scoped_lock lock(m_countsLock);
        countQueuedLocked();
    }
}

// The caller must hold m_countsLock. The buffer exceeds the largest IPv4 packet, 65,535 bytes, so
// none is cut short.
void OutgoingPacketCounter::countQueuedLocked() {
    std::array<unsigned char, 65536> packet;
    for (;;) {
        sockaddr_ll from{};
        socklen_t fromLength = sizeof from;
        const ssize_t length = ::recvfrom(m_socket.get(), packet.data(), packet.size(), 0,
                                          reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (length < 0) {
            return;
        }
        // Only what this host sends out counts; what comes in from the wire does not.
        if (from.sll_pkttype == PACKET_OUTGOING && from.sll_protocol == htons(ETH_P_IP)) {
            countLocked(packet.data(), static_cast<size_t>(length));
        }
    }
}

void OutgoingPacketCounter::countLocked(const unsigned char* packet, size_t length) {
    constexpr size_t kUdpHeader = 8;
    // Twenty bytes is the shortest IPv4 header, and the upper half of its first byte is the
    // version.
    if (length < 20 || (packet[0] >> 4) != 4) {
        return;
    }
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, packet + 16, text, sizeof text);
    const QString destination = QString::fromLatin1(text);
    ++m_toAddress[destination];
    // The lower half of the first byte counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
    const size_t headerLength = static_cast<size_t>(packet[0] & 0x0F) * 4;
    if (packet[9] != IPPROTO_UDP || headerLength < 20 || length < headerLength + kUdpHeader) {
        return;
    }
    // The destination port is the second field of the UDP header, high byte first: 0x00 0x35 gives
    // 53.
    const int port = (packet[headerLength + 2] << 8) | packet[headerLength + 3];
    const std::pair<QString, int> udpDestination{destination, port};
    ++m_udp[udpDestination];
    // A datagram with fewer than two payload bytes is counted but adds no number. Bytes 0x01 0x02
    // give 258.
    if (length >= headerLength + kUdpHeader + 2) {
        const unsigned char* payload = packet + headerLength + kUdpHeader;
        m_numbers[udpDestination].insert(static_cast<quint16>((payload[0] << 8) | payload[1]));
    }
}
