/** @brief Cuts a TCP or UDP super-packet read from a TUN device with offloads into IP packets. */
#include "framework/net/offload/QFSegmentSplitter.h"

#include "framework/net/offload/QFInternetChecksum.h"

#include <algorithm>
#include <cstring>

namespace {

// These are the IANA protocol numbers as they stand in the IPv4 protocol byte and the IPv6
// next-header byte. The same values go into the pseudo-header sum.
constexpr int kProtocolTCP = 6;
constexpr int kProtocolUDP = 17;
constexpr qint64 kIPv6HeaderLength = 40;
constexpr qint64 kUDPHeaderLength = 8;
constexpr unsigned char kTCPFin = 0x01;
constexpr unsigned char kTCPPush = 0x08;
constexpr unsigned char kTCPCongestionWindowReduced = 0x80;

/// A checksum that came out as 0 is sent as its other form: UDP reads 0 as "no checksum".
quint16 finished(quint64 sum) {
    const auto checksum = static_cast<quint16>(~QFInternetChecksum::fold(sum));
    // In one's-complement arithmetic 0 and 0xFFFF are the same number, so the swap also leaves a
    // TCP checksum valid.
    return checksum == 0 ? 0xFFFF : checksum;
}

} // namespace

// Every call begins from a fresh state, so nothing of an earlier packet carries over. A refusal
// resets the object again, because the helpers may have filled in some fields before they failed,
// and `hasNext` must then be false.
QFSegmentSplitter::Start QFSegmentSplitter::start(const QFVirtioNetHeader& header,
                                                  const unsigned char* packet, qint64 length,
                                                  qint64 maximumPacket) {
    *this = QFSegmentSplitter();
    if (packet == nullptr || length < 1) {
        return Start::Malformed;
    }
    m_packet = packet;
    m_length = length;
    const Start started =
        (header.gsoType & ~QFVirtioNetHeader::kGsoECN) == QFVirtioNetHeader::kGsoNone
            ? startWhole(header)
            : startSegmented(header);
    // The first segment is the largest, so one comparison covers them all. With 40 header bytes
    // and a segment size of 1460, the sum is 1500: accepted for a maximum of 1500, refused for
    // 1499. A payload of only 100 counts as 140.
    if (started == Start::Ready &&
        m_headersLength + std::min(m_segmentPayload, m_payloadLength) > maximumPacket) {
        *this = QFSegmentSplitter();
        return Start::TooLarge;
    }
    if (started != Start::Ready) {
        *this = QFSegmentSplitter();
    }
    return started;
}

QFSegmentSplitter::Start QFSegmentSplitter::startWhole(const QFVirtioNetHeader& header) {
    // The whole packet counts as payload with no headers in front, so `hasNext` and `nextLength`
    // need no separate case for it.
    m_payloadLength = m_length;
    m_segmentPayload = m_length;
    if (header.needsChecksum()) {
        // The field must lie inside the packet, behind the start of what it sums.
        const qint64 at = qint64{header.checksumStart} + header.checksumOffset;
        // The checksum field is two bytes wide. A start of 20 and an offset of 16 put it at 36, so
        // the packet needs at least 38 bytes. The sum is made in 64 bits and cannot wrap.
        if (at + 2 > m_length) {
            return Start::Malformed;
        }
        m_checksumStart = header.checksumStart;
        m_checksumAt = at;
    }
    return Start::Ready;
}

QFSegmentSplitter::Start QFSegmentSplitter::startSegmented(const QFVirtioNetHeader& header) {
    const quint8 type = header.gsoType & ~QFVirtioNetHeader::kGsoECN;
    const int version = m_packet[0] >> 4;
    m_ipv6 = version == 6;
    if (type == QFVirtioNetHeader::kGsoTCPv4 || type == QFVirtioNetHeader::kGsoTCPv6) {
        m_protocol = kProtocolTCP;
        // The kind in the header must agree with the version in the packet, because `next` picks
        // the IP fields to rewrite by `m_ipv6` alone.
        if ((type == QFVirtioNetHeader::kGsoTCPv6) != m_ipv6) {
            return Start::Malformed;
        }
    } else if (type == QFVirtioNetHeader::kGsoUDPL4) {
        m_protocol = kProtocolUDP;
    } else if (type == QFVirtioNetHeader::kGsoUDP) {
        return Start::Unsupported;
    } else {
        return Start::Malformed;
    }
    if (version == 4) {
        // The transport header follows the IPv4 header and its options.
        if (m_length < 20 || m_packet[9] != m_protocol) {
            return Start::Malformed;
        }
        // The low four bits count 32-bit words: 5 gives 20 bytes, 15 gives 60 with options. Values
        // below 5 would place the transport header inside the IP header.
        m_transportOffset = qint64{m_packet[0] & 0x0F} * 4;
        if (m_transportOffset < 20) {
            return Start::Malformed;
        }
    } else if (version == 6) {
        if (m_length < kIPv6HeaderLength) {
            return Start::Malformed;
        }
        if (m_packet[6] != m_protocol) {
            return Start::Unsupported;
        }
        m_transportOffset = kIPv6HeaderLength;
    } else {
        return Start::Malformed;
    }
    // The header's own lengths are not trusted: on a forwarded packet the kernel reports its
    // whole linear part as "header". The transport header says where the payload begins.
    if (m_transportOffset + (m_protocol == kProtocolTCP ? 20 : kUDPHeaderLength) > m_length) {
        return Start::Malformed;
    }
    // The upper four bits of that byte count 32-bit words, so 0x80 means 8 words, or 32 bytes with
    // options. UDP has a fixed header.
    const qint64 transportHeader = m_protocol == kProtocolTCP
                                       ? qint64{m_packet[m_transportOffset + 12] >> 4} * 4
                                       : kUDPHeaderLength;
    if (transportHeader < (m_protocol == kProtocolTCP ? 20 : kUDPHeaderLength)) {
        return Start::Malformed;
    }
    m_headersLength = m_transportOffset + transportHeader;
    // A segment size of 0 would let `next` return without advancing `m_payloadDone`, and `hasNext`
    // would stay true for ever.
    if (m_headersLength > m_length || header.segmentSize == 0) {
        return Start::Malformed;
    }
    m_segmented = true;
    m_payloadLength = m_length - m_headersLength;
    m_segmentPayload = header.segmentSize;
    if (m_payloadLength == 0) {
        return Start::Malformed; // a super-packet of no payload has no segment to make
    }
    return Start::Ready;
}

