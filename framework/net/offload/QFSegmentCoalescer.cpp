/** @brief Joins consecutive TCP segments of one flow into one super-packet for a TUN device. */
#include "framework/net/offload/QFSegmentCoalescer.h"

#include "framework/net/offload/QFInternetChecksum.h"
#include "framework/net/offload/QFVirtioNetHeader.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr int kProtocolTCP = 6;
constexpr qint64 kIPv4HeaderLength = 20;
constexpr qint64 kIPv6HeaderLength = 40;
constexpr qint64 kMaximumIPPacket = 0xFFFF;
constexpr unsigned char kTCPPush = 0x08;
constexpr unsigned char kTCPAcknowledge = 0x10;

/// Where a TCP segment's parts lie, for a packet that may be joined at all.
struct Segment {
    bool joinable = false;
    bool ipv6 = false;
    qint64 ipHeader = 0;
    qint64 headers = 0; ///< IP and TCP headers
    qint64 payload = 0;
    quint32 sequence = 0;
    unsigned char flags = 0;
};

/// Reads a packet as a TCP segment with payload that only ACK (and PSH) mark, whose lengths
/// agree with the bytes and whose checksums are right; anything else is not joinable.
Segment readSegment(const unsigned char* packet, qint64 length) {
    Segment segment;
    if (length < kIPv4HeaderLength) {
        return segment;
    }
    const int version = packet[0] >> 4;
    if (version == 4) {
        // No options (they would have to match), no fragment, and the total length exact.
        if ((packet[0] & 0x0F) != 5 || packet[9] != kProtocolTCP ||
            QFInternetChecksum::read16(packet + 2) != length ||
            (QFInternetChecksum::read16(packet + 6) & 0x3FFF) != 0 ||
            QFInternetChecksum::of(packet, kIPv4HeaderLength) != 0) {
            return segment;
        }
        segment.ipHeader = kIPv4HeaderLength;
    } else if (version == 6) {
        if (length < kIPv6HeaderLength || packet[6] != kProtocolTCP ||
            QFInternetChecksum::read16(packet + 4) != length - kIPv6HeaderLength) {
            return segment;
        }
        segment.ipv6 = true;
        segment.ipHeader = kIPv6HeaderLength;
    } else {
        return segment;
    }
    const unsigned char* tcp = packet + segment.ipHeader;
    if (segment.ipHeader + 20 > length) {
        return segment;
    }
    const qint64 tcpHeader = qint64{tcp[12] >> 4} * 4;
    segment.headers = segment.ipHeader + tcpHeader;
    if (tcpHeader < 20 || segment.headers >= length) {
        return segment; // no payload: a bare acknowledgement goes on its own
    }
    segment.flags = tcp[13];
    if ((segment.flags & ~kTCPPush) != kTCPAcknowledge) {
        return segment;
    }
    const qint64 transportLength = length - segment.ipHeader;
    const quint64 sum = QFInternetChecksum::add(
        QFInternetChecksum::pseudoHeader(packet, kProtocolTCP, transportLength), tcp,
        transportLength);
    if (QFInternetChecksum::fold(sum) != 0xFFFF) {
        return segment;
    }
    segment.payload = length - segment.headers;
    segment.sequence = QFInternetChecksum::read32(tcp + 4);
    segment.joinable = true;
    return segment;
}

} // namespace

QFSegmentCoalescer::QFSegmentCoalescer(qint64 capacity)
    : m_buffer(static_cast<size_t>(QFVirtioNetHeader::kSize +
                                   std::clamp<qint64>(capacity, 0, kMaximumIPPacket))) {}

bool QFSegmentCoalescer::add(const unsigned char* packet, qint64 length) {
    if (m_segments == 0) {
        return startWith(packet, length);
    }
    if (!continues(packet, length)) {
        return false;
    }
    const qint64 payloadAt = m_headersLength; // every segment's headers are alike
    const qint64 payload = length - payloadAt;
    std::memcpy(m_buffer.data() + QFVirtioNetHeader::kSize + m_length, packet + payloadAt,
                static_cast<size_t>(payload));
    m_length += payload;
    ++m_segments;
    m_nextSequence += static_cast<quint32>(payload);
    const unsigned char flags = packet[(m_ipv6 ? kIPv6HeaderLength : kIPv4HeaderLength) + 13];
    if ((flags & kTCPPush) != 0) {
        m_buffer[static_cast<size_t>(QFVirtioNetHeader::kSize +
                                     (m_ipv6 ? kIPv6HeaderLength : kIPv4HeaderLength) + 13)] |=
            kTCPPush;
    }
    m_closed = payload < m_segmentPayload || (flags & kTCPPush) != 0;
    return true;
}

