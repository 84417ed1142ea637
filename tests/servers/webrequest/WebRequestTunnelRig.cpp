/** @brief A tunnel for the user-space stack: its packets relayed to a TUN device in a far network
 *  namespace, where the test's DNS and web servers listen. */
#include "tests/servers/webrequest/WebRequestTunnelRig.h"

#include <QStringList>

#include <array>
#include <cstring>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const QString kIp = QStringLiteral("/usr/sbin/ip");
constexpr int kSocketBuffer = 4 * 1024 * 1024;

// A TUN interface belongs to the namespace in which its device file was opened, so the open runs
// there. The descriptor stays usable from outside, which lets the relay thread serve both ends
// without entering either namespace. An open or ioctl that fails yields an invalid descriptor.
QFFileDescriptor openTun(const QString& namespaceName, const char* name) {
    QFFileDescriptor device;
    runInNamespace(namespaceName, [&] {
        device.reset(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
        ifreq request{};
        // Without IFF_NO_PI each packet would carry a four-byte prefix, while `synSegmentSize`
        // expects the IP header at byte 0.
        request.ifr_flags = IFF_TUN | IFF_NO_PI;
        std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
        if (device.isValid() && ::ioctl(device.get(), TUNSETIFF, &request) != 0) {
            device.reset();
        }
    });
    return device;
}

// Splits at every single space, so `arguments` must not hold double spaces or an argument with a
// space in it.
bool ip(const QString& namespaceName, const QString& arguments) {
    return runTool(kIp, QStringList{QStringLiteral("-n"), namespaceName} +
                            arguments.split(QLatin1Char(' '))) == 0;
}

/// The MSS option of a TCP SYN in an IPv4 packet: its value, 0 without one; -1 when the packet
/// is no SYN.
int synSegmentSize(const unsigned char* packet, ssize_t length) {
    // 40 bytes are the smallest IPv4 header plus the smallest TCP header. Protocol 6 is TCP; IPv6
    // packets leave here too.
    if (length < 40 || (packet[0] >> 4) != 4 || packet[9] != 6) {
        return -1;
    }
    // Both header lengths are counted in 32-bit words: a first byte of 0x45 gives 5 * 4 = 20
    // bytes.
    const int ipLength = (packet[0] & 0x0f) * 4;
    const unsigned char* tcp = packet + ipLength;
    const int tcpLength = (tcp[12] >> 4) * 4;
    // Only the SYN bit is tested, so a SYN-ACK counts as a SYN as well.
    if (ipLength + tcpLength > length || (tcp[13] & 0x02) == 0) {
        return -1;
    }
    // Options start after the 20 fixed bytes. Kinds 0 (end) and 1 (padding) are single bytes; the
    // others carry their own length in the second byte.
    for (int at = 20; at + 1 < tcpLength;) {
        const unsigned char kind = tcp[at];
        if (kind == 0) {
            break;
        }
        if (kind == 1) {
            ++at;
            continue;
        }
        const unsigned char size = tcp[at + 1];
        if (kind == 2 && size == 4 && at + 4 <= tcpLength) {
            // The option bytes 02 04 05 B4 give (5 << 8) | 180 = 1460.
            return (tcp[at + 2] << 8) | tcp[at + 3];
        }
        // A stated length of 0 would keep the loop on the same option forever, so at least two
        // bytes are skipped.
        at += size < 2 ? 2 : size;
    }
    return 0;
}

} // namespace

