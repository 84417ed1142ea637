/** @brief Joins consecutive TCP segments of one flow into one super-packet for a TUN device. */
#pragma once

#include <QtGlobal>

#include <span>
#include <vector>

/// The receive side's counterpart of segmentation offload: a TUN device with a virtio-net header
/// takes one large TCP packet and a segment size, and the kernel handles it as the segments it
/// stands for, in one write instead of one per segment. The coalescer gathers packets that
/// continue each other exactly as the kernel's own receive offload would gather them: TCP in
/// IPv4 (without options or fragments) or IPv6 (without extension headers), the same addresses,
/// ports, type of service or traffic class, TTL or hop limit, acknowledgement, window and TCP
/// options, the next sequence number, nothing but ACK set (PSH ends the run), and payloads of the
/// first one's size, of which only the last may be shorter.
///
/// Packets come from the server and are outside input. A segment whose IP or TCP checksum is
/// wrong is never joined: the super-packet is marked as checked, so the kernel would no longer
/// drop it. A refused packet is written on its own, as without the coalescer, so packet order
/// and content are never changed.
///
/// One buffer is made up front; `add` copies into it and allocates nothing. One thread.
class QFSegmentCoalescer {
public:
    /// Room for one super-packet of up to `capacity` bytes (at most 65,535 IP bytes).
    explicit QFSegmentCoalescer(qint64 capacity = 0xFFFF);

    /// Appends the `length` bytes at `packet` to what is held. False when the packet cannot
    /// follow it: take what is held, then offer the packet again; a packet refused when nothing
    /// is held is not for coalescing and goes on its own.
    [[nodiscard]] bool add(const unsigned char* packet, qint64 length);
    bool isEmpty() const { return m_segments == 0; }
    /// What is held as one write for the device: the virtio-net header, then the IP packet (with
    /// its lengths, IPv4 header checksum and the TCP pseudo-header's sum set, for the kernel to
    /// finish). A single segment goes unchanged behind a header that asks nothing. Empties the
    /// coalescer; the bytes stay valid until the next `add`.
    std::span<const unsigned char> take();
    /// The number of segments `take` would hand over.
    int segments() const { return m_segments; }

private:
    bool startWith(const unsigned char* packet, qint64 length);
    bool continues(const unsigned char* packet, qint64 length) const;

    std::vector<unsigned char> m_buffer; ///< the virtio-net header, then the super-packet
    qint64 m_length = 0;                 ///< IP bytes held
    int m_segments = 0;
    bool m_ipv6 = false;
    qint64 m_headersLength = 0;  ///< IP and TCP headers of the first segment
    qint64 m_segmentPayload = 0; ///< payload of the first segment: the segment size
    bool m_closed = false;       ///< a shorter or PSH segment was the last that may join
    quint32 m_nextSequence = 0;
};
