/** @brief One network interface of the user-space TCP/IP stack whose packets travel over a
 *  descriptor. */
#include "helper/webrequest/virtualnet/QFVirtualNetworkInterface.h"

#include "framework/core/QFLog.h"
#include "framework/host/QFNetworkInterface.h"
#include "helper/webrequest/virtualnet/QFLwIPStack.h"

#include <lwip/etharp.h>
#include <lwip/ip4_addr.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/tcpip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

// Connects a packet descriptor to the lwIP stack in both directions. The factories check and clamp
// the settings, and start then registers the interface and launches a thread that reads packets
// and passes them to the stack. Outgoing packets take the opposite way: lwIP calls the output
// functions, which write to the same descriptor. Shutdown can come from close or from the input
// thread when the far end goes away, and both meet in shutDown under the core lock.
const QString kSubsystem = QStringLiteral("webrequest");
// An idle descriptor is looked at again this often, so a stop is never missed for long.
constexpr int kInputWaitMilliseconds = 60 * 1000;

ip4_addr_t toStackAddress(const QFIPAddress& address) {
    // lwIP holds addresses in network byte order, so the four bytes are copied unswapped; any
    // other length leaves 0.0.0.0.
    ip4_addr_t result{};
    const QByteArray bytes = address.addressBytes();
    if (bytes.size() == 4) {
        std::memcpy(&result.addr, bytes.constData(), 4);
    }
    return result;
}

QFVirtualNetworkInterface* owner(netif* interface) {
    // The state field holds the object that start passed to netif_add_noaddr.
    return static_cast<QFVirtualNetworkInterface*>(interface->state);
}

} // namespace

std::unique_ptr<QFVirtualNetworkInterface>
QFVirtualNetworkInterface::virtualNetworkInterfaceWithFileDescriptor(int fd, const QString& name,
                                                                     int mss) {
    QFNetworkInterface host;
    host.attachToExistingInterface(name, false);
    if (host.getStatus() != QFNetworkInterface::Attached || host.ipv4Addresses().isEmpty()) {
        return nullptr;
    }
    const QFNetworkInterface::IPv4Entry first = host.ipv4Addresses().first();
    // The first IPv4 entry's peer serves as the gateway, and a host Ethernet address selects tap
    // framing.
    return virtualNetworkInterfaceWithFileDescriptor(fd, first.network, first.peer, std::nullopt,
                                                     std::nullopt, host.etherAddress(),
                                                     static_cast<int>(host.mtu()), mss);
}

std::unique_ptr<QFVirtualNetworkInterface>
QFVirtualNetworkInterface::virtualNetworkInterfaceWithFileDescriptor(
    int fd, const std::optional<QFIPNetwork>& ipv4Address,
    const std::optional<QFIPAddress>& ipv4Gateway, const std::optional<QFIPNetwork>&,
    const std::optional<QFIPAddress>&, const std::optional<QFEtherAddress>& etherAddress, int mtu,
    int mss) {
    if (fd < 0) {
        return nullptr;
    }
    const bool usableAddress = ipv4Address && ipv4Address->ipVersion() == 4 &&
                               ipv4Address->prefix() >= 0 && ipv4Gateway && ipv4Gateway->isValid();
    if (!usableAddress) {
        return nullptr;
    }
    auto interface = std::make_unique<QFVirtualNetworkInterface>(Key());
    // Ownership passes only here, after the checks, so on a null result above the descriptor still
    // belongs to the caller.
    interface->m_vpnFd.reset(fd);
    interface->m_isTap = etherAddress.has_value();
    interface->m_etherAddress =
        etherAddress ? *etherAddress : QFEtherAddress::etherAddressWithRandomLocalAddress();
    interface->m_ipv4Address = *ipv4Address;
    interface->m_ipv4Gateway = *ipv4Gateway;
    interface->m_mtu = clampedMTU(mtu);
    // Must follow the MTU clamp, since the limit comes from the clamped value: MTU 20000 becomes
    // 1500, and a segment size of 0 then becomes 1460.
    interface->m_mss = clampedMSS(interface->m_mtu, mss);
    return interface;
}