// Each early return leaves `m_ready` false and the relay thread unstarted, so a partly built rig
// is destroyed without a join.
WebRequestTunnelRig::WebRequestTunnelRig(bool kernelNearEnd) {
    if (!m_namespaces.isReady()) {
        return;
    }
    const QString& nearName = nearNamespace();
    const QString& farName = farNamespace();
    // The descriptors are kept as members because a TUN interface that is not persistent vanishes
    // when its last descriptor closes.
    m_farTun = openTun(farName, "wrfar0");
    m_describedTun = openTun(nearName, "wrint0");
    if (!m_farTun.isValid() || !m_describedTun.isValid()) {
        return;
    }
    const QString peer = QStringLiteral("%1 peer %2/32").arg(stackAddress(), farAddress());
    if (!ip(farName, QStringLiteral("addr add %1/24 dev wrfar0").arg(farAddress())) ||
        !ip(farName, QStringLiteral("link set wrfar0 up")) ||
        !ip(farName, QStringLiteral("addr add 1.1.1.1/32 dev lo")) ||
        !ip(farName, QStringLiteral("addr add 1.0.0.1/32 dev lo")) ||
        !ip(nearName, QStringLiteral("addr add %1 dev wrint0").arg(peer)) ||
        !ip(nearName, QStringLiteral("link set wrint0 up"))) {
        return;
    }
    // The kernel must route to the far address through wrnear0. Left up with its address, wrint0
    // would offer a second route to the same peer, and the relay does not read that device.
    if (kernelNearEnd) {
        m_nearEnd = openTun(nearName, "wrnear0");
        if (!m_nearEnd.isValid() || !ip(nearName, QStringLiteral("link set wrint0 down")) ||
            !ip(nearName, QStringLiteral("addr flush dev wrint0")) ||
            !ip(nearName, QStringLiteral("addr add %1 dev wrnear0").arg(peer)) ||
            !ip(nearName, QStringLiteral("link set wrnear0 up"))) {
            return;
        }
    } else {
        // Datagram sockets keep packet boundaries, so one read returns one packet, just as on a
        // TUN device.
        int pair[2] = {-1, -1};
        if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) {
            return;
        }
        m_nearEnd.reset(pair[0]);
        m_stackEnd.reset(pair[1]);
        // The result is ignored: where the system's limit is lower, the rig runs with smaller
        // buffers.
        for (const int end : pair) {
            ::setsockopt(end, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
            ::setsockopt(end, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
        }
    }
    // The relay never blocks in a read: a hang-up without data must not stop it.
    for (const int fd : {m_farTun.get(), m_nearEnd.get()}) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    m_wake.reset(::eventfd(0, EFD_CLOEXEC));
    m_ready = m_wake.isValid();
    // The thread starts last, when the descriptors it polls are in place.
    if (m_ready) {
        m_relay = std::thread([this] { relay(); });
    }
}

// Writing to the eventfd ends the relay's endless poll. The join must come before the members go,
// as the thread still uses the descriptors, the lock and the list.
WebRequestTunnelRig::~WebRequestTunnelRig() {
    if (m_relay.joinable()) {
        const quint64 one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_wake.get(), &one, sizeof one);
        m_relay.join();
    }
}

int WebRequestTunnelRig::takeStackDescriptor() {
    return m_stackEnd.release();
}

QList<int> WebRequestTunnelRig::synSegmentSizes() const {
    std::scoped_lock lock(m_synLock);
    return m_synSegmentSizes;
}

// Each round moves at most one packet per direction; what still waits makes the next poll return
// at once. The buffer holds the largest IPv4 packet, 65535 bytes.
void WebRequestTunnelRig::relay() {
    std::array<unsigned char, 65536> packet{};
    bool nearOpen = true;
    while (true) {
        // poll skips a negative descriptor. A closed near end would otherwise report its hang-up
        // every time and make the loop spin.
        pollfd waits[3] = {{m_farTun.get(), POLLIN, 0},
                           {nearOpen ? m_nearEnd.get() : -1, POLLIN, 0},
                           {m_wake.get(), POLLIN, 0}};
        // After an interrupted poll the events are still 0, so the loop just polls again.
        if (::poll(waits, 3, -1) < 0 && errno != EINTR) {
            return;
        }
        // Checked before the packets, so steady traffic cannot delay the shutdown.
        if (waits[2].revents != 0) {
            return;
        }
        if (waits[0].revents & POLLIN) {
            const ssize_t length = ::read(m_farTun.get(), packet.data(), packet.size());
            if (length > 0) {
                [[maybe_unused]] const ssize_t written =
                    ::write(m_nearEnd.get(), packet.data(), static_cast<size_t>(length));
            }
        }
        if (waits[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t length = ::read(m_nearEnd.get(), packet.data(), packet.size());
            // The stack closed its end: its packets stop, the far side's are still drained.
            const bool hungUp = (waits[1].revents & (POLLHUP | POLLERR)) != 0;
            // Packets queued before a hang-up are still relayed, one per round, since a positive
            // length keeps the end open. An empty read without a hang-up also keeps it open; after
            // one it closes.
            nearOpen = length > 0 || (length < 0 && !hungUp && (errno == EAGAIN || errno == EINTR));
            if (length > 0) {
                const int segment = synSegmentSize(packet.data(), length);
                // Each SYN seen is recorded, retransmitted ones included, so a connection may add
                // more than one entry.
                if (segment >= 0) {
                    std::scoped_lock lock(m_synLock);
                    m_synSegmentSizes.append(segment);
                }
                [[maybe_unused]] const ssize_t written =
                    ::write(m_farTun.get(), packet.data(), static_cast<size_t>(length));
            }
        }
    }
}