qint64 QFSegmentSplitter::nextLength() const {
    if (!hasNext()) {
        return 0;
    }
    return m_headersLength + std::min(m_segmentPayload, m_payloadLength - m_payloadDone);
}

qint64 QFSegmentSplitter::next(unsigned char* to) {
    if (!hasNext()) {
        return 0;
    }
    // This must be the same calculation as in `nextLength`, since callers size their buffer by
    // that. A payload of 2960 with a size of 1460 is cut into 1460, 1460 and 40.
    const qint64 payload = std::min(m_segmentPayload, m_payloadLength - m_payloadDone);
    if (!m_segmented) {
        std::memcpy(to, m_packet, static_cast<size_t>(m_length));
        if (m_checksumAt >= 0) {
            // The field holds the pseudo-header's sum; the rest of the sum is the bytes from
            // the start the header names.
            const quint64 sum =
                QFInternetChecksum::add(0, to + m_checksumStart, m_length - m_checksumStart);
            QFInternetChecksum::write16(to + m_checksumAt, finished(sum));
        }
        m_payloadDone = m_payloadLength;
        return m_length;
    }
    const qint64 length = m_headersLength + payload;
    // Headers are copied afresh from the untouched source for each segment, so the edits below add
    // to the original values and not to those of the segment before.
    std::memcpy(to, m_packet, static_cast<size_t>(m_headersLength));
    std::memcpy(to + m_headersLength, m_packet + m_headersLength + m_payloadDone,
                static_cast<size_t>(payload));
    const bool first = m_payloadDone == 0;
    const bool last = m_payloadDone + payload == m_payloadLength;
    if (m_ipv6) {
        QFInternetChecksum::write16(to + 4, static_cast<quint16>(length - kIPv6HeaderLength));
    } else {
        QFInternetChecksum::write16(to + 2, static_cast<quint16>(length));
        // The identification wraps at 16 bits: after 0xFFFF comes 0.
        QFInternetChecksum::write16(
            to + 4, static_cast<quint16>(QFInternetChecksum::read16(to + 4) + m_segmentIndex));
        // The field is cleared before summing, as its old content would be counted too. The sum
        // must follow the changes to total length and identification.
        QFInternetChecksum::write16(to + 10, 0);
        QFInternetChecksum::write16(to + 10, QFInternetChecksum::of(to, m_transportOffset));
    }
    unsigned char* transport = to + m_transportOffset;
    const qint64 transportLength = length - m_transportOffset;
    qint64 checksumField = 6;
    if (m_protocol == kProtocolTCP) {
        // The offset is the payload already cut: segments of 1460 start at S, S + 1460 and S +
        // 2920, modulo 2^32.
        QFInternetChecksum::write32(transport + 4, QFInternetChecksum::read32(transport + 4) +
                                                       static_cast<quint32>(m_payloadDone));
        // FIN or PSH on an earlier segment would end the stream or push too soon. With flags 0x98
        // (CWR, ACK, PSH), three segments carry 0x90, 0x10 and 0x18; a lone segment is both first
        // and last and keeps all.
        if (!last) {
            transport[13] &= static_cast<unsigned char>(~(kTCPFin | kTCPPush));
        }
        if (!first) {
            transport[13] &= static_cast<unsigned char>(~kTCPCongestionWindowReduced);
        }
        checksumField = 16;
    } else {
        QFInternetChecksum::write16(transport + 4, static_cast<quint16>(transportLength));
    }
    QFInternetChecksum::write16(transport + checksumField, 0);
    // The sum covers the finished transport header and payload, so it comes after every edit
    // above.
    const quint64 sum =
        QFInternetChecksum::add(QFInternetChecksum::pseudoHeader(to, m_protocol, transportLength),
                                transport, transportLength);
    QFInternetChecksum::write16(transport + checksumField, finished(sum));
    // The counters move only now, because the sequence number and identification above use the
    // values from before this segment.
    m_payloadDone += payload;
    ++m_segmentIndex;
    return length;
}
