/** @brief Joins consecutive TCP segments of one flow into one write for a TUN device with a
 *  virtio-net header. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

/// What the kernel's own receive offload (GRO) would join: TCP in IPv4 without options or
/// fragments, or in IPv6 without extension headers; the same addresses, ports, type of service
/// or traffic class, TTL or hop limit, acknowledgement, window and options; the next sequence
/// number; ACK alone (PSH may end the run); payloads of the first one's size, the last possibly
/// shorter; every checksum right. The joined packet goes behind a header with GSO type TCPv4 or
/// TCPv6, the segment size, and the TCP checksum left partial for the kernel; a single packet
/// behind a header that asks nothing. The buffer is made once; one thread.
class OstrelleSegmentJoiner {
public:
    static constexpr size_t kHeaderSize = 10;

    OstrelleSegmentJoiner();
    /// False when the packet cannot follow what is held; a packet refused while nothing is held
    /// is one that is never joined.
    bool add(const uint8_t* packet, size_t size);
    bool empty() const { return m_segments == 0; }
    /// The header and packet to write; empties the joiner (the bytes stay until the next add).
    const uint8_t* take(size_t& size);

private:
    std::vector<uint8_t> m_buffer;
    size_t m_length = 0; ///< packet bytes held behind the header
    size_t m_segments = 0;
    size_t m_ipHeader = 0;
    size_t m_headers = 0;
    size_t m_segmentSize = 0;
    uint32_t m_nextSequence = 0;
    bool m_closed = false;
};
