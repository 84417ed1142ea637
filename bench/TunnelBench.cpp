/** @brief Tunnel packet I/O benchmark: 1,380-byte packets through a utun device, both directions,
 *  through QFNetworkInterface and through a raw read/write loop on the same descriptor. */
#include "framework/core/QFBuffer.h"
#include "framework/host/QFNetworkInterface.h"
#include "framework/platform/netlink/QFLinkTable.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPacketSize = 1380;
constexpr auto kDuration = std::chrono::seconds(2);

// An IPv4 UDP packet of kPacketSize bytes from the peer to the host's tunnel address. UDP allows
// a zero checksum over IPv4; the IP header checksum is computed.
QByteArray inboundPacket() {
    // The payload is filler. The first 28 bytes, 20 of IPv4 header and 8 of UDP header, are then
    // cleared so that fields not set below, such as the UDP checksum, are zero.
    QByteArray packet(kPacketSize, 'p');
    unsigned char* bytes = reinterpret_cast<unsigned char*>(packet.data());
    std::memset(bytes, 0, 28);
    // Version 4 and a header length of five 32-bit words, which is 20 bytes without options.
    bytes[0] = 0x45;
    // The total length is big-endian: 1380 is 0x0564, stored as 05 and 64.
    bytes[2] = kPacketSize >> 8;
    bytes[3] = kPacketSize & 0xff;
    bytes[8] = 64;
    bytes[9] = 17;
    inet_pton(AF_INET, "10.8.0.1", bytes + 12);
    inet_pton(AF_INET, "10.8.0.2", bytes + 16);
    // The checksum is the inverted ones' complement sum of the ten header words, taken while its
    // own two bytes are still zero. Here the words add up to 0x9E88, so 0x6177 is stored. The fold
    // below would add back any carry above 16 bits.
    quint32 sum = 0;
    for (int i = 0; i < 20; i += 2) {
        sum += (bytes[i] << 8) | bytes[i + 1];
    }
    while (sum >> 16) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    bytes[10] = static_cast<unsigned char>(~sum >> 8);
    bytes[11] = static_cast<unsigned char>(~sum);
    // The UDP length counts its own header but not the IP header: 1360, or 0x0550.
    const int udpLength = kPacketSize - 20;
    bytes[20] = 0x9c; // source port 40000
    bytes[21] = 0x40;
    bytes[23] = 9; // discard
    bytes[24] = static_cast<unsigned char>(udpLength >> 8);
    bytes[25] = static_cast<unsigned char>(udpLength);
    return packet;
}

// The rate uses the packet size alone, without the four bytes of packet information, in units of a
// million bytes: 100,000 packets per second print as 138.0 MB/s.
void report(const char* what, long packets, Clock::duration elapsed) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    std::printf("%-44s %10.0f packets/s %9.1f MB/s\n", what, packets / seconds,
                packets * double(kPacketSize) / seconds / 1e6);
}

// The clock is read once per 64 steps so that reading it weighs little on the result. Failed steps
// are not counted. A batch may run past the two seconds, above all when reads wait, so the real
// elapsed time is handed back for the division.
long timedLoop(const std::function<bool()>& step, Clock::duration* elapsed) {
    long count = 0;
    const auto start = Clock::now();
    const auto stop = start + kDuration;
    while (Clock::now() < stop) {
        for (int i = 0; i < 64; ++i) {
            count += step() ? 1 : 0;
        }
    }
    *elapsed = Clock::now() - start;
    return count;
}

