/** @brief Counts the IP packets a network namespace sends out of one interface. */
#include "tests/support/net/ClearPacketCounter.h"

#include <QHostAddress>

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <array>

ClearPacketCounter::ClearPacketCounter(const QString& device, Match match)
    : m_match(std::move(match)) {
    // Datagram packet sockets hand over the packet without its link-layer header. Only sockets
    // of every protocol see what the host sends; the IPv4 ones are picked out when read.
    QFFileDescriptor socket(
        ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ALL)));
    // An unknown name gives index 0, which bind() would take to mean every interface, so it is
    // rejected below.
    const unsigned index = ::if_nametoindex(device.toLocal8Bit().constData());
    // Nothing drains the queue between two counts, so a burst has to fit in this buffer or the
    // kernel drops packets and the count comes out low.
    const int buffer = 8 * 1024 * 1024;
    sockaddr_ll address = {};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_ALL);
    address.sll_ifindex = static_cast<int>(index);
    if (!socket.isValid() || index == 0 ||
        ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0 ||
        ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return;
    }
    m_socket = std::move(socket);
}

// Drains the queue until recvfrom() fails, which on this non-blocking socket is how an empty queue
// shows. The total is kept, so a second call with no new packets returns the same number.
int ClearPacketCounter::count() {
    std::scoped_lock lock(m_countLock);
    std::array<char, 65536> packet;
    for (;;) {
        sockaddr_ll from = {};
        socklen_t length = sizeof from;
        const ssize_t size = ::recvfrom(m_socket.get(), packet.data(), packet.size(), 0,
                                        reinterpret_cast<sockaddr*>(&from), &length);
        if (size < 0) {
            return m_count;
        }
        // The socket also receives incoming packets, which the packet type sorts out. sll_protocol
        // is in network byte order, hence htons() on the constant.
        if (from.sll_pkttype == PACKET_OUTGOING && from.sll_protocol == htons(ETH_P_IP) &&
            m_match(QByteArray(packet.data(), static_cast<qsizetype>(size)))) {
            ++m_count;
        }
    }
}

ClearPacketCounter::Match ClearPacketCounter::toNetwork(const QString& network, int prefixLength) {
    const QHostAddress base(network);
    return [base, prefixLength](const QByteArray& packet) {
        // Anything under 20 bytes cannot hold an IPv4 header. The first byte's upper half is the
        // version: 0x45 >> 4 is 4.
        if (packet.size() < 20 || (static_cast<unsigned char>(packet.at(0)) >> 4) != 4) {
            return false;
        }
        // Bytes 16 to 19 are the destination, most significant first: 10, 8, 0, 1 become
        // 0x0A080001, the form QHostAddress takes. The unsigned cast keeps a byte such as 200 from
        // being sign-extended over the bytes already shifted in.
        quint32 destination = 0;
        for (int i = 16; i < 20; ++i) {
            destination = (destination << 8) | static_cast<unsigned char>(packet.at(i));
        }
        return QHostAddress(destination).isInSubnet(base, prefixLength);
    };
}
