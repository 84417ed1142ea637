/** @brief Ethernet frames for layer-2 tunnel tests: an ARP request in, the host's ARP reply out. */
#pragma once

#include <QByteArray>

#include <chrono>

/// Builds, sends and recognises ARP frames on a descriptor that carries whole Ethernet frames
/// (a TAP device or the OpenVPN side of a fake-Ethernet pair).
class ArpExchange {
public:
    /// A broadcast "who has `target`, tell `sender`" from the hardware address `senderMac`.
    static QByteArray request(const QByteArray& senderMac, const QByteArray& sender,
                              const QByteArray& target);
    /// True when `frame` is an ARP reply telling where `asked` (an IPv4 address) is.
    static bool isReplyFor(const QByteArray& frame, const QByteArray& asked);
    /// Reads frames from `fd` until an ARP reply about `asked` comes or `limit` passes.
    static bool waitForReply(int fd, const QByteArray& asked, std::chrono::milliseconds limit);
};
