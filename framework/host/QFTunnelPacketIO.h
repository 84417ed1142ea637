/** @brief One packet at a time between a tunnel descriptor and a QFBuffer. */
#pragma once

#include <QString>

class QFBuffer;

/// The data path of an open interface. A utun descriptor carries the 4-byte family header in
/// front of each packet (added on writing, removed on reading); other descriptors carry bare
/// packets or frames. Stateless; each call does one system call on the descriptor. The descriptor
/// is non-blocking, so neither call waits.
class QFTunnelPacketIO {
public:
    /// Most padding a read can put in front of a packet.
    static constexpr qint64 kMaxPadding = 16;

    /// Writes the first `length` bytes of `buffer` (clamped to what it holds) as one packet.
    /// Returns the packet bytes written and removes the packet; 0 when the descriptor would block
    /// or the kernel refused the packet, -1 on another error (in both cases the packet stays).
    static qint64 write(int fd, bool utun, const QString& name, QFBuffer& buffer, qint64 length);

    /// Reads one packet of at most `mtu` bytes (plus the header on utun) and appends `padding`
    /// zero bytes and the packet to `buffer` in one step. Returns the packet length; 0 when there
    /// was nothing to read, or when the packet was dropped (a utun read too short to hold a
    /// packet, or no room in `buffer` for padding and packet: nothing is appended then, and the
    /// drop is logged); -1 on error.
    static qint64 readToBuffer(int fd, bool utun, qint64 mtu, QFBuffer& buffer, qint64 padding);
};