QFVirtualNetworkInterface::QFVirtualNetworkInterface(Key) {}

QFVirtualNetworkInterface::~QFVirtualNetworkInterface() {
    close();
}

int QFVirtualNetworkInterface::clampedMTU(int mtu) {
    if (mtu < kMinimumMTU) {
        return kMinimumMTU;
    }
    // Too large a value falls back to 1500, not to the maximum: 9000 stays, 9001 gives 1500.
    return mtu > kMaximumMTU ? kFallbackMTU : mtu;
}

int QFVirtualNetworkInterface::clampedMSS(int mtu, int mss) {
    // With an MTU of 1400 the limit is 1360: 1300 is kept, while 0 or 1380 gives 1360.
    return mss > 0 && mss <= mtu - kTCPIPHeaders ? mss : mtu - kTCPIPHeaders;
}

int QFVirtualNetworkInterface::stackSegmentSize(int mss) {
    return std::clamp(mss, kStackMinimumSegment, kStackMaximumSegment);
}

int QFVirtualNetworkInterface::vpnFd() const {
    // Before start the core lock may not exist yet. Afterwards it is needed, because the input
    // thread may close the descriptor by itself.
    if (!m_netif) {
        return m_vpnFd.get();
    }
    QFLwIPStack::CoreLock lock;
    return m_vpnFd.get();
}

bool QFVirtualNetworkInterface::start() {
    // Output runs with the core lock held, so a blocking write would stall the whole stack. A
    // failure here is only logged and the start goes on.
    const int flags = ::fcntl(m_vpnFd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(m_vpnFd.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
        QFLog::error(kSubsystem, QStringLiteral("make the packet descriptor non-blocking: %1")
                                     .arg(QString::fromLocal8Bit(std::strerror(errno))));
    }
    m_wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!m_wake.isValid()) {
        close();
        return false;
    }
    QFLwIPStack::start();
    // On the heap, because lwIP links this record into its own list and keeps the pointer until
    // netif_remove.
    m_netif = std::make_unique<netif>();
    {
        QFLwIPStack::CoreLock lock;
        // tcpip_input is the entry point lwIP offers to other threads, so the input thread can
        // call it without taking the core lock itself.
        if (netif_add_noaddr(m_netif.get(), this, &QFVirtualNetworkInterface::initialiseInterface,
                             tcpip_input) == nullptr) {
            return false;
        }
        m_added = true;
        const ip4_addr_t address = toStackAddress(m_ipv4Address);
        const ip4_addr_t mask = toStackAddress(m_ipv4Address.maskIPAddress());
        const ip4_addr_t gateway = toStackAddress(m_ipv4Gateway);
        netif_set_addr(m_netif.get(), &address, &mask, &gateway);
        netif_set_default(m_netif.get());
        netif_set_up(m_netif.get());
        netif_set_link_up(m_netif.get());
    }
    // Started last and outside the lock, since the thread uses the record, the wake descriptor and
    // the finished interface at once.
    m_inputThread = std::thread([this] { ipProcessingThread(); });
    return true;
}

void QFVirtualNetworkInterface::close() {
    // Set before the wake-up is written, so the woken thread finds it true and leaves its loop.
    m_terminate = true;
    if (m_wake.isValid()) {
        const quint64 one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_wake.get(), &one, sizeof one);
    }
    // A thread cannot join itself. The join must come before shutDown, as the thread still uses
    // the descriptor and the record.
    if (m_inputThread.joinable() && m_inputThread.get_id() != std::this_thread::get_id()) {
        m_inputThread.join();
    }
    shutDown();
}

void QFVirtualNetworkInterface::shutDown() {
    // Before `start` the stack may not run yet, and nothing of it refers to this object.
    if (!m_netif) {
        m_vpnFd.reset();
        return;
    }
    QFLwIPStack::CoreLock lock;
    // The exchange lets only the first caller remove the interface; a second call finds false and
    // skips it.
    if (m_added.exchange(false)) {
        netif_set_down(m_netif.get());
        netif_remove(m_netif.get());
    }
    m_vpnFd.reset();
}

