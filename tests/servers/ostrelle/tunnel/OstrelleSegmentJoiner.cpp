/** @brief Joins consecutive TCP segments of one flow into one write for a TUN device. */
#include "tests/servers/ostrelle/tunnel/OstrelleSegmentJoiner.h"

#include "tests/servers/ostrelle/tunnel/OstrelleInternetSum.h"

#include <cstring>

using ostrelle::folded;
using ostrelle::sum16;

namespace {

// Gathers consecutive TCP segments of one flow in a single buffer, with room for the virtio-net
// header kept in front so that both go out in one write. readSegment vets a packet, add starts a
// run with it or appends its payload, and take completes the lengths, checksums and header. A
// refused packet leaves the held run untouched, so the caller can take the run and offer the
// packet again. The limit is what a 16-bit IP length can express.
constexpr size_t kMaxPacket = 65535;

uint16_t get16(const uint8_t* at) {
    return static_cast<uint16_t>(at[0] << 8 | at[1]);
}

void put16(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
}

void putHost16(uint8_t* at, uint16_t value) {
    std::memcpy(at, &value, sizeof value);
}

uint32_t pseudoSum(const uint8_t* packet, size_t ipHeader, size_t length) {
    const bool ipv6 = (packet[0] >> 4) == 6;
    const uint32_t sum = ipv6 ? sum16(packet + 8, 32, 0) : sum16(packet + 12, 8, 0);
    return sum + 6 + static_cast<uint32_t>(length - ipHeader);
}

// The other fields count only when ok is true; readSegment sets it after the last check.
struct Segment {
    bool ok = false;
    size_t ipHeader = 0;
    size_t headers = 0;
    uint32_t sequence = 0;
    bool push = false;
};

Segment readSegment(const uint8_t* packet, size_t size) {
    Segment segment;
    if (size < 40) {
        return segment;
    }
    if ((packet[0] >> 4) == 4) {
        // 0x45 is version 4 with a 20-byte header, so no options. The mask 0x3fff covers the
        // more-fragments bit and the fragment offset but lets don't-fragment pass. A header summed
        // with its own correct checksum folds to 0xffff.
        if (packet[0] != 0x45 || packet[9] != 6 || get16(packet + 2) != size ||
            (get16(packet + 6) & 0x3fff) != 0 || folded(sum16(packet, 20, 0)) != 0xffff) {
            return segment;
        }
        segment.ipHeader = 20;
    } else if ((packet[0] >> 4) == 6) {
        if (size < 60 || packet[6] != 6 || get16(packet + 4) != size - 40) {
            return segment;
        }
        segment.ipHeader = 40;
    } else {
        return segment;
    }
    const uint8_t* tcp = packet + segment.ipHeader;
    segment.headers = segment.ipHeader + static_cast<size_t>(tcp[12] >> 4) * 4;
    // Refuses segments without payload, such as bare acknowledgements, and flags other than ACK
    // with an optional PSH.
    if (segment.headers < segment.ipHeader + 20 || segment.headers >= size ||
        (tcp[13] & ~0x08) != 0x10) {
        return segment;
    }
    // Checked here because a joined packet gets a new checksum, which would hide damage in a
    // segment.
    if (folded(sum16(tcp, size - segment.ipHeader, pseudoSum(packet, segment.ipHeader, size))) !=
        0xffff) {
        return segment;
    }
    segment.sequence = static_cast<uint32_t>(get16(tcp + 4)) << 16 | get16(tcp + 6);
    segment.push = (tcp[13] & 0x08) != 0;
    segment.ok = true;
    return segment;
}

} // namespace

OstrelleSegmentJoiner::OstrelleSegmentJoiner() : m_buffer(kHeaderSize + kMaxPacket) {}

