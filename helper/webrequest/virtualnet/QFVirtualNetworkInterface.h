/** @brief One network interface of the user-space TCP/IP stack whose packets travel over a
 *  descriptor. */
#pragma once

#include "framework/core/QFFileDescriptor.h"
#include "framework/core/addresses/QFEtherAddress.h"
#include "framework/core/addresses/QFIPAddress.h"
#include "framework/core/addresses/QFIPNetwork.h"

#include <QString>

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <thread>

struct netif;
struct pbuf;

/// Each read from the descriptor yields one packet and each write sends one: bare IPv4 packets
/// (tun framing), or Ethernet frames (tap framing) exactly when an Ethernet address is given.
/// The interface carries IPv4 only and becomes the stack's default interface.
///
/// Segment size: Debian's lwIP fixes its TCP maximum segment size at 1460 when it is compiled
/// and advertises min(1460, interface MTU - 40) in every SYN. So the stack's interface MTU is
/// set to the wanted segment size (clamped to 536 … 1460) plus 40; `mtu` keeps the clamped MTU
/// the caller asked for.
///
/// Memory: one 65,535-byte buffer in each direction, no allocation per packet besides the
/// stack's packet buffer.
///
/// Thread contract: made, started and closed on one thread. Output runs inside the stack (its
/// TCP/IP thread, or a socket caller holding the core lock), so the output buffer and the
/// descriptor's writes have one writer at a time; the input thread only reads the descriptor.
class QFVirtualNetworkInterface {
public:
    static constexpr int kPacketBufferSize = 65535;
    static constexpr int kMinimumMTU = 576;
    static constexpr int kMaximumMTU = 9000;
    static constexpr int kFallbackMTU = 1500;
    static constexpr int kStackMinimumSegment = 536;
    static constexpr int kStackMaximumSegment = 1460;
    static constexpr int kTCPIPHeaders = 40;

    /// Copies the IPv4 address, peer, Ethernet address and MTU of the host interface `name`;
    /// null when it cannot be attached or its settings are refused (as below).
    static std::unique_ptr<QFVirtualNetworkInterface>
    virtualNetworkInterfaceWithFileDescriptor(int fd, const QString& name, int mss);
    /// Takes ownership of `fd`. Null for a negative descriptor, or without an IPv4 address
    /// (version 4, prefix 0 or more) and a valid gateway. IPv6 settings are not kept.
    static std::unique_ptr<QFVirtualNetworkInterface>
    virtualNetworkInterfaceWithFileDescriptor(int fd, const std::optional<QFIPNetwork>& ipv4Address,
                                              const std::optional<QFIPAddress>& ipv4Gateway,
                                              const std::optional<QFIPNetwork>& ipv6Address,
                                              const std::optional<QFIPAddress>& ipv6Gateway,
                                              const std::optional<QFEtherAddress>& etherAddress,
                                              int mtu, int mss);
    ~QFVirtualNetworkInterface();
    QFVirtualNetworkInterface(const QFVirtualNetworkInterface&) = delete;
    QFVirtualNetworkInterface& operator=(const QFVirtualNetworkInterface&) = delete;

    /// Starts the stack (once per process), adds this interface as the default one, sets its
    /// address and brings it up, then starts the input thread. False when the interface could
    /// not be added.
    bool start();
    /// Stops the input thread, closes the descriptor (`vpnFd` -1) and removes the interface
    /// from the stack. Idempotent.
    void close();

    static int clampedMTU(int mtu);
    static int clampedMSS(int mtu, int mss);
    /// The segment size the stack can advertise for `mss`.
    static int stackSegmentSize(int mss);

    bool isTap() const { return m_isTap; }
    int vpnFd() const;
    int mtu() const { return m_mtu; }
    int mss() const { return m_mss; }
    const QFIPNetwork& ipv4Address() const { return m_ipv4Address; }
    const QFIPAddress& ipv4Gateway() const { return m_ipv4Gateway; }
    std::optional<QFIPNetwork> ipv6Address() const { return std::nullopt; }
    std::optional<QFIPAddress> ipv6Gateway() const { return std::nullopt; }
    const QFEtherAddress& etherAddress() const { return m_etherAddress; }
    /// Packets the input thread handed to the stack, for tests and benchmarks.
    quint64 packetsIn() const { return m_packetsIn.load(); }

    /// Use the factories; the key keeps construction to them.
    struct Key {
        explicit Key() = default;
    };
    explicit QFVirtualNetworkInterface(Key);

private:
    static signed char initialiseInterface(netif* interface);
    static signed char writeIPPacket(netif* interface, pbuf* packet, const void* nextHop);
    static signed char writeFrame(netif* interface, pbuf* packet);
    signed char writePacket(pbuf* packet);
    void ipProcessingThread();
    /// Takes the interface out of the stack and closes the descriptor; called with the input
    /// thread stopped, or by the input thread itself as it ends.
    void shutDown();

    bool m_isTap = false;
    int m_mtu = kFallbackMTU;
    int m_mss = kFallbackMTU - kTCPIPHeaders;
    QFIPNetwork m_ipv4Address;
    QFIPAddress m_ipv4Gateway;
    QFEtherAddress m_etherAddress;

    QFFileDescriptor m_vpnFd; ///< written by output under the stack's core lock; closed under it
    QFFileDescriptor m_wake;  ///< eventfd that ends the input thread's wait
    std::atomic<bool> m_terminate = false;
    std::atomic<bool> m_added = false; ///< the record is in the stack's interface list
    std::atomic<quint64> m_packetsIn = 0;
    std::unique_ptr<netif> m_netif;
    std::array<unsigned char, kPacketBufferSize> m_inputBuffer{};  ///< input thread only
    std::array<unsigned char, kPacketBufferSize> m_outputBuffer{}; ///< under the core lock
    std::thread m_inputThread;
};