// lwIP calls this from within netif_add_noaddr, so the core lock is already held. With tap
// framing, IP output passes through ARP, which adds the Ethernet header before writeFrame;
// otherwise the bare packet is written directly.
signed char QFVirtualNetworkInterface::initialiseInterface(netif* interface) {
    QFVirtualNetworkInterface* self = owner(interface);
    interface->name[0] = 'e';
    interface->name[1] = 'n';
    if (self->m_isTap) {
        interface->output = etharp_output;
        interface->linkoutput = &QFVirtualNetworkInterface::writeFrame;
        interface->flags = NETIF_FLAG_LINK_UP | NETIF_FLAG_BROADCAST | NETIF_FLAG_ETHARP;
    } else {
        interface->output = [](netif* i, pbuf* p, const ip4_addr_t* hop) {
            return writeIPPacket(i, p, hop);
        };
        interface->flags = NETIF_FLAG_LINK_UP;
    }
    // The stack advertises min(its fixed 1460, MTU - 40) as its segment size.
    interface->mtu = static_cast<u16_t>(stackSegmentSize(self->m_mss) + kTCPIPHeaders);
    interface->hwaddr_len = 6;
    const QByteArray hardware = self->m_etherAddress.addressAsData();
    std::memcpy(interface->hwaddr, hardware.constData(),
                std::min<qsizetype>(hardware.size(), sizeof interface->hwaddr));
    return ERR_OK;
}

signed char QFVirtualNetworkInterface::writeIPPacket(netif* interface, pbuf* packet, const void*) {
    return owner(interface)->writePacket(packet);
}

signed char QFVirtualNetworkInterface::writeFrame(netif* interface, pbuf* packet) {
    return owner(interface)->writePacket(packet);
}

signed char QFVirtualNetworkInterface::writePacket(pbuf* packet) {
    if (!m_vpnFd.isValid() || packet == nullptr || packet->tot_len > m_outputBuffer.size()) {
        return ERR_IF;
    }
    // A packet may be a chain of buffers; it is gathered first because each write must carry one
    // whole packet.
    const u16_t length = pbuf_copy_partial(packet, m_outputBuffer.data(), packet->tot_len, 0);
    const ssize_t written = ::write(m_vpnFd.get(), m_outputBuffer.data(), length);
    // A full descriptor or a short write is reported as an error and the packet is not queued; TCP
    // sends lost data again.
    return written == static_cast<ssize_t>(length) ? ERR_OK : ERR_IF;
}

void QFVirtualNetworkInterface::ipProcessingThread() {
    // The copy stays valid for the whole loop: close joins this thread before closing the
    // descriptor, and otherwise the thread closes it itself afterwards.
    const int fd = m_vpnFd.get();
    while (!m_terminate) {
        pollfd waits[2] = {{fd, POLLIN, 0}, {m_wake.get(), POLLIN, 0}};
        const int ready = ::poll(waits, 2, kInputWaitMilliseconds);
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if (ready <= 0 || m_terminate) {
            continue;
        }
        // Hang-up and error also lead to the read, whose result shows whether the far end has
        // closed.
        if ((waits[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            continue;
        }
        const ssize_t length = ::read(fd, m_inputBuffer.data(), m_inputBuffer.size());
        if (length == 0) {
            break;
        }
        if (length < 0) {
            continue;
        }
        // The length is at most 65535, the buffer's size, so the cast to 16 bits loses nothing.
        pbuf* packet =
            pbuf_alloc(m_isTap ? PBUF_LINK : PBUF_IP, static_cast<u16_t>(length), PBUF_RAM);
        if (packet == nullptr) {
            continue;
        }
        pbuf_take(packet, m_inputBuffer.data(), static_cast<u16_t>(length));
        // On success the stack owns the packet buffer; when it refuses, the buffer is still ours
        // and must be freed.
        if (m_netif->input(packet, m_netif.get()) != ERR_OK) {
            pbuf_free(packet);
        } else {
            ++m_packetsIn;
        }
    }
    // True only when the loop ended by itself. The thread stays joinable, so a later close still
    // joins it and finds the interface already removed.
    if (!m_terminate) {
        // The far end closed or the wait failed: the interface goes down by itself.
        m_terminate = true;
        shutDown();
    }
}