// Sends packets out through the tunnel (towards the peer) until told to stop.
class Sender {
public:
    Sender() {
        m_thread = std::thread([this] {
            const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in peer{};
            peer.sin_family = AF_INET;
            peer.sin_port = htons(9);
            inet_pton(AF_INET, "10.8.0.1", &peer.sin_addr);
            // With 28 bytes of headers added, the datagram is exactly kPacketSize long. It fits
            // the MTU unfragmented and has the length the read loops count.
            const QByteArray payload(kPacketSize - 28, 's');
            while (!m_stop.load()) {
                // MSG_DONTWAIT keeps a full queue from blocking the thread, which would then not
                // see m_stop and would hold up the join in the destructor.
                sendto(fd, payload.constData(), static_cast<size_t>(payload.size()), MSG_DONTWAIT,
                       reinterpret_cast<sockaddr*>(&peer), sizeof(peer));
            }
            close(fd);
        });
    }
    ~Sender() {
        m_stop = true;
        m_thread.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The 100 ms limit lets a read loop reach its deadline even when no packet comes.
bool waitReadable(int fd) {
    pollfd waiting{fd, POLLIN, 0};
    return poll(&waiting, 1, 100) == 1;
}

} // namespace

int main() {
    // The private namespace keeps the device and its addresses away from the host's network. It
    // has to be entered before a Sender exists, because a new thread inherits the namespace of the
    // thread that creates it.
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) {
        std::printf("tunnel benchmark skipped: needs root to create a network namespace\n");
        return 0;
    }
    // Loopback is down in a new network namespace.
    if (QFLinkTable::setUp(QStringLiteral("lo"), true).failed()) {
        std::fprintf(stderr, "cannot bring up lo\n");
        return 1;
    }
    QFNetworkInterface interface;
    interface.setInterfaceClass(QStringLiteral("utun"));
    interface.addIPv4AddressAndMask(
        QFIPNetwork(QStringLiteral("10.8.0.2"), QStringLiteral("255.255.255.0")),
        QFIPAddress(QStringLiteral("10.8.0.1")));
    interface.setMTU(kPacketSize);
    interface.createInterface();
    if (interface.getStatus() != QFNetworkInterface::Open) {
        std::fprintf(stderr, "cannot create the utun interface\n");
        return 1;
    }
    // The raw loops borrow this descriptor, so both ways of reading and writing use the same
    // device. It is not closed here.
    const int fd = interface.fileDescriptor();
    // Packets written into the tunnel end at this socket, which is never read: the kernel drops
    // them there once its buffer is full, without answering.
    const int sink = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(9);
    inet_pton(AF_INET, "10.8.0.2", &local.sin_addr);
    bind(sink, reinterpret_cast<sockaddr*>(&local), sizeof(local));

    const QByteArray packet = inboundPacket();
    Clock::duration elapsed{};
    QFBuffer buffer;
    long packets = timedLoop(
        [&] {
            // The buffer is emptied after each write, also after a failed one, so that packets do
            // not pile up in it.
            buffer.writeData(packet);
            const bool written = interface.write(buffer, packet.size()) == packet.size();
            buffer.removeData(buffer.length());
            return written;
        },
        &elapsed);
    report("write: QFNetworkInterface::write", packets, elapsed);

    // The explicit length is needed because the literal holds zero bytes. The four bytes are two
    // of flags and the protocol number 0x0800, so each raw write is 1384 bytes.
    QByteArray framed = QByteArray("\0\0\x08\x00", 4) + packet; // packet information, IPv4
    packets = timedLoop(
        [&] {
            return ::write(fd, framed.constData(), static_cast<size_t>(framed.size())) ==
                   framed.size();
        },
        &elapsed);
    report("write: raw write(2) of the same packets", packets, elapsed);

    {
        // The sender lives for this block, so its thread is joined before the result is printed
        // and before the next measurement starts its own.
        Sender sender;
        packets = timedLoop(
            [&] {
                // Reading is tried first and poll is called when nothing was there, so a busy
                // device costs no extra system call. Packets of another length are taken out but
                // not counted.
                qint64 length = interface.readToBuffer(buffer, 2);
                if (length == 0 && waitReadable(fd)) {
                    length = interface.readToBuffer(buffer, 2);
                }
                buffer.removeData(buffer.length());
                return length == kPacketSize;
            },
            &elapsed);
    }
    report("read: QFNetworkInterface::readToBuffer", packets, elapsed);

    {
        Sender sender;
        char scratch[kPacketSize + 4];
        packets = timedLoop(
            [&] {
                ssize_t count = ::read(fd, scratch, sizeof(scratch));
                // A negative count is what a non-blocking read gives on an empty queue. One wait
                // and one retry mirror the loop above.
                if (count < 0 && waitReadable(fd)) {
                    count = ::read(fd, scratch, sizeof(scratch));
                }
                return count == kPacketSize + 4;
            },
            &elapsed);
    }
    report("read: raw read(2) of the same device", packets, elapsed);

    close(sink);
    interface.removeInterface();
    return 0;
}
