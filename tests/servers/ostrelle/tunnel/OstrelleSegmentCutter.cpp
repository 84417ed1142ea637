/** @brief Cuts TCP super-packets from a TUN device with offloads into tunnel frames. */
#include "tests/servers/ostrelle/tunnel/OstrelleSegmentCutter.h"

#include "tests/servers/ostrelle/tunnel/OstrelleInternetSum.h"

#include <algorithm>
#include <cstring>

using ostrelle::folded;
using ostrelle::sum16;

namespace {

// Turns one device read into length-prefixed frames, back to back in the caller's buffer. A plain
// packet is copied whole and has its checksum completed if the header asks for it. A TCP
// super-packet is checked and measured first, then cut in a loop where each segment starts as a
// copy of the original headers and has its lengths, sequence number, flags and checksums
// rewritten. No state is kept between calls.
void put16(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
}

// The virtio-net fields are in host order, unlike the packet's own big-endian fields; memcpy reads
// them at any alignment.
uint16_t hostOrder16(const uint8_t* at) {
    uint16_t value = 0;
    std::memcpy(&value, at, sizeof value);
    return value;
}

/// The TCP checksum of the segment at `packet`, its field zeroed first.
void setTcpChecksum(uint8_t* packet, size_t length, size_t ipHeader, bool ipv6) {
    uint8_t* tcp = packet + ipHeader;
    const size_t tcpLength = length - ipHeader;
    put16(tcp + 16, 0);
    // The pseudo-header: both addresses (32 bytes from 8 in IPv6, 8 bytes from 12 in IPv4), then
    // protocol 6 and the TCP length.
    uint32_t sum = ipv6 ? sum16(packet + 8, 32, 0) : sum16(packet + 12, 8, 0);
    sum += 6 + static_cast<uint32_t>(tcpLength);
    sum = sum16(tcp, tcpLength, sum);
    put16(tcp + 16, static_cast<uint16_t>(~folded(sum)));
}

} // namespace

size_t OstrelleSegmentCutter::appendFrames(const uint8_t* read, size_t size, uint8_t* out,
                                           size_t room, size_t& frames) {
    frames = 0;
    // A bare header carries no packet; past this check the subtraction for length cannot wrap.
    if (size <= kHeaderSize) {
        return 0;
    }
    const uint8_t flags = read[0];
    const uint8_t type = read[1] & 0x7f; // without the ECN bit
    const size_t segmentSize = hostOrder16(read + 4);
    const size_t checksumStart = hostOrder16(read + 6);
    const size_t checksumOffset = hostOrder16(read + 8);
    const uint8_t* packet = read + kHeaderSize;
    const size_t length = size - kHeaderSize;
    if (type == 0) {
        if (room < 2 + length) {
            return 0;
        }
        put16(out, static_cast<uint32_t>(length));
        std::memcpy(out + 2, packet, length);
        if (flags & 1) { // the field holds the pseudo-header's sum: add the rest of the segment
            // Keeps the two-byte field inside the packet, and length - checksumStart from
            // wrapping.
            if (checksumStart + checksumOffset + 2 > length) {
                return 0;
            }
            uint8_t* field = out + 2 + checksumStart + checksumOffset;
            const uint16_t sum = static_cast<uint16_t>(
                ~folded(sum16(out + 2 + checksumStart, length - checksumStart, 0)));
            // Zero and 0xffff are equal in ones' complement, but a zero UDP checksum means that
            // none was computed.
            put16(field, sum == 0 ? 0xffff : sum);
        }
        frames = 1;
        return 2 + length;
    }
    const bool ipv6 = type == 4;
    if ((type != 1 && type != 4) || length < 40 || (packet[0] >> 4) != (ipv6 ? 6 : 4) ||
        segmentSize == 0) {
        return 0;
    }
    const size_t ipHeader = ipv6 ? 40 : static_cast<size_t>(packet[0] & 0x0f) * 4;
    if (ipHeader < 20 || ipHeader + 20 > length || (ipv6 ? packet[6] : packet[9]) != 6) {
        return 0;
    }
    const size_t headers = ipHeader + static_cast<size_t>(packet[ipHeader + 12] >> 4) * 4;
    // Refuses a segment without payload too, so count below is at least 1.
    if (headers < ipHeader + 20 || headers >= length) {
        return 0;
    }
    const size_t payload = length - headers;
    // Rounds up: 3000 payload bytes at a segment size of 1400 give 4399 / 1400 = 3 segments, of
    // 1400, 1400 and 200 bytes.
    const size_t count = (payload + segmentSize - 1) / segmentSize;
    // Each frame repeats the length prefix and headers, the payload is spread once: with 40 header
    // bytes, 3 * 42 + 3000 = 3126 bytes.
    if (room < count * (2 + headers) + payload) {
        return 0;
    }
    const uint32_t sequence = static_cast<uint32_t>(packet[ipHeader + 4]) << 24 |
                              static_cast<uint32_t>(packet[ipHeader + 5]) << 16 |
                              static_cast<uint32_t>(packet[ipHeader + 6]) << 8 |
                              packet[ipHeader + 7];
    const uint32_t identification = static_cast<uint32_t>(packet[4] << 8 | packet[5]);
    size_t written = 0;
    for (size_t index = 0; index < count; ++index) {
        const size_t offset = index * segmentSize;
        const size_t chunk = std::min(segmentSize, payload - offset);
        const size_t segmentLength = headers + chunk;
        uint8_t* frame = out + written;
        put16(frame, static_cast<uint32_t>(segmentLength));
        uint8_t* segment = frame + 2;
        std::memcpy(segment, packet, headers);
        std::memcpy(segment + headers, packet + headers + offset, chunk);
        if (ipv6) {
            put16(segment + 4, static_cast<uint32_t>(segmentLength - 40));
        } else {
            put16(segment + 2, static_cast<uint32_t>(segmentLength));
            // put16 keeps the low 16 bits, so the identification wraps from 65535 to 0.
            put16(segment + 4, identification + static_cast<uint32_t>(index));
            put16(segment + 10, 0);
            put16(segment + 10, static_cast<uint16_t>(~folded(sum16(segment, ipHeader, 0))));
        }
        uint8_t* tcp = segment + ipHeader;
        const uint32_t segmentSequence = sequence + static_cast<uint32_t>(offset);
        put16(tcp + 4, segmentSequence >> 16);
        put16(tcp + 6, segmentSequence & 0xffff);
        if (index + 1 < count) {
            tcp[13] &= static_cast<uint8_t>(~0x09); // FIN and PSH belong to the last segment
        }
        if (index > 0) {
            tcp[13] &= static_cast<uint8_t>(~0x80); // CWR to the first
        }
        // Comes last because the sum covers the sequence number and flags changed above.
        setTcpChecksum(segment, segmentLength, ipHeader, ipv6);
        written += 2 + segmentLength;
    }
    frames = count;
    return written;
}