bool QFSegmentCoalescer::startWith(const unsigned char* packet, qint64 length) {
    const qint64 capacity = static_cast<qint64>(m_buffer.size()) - QFVirtioNetHeader::kSize;
    if (packet == nullptr || length > capacity) {
        return false;
    }
    const Segment segment = readSegment(packet, length);
    if (!segment.joinable) {
        return false;
    }
    std::memcpy(m_buffer.data() + QFVirtioNetHeader::kSize, packet, static_cast<size_t>(length));
    m_length = length;
    m_segments = 1;
    m_ipv6 = segment.ipv6;
    m_headersLength = segment.headers;
    m_segmentPayload = segment.payload;
    m_nextSequence = segment.sequence + static_cast<quint32>(segment.payload);
    m_closed = (segment.flags & kTCPPush) != 0;
    return true;
}

bool QFSegmentCoalescer::continues(const unsigned char* packet, qint64 length) const {
    if (m_closed || packet == nullptr) {
        return false;
    }
    const qint64 capacity = static_cast<qint64>(m_buffer.size()) - QFVirtioNetHeader::kSize;
    const Segment segment = readSegment(packet, length);
    if (!segment.joinable || segment.ipv6 != m_ipv6 || segment.headers != m_headersLength ||
        segment.payload > m_segmentPayload || m_length + segment.payload > capacity ||
        segment.sequence != m_nextSequence) {
        return false;
    }
    const unsigned char* held = m_buffer.data() + QFVirtioNetHeader::kSize;
    if (m_ipv6) {
        // Version, traffic class and flow label; hop limit; addresses.
        if (std::memcmp(held, packet, 4) != 0 || held[7] != packet[7] ||
            std::memcmp(held + 8, packet + 8, 32) != 0) {
            return false;
        }
    } else {
        // Type of service, don't-fragment, TTL, addresses (the identification may differ).
        if (held[1] != packet[1] || (held[6] & 0x40) != (packet[6] & 0x40) ||
            held[8] != packet[8] || std::memcmp(held + 12, packet + 12, 8) != 0) {
            return false;
        }
    }
    const qint64 ip = segment.ipHeader;
    // Ports; acknowledgement, data offset; window; options. The sequence number was checked, the
    // flags are ACK with or without PSH, the checksum differs and urgent data is never joined.
    return std::memcmp(held + ip, packet + ip, 4) == 0 &&
           std::memcmp(held + ip + 8, packet + ip + 8, 5) == 0 &&
           std::memcmp(held + ip + 14, packet + ip + 14, 2) == 0 &&
           std::memcmp(held + ip + 20, packet + ip + 20,
                       static_cast<size_t>(m_headersLength - ip - 20)) == 0;
}

std::span<const unsigned char> QFSegmentCoalescer::take() {
    QFVirtioNetHeader header;
    unsigned char* ip = m_buffer.data() + QFVirtioNetHeader::kSize;
    if (m_segments > 1) {
        const qint64 ipHeader = m_ipv6 ? kIPv6HeaderLength : kIPv4HeaderLength;
        if (m_ipv6) {
            QFInternetChecksum::write16(ip + 4, static_cast<quint16>(m_length - ipHeader));
        } else {
            QFInternetChecksum::write16(ip + 2, static_cast<quint16>(m_length));
            QFInternetChecksum::write16(ip + 10, 0);
            QFInternetChecksum::write16(ip + 10, QFInternetChecksum::of(ip, ipHeader));
        }
        // The kernel finishes the checksum from the pseudo-header's sum in the field, as for a
        // packet a local socket sends; the segments' own checksums were checked on the way in.
        QFInternetChecksum::write16(ip + ipHeader + 16,
                                    QFInternetChecksum::fold(QFInternetChecksum::pseudoHeader(
                                        ip, kProtocolTCP, m_length - ipHeader)));
        header.flags = QFVirtioNetHeader::kFlagNeedsChecksum;
        header.gsoType = m_ipv6 ? QFVirtioNetHeader::kGsoTCPv6 : QFVirtioNetHeader::kGsoTCPv4;
        header.headerLength = static_cast<quint16>(m_headersLength);
        header.segmentSize = static_cast<quint16>(m_segmentPayload);
        header.checksumStart = static_cast<quint16>(ipHeader);
        header.checksumOffset = 16;
    }
    header.write(m_buffer.data());
    const auto size = static_cast<size_t>(QFVirtioNetHeader::kSize + m_length);
    m_segments = 0;
    m_length = 0;
    m_closed = false;
    return {m_buffer.data(), size};
}