bool OstrelleSegmentJoiner::add(const uint8_t* packet, size_t size) {
    const Segment segment = readSegment(packet, size);
    if (!segment.ok) {
        return false;
    }
    uint8_t* held = m_buffer.data() + kHeaderSize;
    const size_t payload = size - segment.headers;
    // The first segment is kept whole: its headers serve the entire run and its payload size
    // becomes the segment size.
    if (m_segments == 0) {
        std::memcpy(held, packet, size);
        m_length = size;
        m_segments = 1;
        m_ipHeader = segment.ipHeader;
        m_headers = segment.headers;
        m_segmentSize = payload;
        m_nextSequence = segment.sequence + static_cast<uint32_t>(payload);
        m_closed = segment.push;
        return true;
    }
    const size_t ip = m_ipHeader;
    // Compares the IP fields that one shared header must represent. Lengths, the IPv4
    // identification and the header checksum are left out, as they may differ between segments.
    const bool sameIp = ip == 20 ? held[1] == packet[1] && held[8] == packet[8] &&
                                       (held[6] & 0x40) == (packet[6] & 0x40) &&
                                       std::memcmp(held + 12, packet + 12, 8) == 0
                                 : std::memcmp(held, packet, 4) == 0 && held[7] == packet[7] &&
                                       std::memcmp(held + 8, packet + 8, 32) == 0;
    // In the TCP header this compares ports, acknowledgement with header length, window and
    // options; the flags byte is left out because PSH may differ. Equal header sizes are
    // established before the options are compared over that length.
    if (m_closed || segment.ipHeader != ip || segment.headers != m_headers || !sameIp ||
        payload > m_segmentSize || m_length + payload > kMaxPacket ||
        segment.sequence != m_nextSequence || std::memcmp(held + ip, packet + ip, 4) != 0 ||
        std::memcmp(held + ip + 8, packet + ip + 8, 5) != 0 ||
        std::memcmp(held + ip + 14, packet + ip + 14, 2) != 0 ||
        std::memcmp(held + ip + 20, packet + ip + 20, m_headers - ip - 20) != 0) {
        return false;
    }
    std::memcpy(held + m_length, packet + m_headers, payload);
    m_length += payload;
    ++m_segments;
    m_nextSequence += static_cast<uint32_t>(payload);
    // Only the payload was copied, so PSH has to be carried over to the held header.
    if (segment.push) {
        held[ip + 13] |= 0x08;
    }
    // Segments are cut again at a fixed size, so only the last may be short: after 1400, 1400 and
    // 200 bytes the run takes no more.
    m_closed = segment.push || payload < m_segmentSize;
    return true;
}

// On an empty joiner this would yield a bare header, so callers check empty() first.
const uint8_t* OstrelleSegmentJoiner::take(size_t& size) {
    uint8_t* header = m_buffer.data();
    uint8_t* held = header + kHeaderSize;
    std::memset(header, 0, kHeaderSize);
    // A single packet keeps its own lengths and checksums behind an all-zero header.
    if (m_segments > 1) {
        const size_t ip = m_ipHeader;
        if (ip == 20) {
            put16(held + 2, static_cast<uint32_t>(m_length));
            put16(held + 10, 0);
            put16(held + 10, static_cast<uint16_t>(~folded(sum16(held, 20, 0))));
        } else {
            put16(held + 4, static_cast<uint32_t>(m_length - 40));
        }
        // Partial: the kernel adds the segment's bytes to the pseudo-header's sum.
        put16(held + ip + 16, folded(pseudoSum(held, ip, m_length)));
        header[0] = 1; // checksum needed
        header[1] = ip == 20 ? 1 : 4;
        putHost16(header + 2, static_cast<uint16_t>(m_headers));
        putHost16(header + 4, static_cast<uint16_t>(m_segmentSize));
        putHost16(header + 6, static_cast<uint16_t>(ip));
        // The checksum field's offset within the TCP header, counted from the checksum start set
        // above.
        putHost16(header + 8, 16);
    }
    size = kHeaderSize + m_length;
    m_segments = 0;
    m_length = 0;
    m_closed = false;
    return m_buffer.data();
}
