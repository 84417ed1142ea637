/** @brief Cuts a TCP or UDP super-packet read from a TUN device with offloads into IP packets. */
#pragma once

#include "framework/net/offload/QFVirtioNetHeader.h"

#include <QtGlobal>

/// A device with segmentation offload hands over one large TCP (TSO) or UDP (USO) packet where
/// the kernel would have sent many; its virtio-net header says how large each segment's payload
/// is. The splitter makes those segments one at a time, each a whole IP packet no larger than
/// the tunnel's MTU, as the kernel's own segmentation would: the IPv4 identification counts up
/// and the header checksum is recomputed, the IPv6 payload length is set, TCP sequence numbers
/// advance by the payload before them, FIN and PSH stay on the last segment and CWR on the
/// first, and every segment gets its whole TCP or UDP checksum. A packet without segmentation
/// passes as one segment, its checksum completed where the header asks for it.
///
/// The packet is outside input (the kernel forwards what other programs send): every offset is
/// checked before it is used, and `start` refuses what it cannot cut into packets of the MTU.
/// One segment at a time lets the caller stop when its buffer is full and go on after sending.
/// Reads the caller's bytes, which must stay put until the last segment; allocates nothing.
/// One thread.
class QFSegmentSplitter {
public:
    enum class Start {
        Ready,
        Malformed,   ///< lengths or offsets that do not fit the packet, or an unknown kind
        TooLarge,    ///< a segment (or an unsegmented packet) beyond the largest packet
        Unsupported, ///< IPv4 fragmentation offload, or IPv6 extension headers before TCP/UDP
    };

    /// Takes the packet of one read: `header` and the `length` bytes at `packet`. A refused
    /// packet leaves no segments.
    [[nodiscard]] Start start(const QFVirtioNetHeader& header, const unsigned char* packet,
                              qint64 length, qint64 maximumPacket);
    bool hasNext() const { return m_packet != nullptr && m_payloadDone < m_payloadLength; }
    /// The length of the next segment; `next` writes exactly that many bytes.
    qint64 nextLength() const;
    /// Writes the next segment to `to` and returns its length. Only while `hasNext`.
    qint64 next(unsigned char* to);

private:
    Start startSegmented(const QFVirtioNetHeader& header);
    Start startWhole(const QFVirtioNetHeader& header);

    const unsigned char* m_packet = nullptr;
    qint64 m_length = 0;
    bool m_segmented = false;
    bool m_ipv6 = false;
    int m_protocol = 0;
    qint64 m_transportOffset = 0;
    qint64 m_headersLength = 0;  ///< IP and transport headers, copied into every segment
    qint64 m_payloadLength = 0;  ///< payload behind the headers (the whole packet if unsegmented)
    qint64 m_segmentPayload = 0; ///< payload bytes of each segment but the last
    qint64 m_payloadDone = 0;    ///< payload bytes already cut
    quint32 m_segmentIndex = 0;
    qint64 m_checksumAt = -1; ///< unsegmented: the field to complete, or -1
    qint64 m_checksumStart = 0;
};
