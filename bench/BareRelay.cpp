/** @brief A bare packet relay between two TUN devices over TCP, without TLS. */
#include "bench/BareRelay.h"

#include "framework/platform/netlink/QFNetworkTools.h"
#include "framework/platform/netlink/QFTunDevice.h"
#include "tests/servers/ostrelle/support/TestNamespacePair.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace {

// Links two network namespaces: the constructor configures a device in each, joins them by one TCP
// connection and starts a thread for each end. Both threads run the same loop, which sends packets
// read from the device as frames (a two-byte length, high byte first, then the packet) and writes
// the packets of received frames to the device. They share one stop descriptor, which the
// destructor signals before it joins them.
constexpr int kPort = 5302;
constexpr size_t kLength = 2;

/// The device `unit` in the calling thread's namespace, addressed and up; invalid on failure.
QFFileDescriptor configuredDevice(int unit, const char* local, const char* remote) {
    auto device = QFTunDevice::open(QFTunDevice::Kind::Utun, unit);
    if (!device) {
        return {};
    }
    const QString name = QFTunDevice::deviceName(QFTunDevice::Kind::Utun, unit);
    auto tools = QFNetworkTools::instance();
    if (tools->ifconfig({name, QString::fromLatin1(local), QString::fromLatin1(remote),
                         QStringLiteral("netmask"), QStringLiteral("255.255.255.0"),
                         QStringLiteral("add")}) != 0 ||
        tools->ifconfig({name, QStringLiteral("up")}) != 0) {
        return {};
    }
    return std::move(device).value().descriptor;
}

// Repeats because a stream may take only part of a buffer: a frame left half sent would make the
// receiver read packet bytes as the next length.
bool writeAll(int descriptor, const unsigned char* bytes, size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(descriptor, bytes, size);
        if (written <= 0) {
            return false;
        }
        bytes += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

} // namespace

BareRelay::BareRelay(const QString& clientNamespace, const QString& serverNamespace,
                     const QString& serverAddress)
    : m_stop(::eventfd(0, EFD_CLOEXEC)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kPort);
    ::inet_pton(AF_INET, serverAddress.toLatin1().constData(), &address.sin_addr);
    QFFileDescriptor listener;
    const bool serverSide = runInNamespace(serverNamespace, [&] {
        m_serverDevice = configuredDevice(21, "10.219.0.1", "10.219.0.2");
        listener = QFFileDescriptor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    });
    // A socket stays in the network namespace it was created in, so the bind and connect below act
    // in the right ones although they run outside these calls.
    const bool clientSide = runInNamespace(clientNamespace, [&] {
        m_clientDevice = configuredDevice(20, "10.219.0.2", "10.219.0.1");
        m_clientStream = QFFileDescriptor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    });
    // The kernel completes the connection from the listen queue, so a blocking connect returns
    // before accept is called and one thread can do both.
    if (!serverSide || !clientSide || !m_stop.isValid() || !m_serverDevice.isValid() ||
        !m_clientDevice.isValid() || !listener.isValid() || !m_clientStream.isValid() ||
        ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 1) != 0 ||
        ::connect(m_clientStream.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) !=
            0) {
        return;
    }
    m_serverStream = QFFileDescriptor(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!m_serverStream.isValid()) {
        return;
    }
    // Without this, TCP may hold back a small packet until earlier data is acknowledged.
    const int on = 1;
    ::setsockopt(m_clientStream.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(m_serverStream.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    m_clientSide = std::thread([this] { relay(m_clientDevice.get(), m_clientStream.get()); });
    m_serverSide = std::thread([this] { relay(m_serverDevice.get(), m_serverStream.get()); });
    m_ready = true;
}

// The threads never read the stop descriptor, so a single write keeps it readable and wakes both.
// Joining them here keeps the members they use alive until they end; after a failed set-up neither
// is joinable.
BareRelay::~BareRelay() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_stop.get(), &one, sizeof one);
    if (m_clientSide.joinable()) {
        m_clientSide.join();
    }
    if (m_serverSide.joinable()) {
        m_serverSide.join();
    }
}

void BareRelay::relay(int device, int stream) const {
    std::vector<unsigned char> out(kLength + 65536);
    std::vector<unsigned char> in(size_t{4} * 65536);
    size_t inFill = 0;
    for (;;) {
        pollfd descriptors[3] = {
            {device, POLLIN, 0}, {stream, POLLIN, 0}, {m_stop.get(), POLLIN, 0}};
        if (::poll(descriptors, 3, -1) < 0 || descriptors[2].revents != 0) {
            return;
        }
        if ((descriptors[0].revents & POLLIN) != 0) {
            // The packet is read in behind room for its length, so that both go out from one
            // buffer: 1500 bytes get the prefix 0x05 0xdc.
            const ssize_t count = ::read(device, out.data() + kLength, out.size() - kLength);
            if (count > 0) {
                out[0] = static_cast<unsigned char>(count >> 8);
                out[1] = static_cast<unsigned char>(count & 0xff);
                if (!writeAll(stream, out.data(), kLength + static_cast<size_t>(count))) {
                    return;
                }
            }
        }
        if ((descriptors[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const ssize_t count = ::read(stream, in.data() + inFill, in.size() - inFill);
            if (count <= 0) {
                return;
            }
            inFill += static_cast<size_t>(count);
            size_t at = 0;
            while (inFill - at >= kLength) {
                const size_t length = size_t{in[at]} << 8 | in[at + 1];
                // An incomplete frame waits for more bytes: with 3000 held and packets of 1400 and
                // 1600, the first ends at 1402 and the second needs 1602 of the remaining 1598.
                if (inFill - at < kLength + length) {
                    break;
                }
                // A packet the device refuses is dropped, as a network would drop it.
                [[maybe_unused]] const ssize_t written =
                    ::write(device, in.data() + at + kLength, length);
                at += kLength + length;
            }
            // Moving the rest to the front leaves room for the next read: an incomplete frame is
            // under 65537 bytes, a quarter of the buffer. A full buffer would make that read
            // return 0, which ends the loop.
            std::memmove(in.data(), in.data() + at, inFill - at);
            inFill -= at;
        }
    }
}
