/*
 * Feeds hand-built super-packets to the splitter and checks the packets that come out, down to
 * single header fields and payload bytes. A test builds its input with the shared packet helpers,
 * calls start with the virtio header, the bytes and the MTU, and goes on to drain the splitter
 * through hasNext, nextLength and next only when start reports Ready. Cutting, completing a
 * checksum without cutting, and refusing bad input are covered in turn. Each case gets its own
 * splitter, so nothing carries over from the case before.
 */
#include "framework/net/offload/QFSegmentSplitter.h"

#include "tests/framework/net/offload/OffloadTestPackets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace {

using namespace offloadtest;

// The segment sizes below fill this exactly: 1380 less 20 bytes of IPv4 and 20 of TCP header
// leaves 1340, and IPv6 with its 40 bytes leaves 1320. With the 8 bytes of UDP header the figures
// are 1352 and 1332.
constexpr qint64 kMTU = 1380;

/// A super-packet as the kernel hands it over: lengths of the whole, the transport checksum
/// holding only the pseudo-header's sum.
struct SuperPacket {
    Bytes packet;
    QFVirtioNetHeader header;
};

SuperPacket superPacket(const PacketSpec& spec, quint16 segmentSize) {
    SuperPacket super{makePacket(spec), {}};
    const qint64 ip = ipHeaderLength(super.packet);
    // Offset of the checksum within the transport header: byte 6 in UDP, byte 16 in TCP.
    const qint64 field = spec.udp ? 6 : 16;
    // Replaces the finished checksum from makePacket with the pseudo-header's sum alone; 17 and 6
    // are the IP protocol numbers of UDP and TCP.
    put16(super.packet.data() + ip + field, pseudoSum(super.packet, spec.udp ? 17 : 6));
    super.header.flags = QFVirtioNetHeader::kFlagNeedsChecksum;
    // UDP is tested first because one offload type serves both IP versions there, while TCP has a
    // type for each.
    super.header.gsoType = spec.udp    ? QFVirtioNetHeader::kGsoUDPL4
                           : spec.ipv6 ? QFVirtioNetHeader::kGsoTCPv6
                                       : QFVirtioNetHeader::kGsoTCPv4;
    // What the kernel reports for a forwarded packet: the whole linear part, not the headers.
    super.header.headerLength = static_cast<quint16>(super.packet.size());
    // Counts payload bytes only; the headers repeated in front of each segment come on top.
    super.header.segmentSize = segmentSize;
    // The checksum offset counts from this start, so for TCP over a plain IPv4 header the field
    // lies at 20 + 16 = 36.
    super.header.checksumStart = static_cast<quint16>(ip);
    super.header.checksumOffset = static_cast<quint16>(field);
    return super;
}

// Drains a started splitter into separate packets, in the order it hands them out.
std::vector<Bytes> split(QFSegmentSplitter& splitter) {
    std::vector<Bytes> segments;
    while (splitter.hasNext()) {
        // The buffer has to be sized from nextLength before next is called, since next gets a bare
        // pointer and no capacity.
        Bytes segment(static_cast<size_t>(splitter.nextLength()));
        const qint64 written = splitter.next(segment.data());
        EXPECT_EQ(written, static_cast<qint64>(segment.size()));
        segments.push_back(std::move(segment));
    }
    return segments;
}

struct SplitCase {
    const char* name;
    PacketSpec spec;
    quint16 segmentSize;
    std::vector<qint64> payloads; ///< expected payload of each segment
};

TEST(QFSegmentSplitterTest, CutsSuperPacketsIntoWholePacketsOfTheMTU) {
    PacketSpec v4Tcp;
    v4Tcp.payload = 3 * 1340 + 7;
    // PUSH, FIN and CWR are all set here because each may appear in only some of the segments; the
    // loop below checks which.
    v4Tcp.flags = kAck | kPush | kFin | kCwr;
    PacketSpec v6Tcp;
    v6Tcp.ipv6 = true;
    v6Tcp.optionWords = 3;
    v6Tcp.payload = 2 * 1308;
    // The wrap comes 1536 bytes into the 2616 bytes of payload, so it falls within the second
    // segment, which itself starts at 0xFFFFFF1C.
    v6Tcp.sequence = 0xFFFFFA00; // the sequence number wraps inside the packet
    PacketSpec v4Udp;
    v4Udp.udp = true;
    v4Udp.payload = 2 * 1352 + 1;
    PacketSpec v6Udp;
    v6Udp.ipv6 = true;
    v6Udp.udp = true;
    v6Udp.payload = 3 * 1332;
    PacketSpec shortTcp;
    shortTcp.payload = 99;
    PacketSpec oneByteLast;
    oneByteLast.ipv6 = true;
    // One byte more than a full segment, which must give a second packet with a full set of
    // headers and a single byte of payload.
    oneByteLast.payload = 1320 + 1;
    const SplitCase cases[] = {
        {"IPv4 TCP, odd last segment", v4Tcp, 1340, {1340, 1340, 1340, 7}},
        {"IPv6 TCP with options, wrapping sequence", v6Tcp, 1308, {1308, 1308}},
        {"IPv4 UDP, odd last datagram", v4Udp, 1352, {1352, 1352, 1}},
        {"IPv6 UDP", v6Udp, 1332, {1332, 1332, 1332}},
        {"TCP shorter than one segment", shortTcp, 1340, {99}},
        {"IPv6 TCP, last segment of one byte", oneByteLast, 1320, {1320, 1}},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.name);
        const SuperPacket super = superPacket(c.spec, c.segmentSize);
        QFSegmentSplitter splitter;
        ASSERT_EQ(splitter.start(super.header, super.packet.data(),
                                 static_cast<qint64>(super.packet.size()), kMTU),
                  QFSegmentSplitter::Start::Ready);
        const std::vector<Bytes> segments = split(splitter);
        ASSERT_EQ(segments.size(), c.payloads.size());
        const qint64 ip = ipHeaderLength(super.packet);
        // For IPv6 TCP with three option words this is 40 + 20 + 12 = 72, and 72 + 1308 is again
        // exactly 1380.
        const qint64 headers = ip + (c.spec.udp ? 8 : 20 + c.spec.optionWords * 4);
        qint64 offset = 0;
        for (size_t i = 0; i < segments.size(); ++i) {
            SCOPED_TRACE(i);
            const Bytes& s = segments[i];
            const bool first = i == 0;
            const bool last = i + 1 == segments.size();
            // Fatal on a mismatch, because the comparisons further down read the segment at
            // offsets that rely on this length.
            ASSERT_EQ(static_cast<qint64>(s.size()), headers + c.payloads[i]);
            EXPECT_LE(static_cast<qint64>(s.size()), kMTU);
            if (c.spec.ipv6) {
                // The IPv6 length field leaves out the fixed header of 40 bytes, whereas the IPv4
                // field at offset 2 counts its own header too.
                EXPECT_EQ(get16(s.data() + 4), s.size() - 40);
            } else {
                EXPECT_EQ(get16(s.data() + 2), s.size());
                // Each IPv4 segment is a packet of its own, so the identification goes up by one
                // from segment to segment.
                EXPECT_EQ(get16(s.data() + 4), c.spec.identification + i);
                EXPECT_TRUE(ipv4HeaderChecksumValid(s));
            }
            EXPECT_TRUE(transportChecksumValid(s));
            const unsigned char* t = s.data() + ip;
            if (c.spec.udp) {
                EXPECT_EQ(get16(t + 4), 8 + c.payloads[i]);
            } else {
                // The sequence number moves on by the payload already handed out, in 32-bit
                // arithmetic.
                EXPECT_EQ(get32(t + 4), c.spec.sequence + static_cast<quint32>(offset));
                unsigned char flags = c.spec.flags;
                // FIN and PUSH would end or flush the stream too early on any segment but the
                // last. CWR, in turn, stays on the first alone. The four segments of the first
                // case thus carry ACK|CWR, ACK, ACK and ACK|PUSH|FIN, and a lone segment keeps all
                // its flags.
                if (!last) {
                    flags &= static_cast<unsigned char>(~(kFin | kPush));
                }
                if (!first) {
                    flags &= static_cast<unsigned char>(~kCwr);
                }
                EXPECT_EQ(t[13], flags);
                // Options travel with every segment.
                EXPECT_TRUE(std::equal(t + 20, s.data() + headers, super.packet.data() + ip + 20));
            }
            // The payload continues where the previous segment ended.
            EXPECT_TRUE(
                std::equal(s.begin() + headers, s.end(), super.packet.begin() + headers + offset));
            offset += c.payloads[i];
        }
    }
}

TEST(QFSegmentSplitterTest, CompletesTheChecksumOfAWholePacketOnlyWhenAsked) {
    PacketSpec spec;
    spec.udp = true;
    spec.payload = 333; // odd, so the last byte is summed alone
    // Both cases must end in exactly these bytes: one has its checksum finished, the other passes
    // through as it is.
    Bytes complete = makePacket(spec);
    Bytes partial = complete;
    // The UDP checksum sits 6 bytes into the header that follows 20 bytes of IPv4, the same place
    // that checksumStart and checksumOffset name below.
    put16(partial.data() + 20 + 6, pseudoSum(partial, 17));
    QFVirtioNetHeader asks;
    asks.flags = QFVirtioNetHeader::kFlagNeedsChecksum;
    asks.checksumStart = 20;
    asks.checksumOffset = 6;
    const QFVirtioNetHeader asksNothing;
    struct Case {
        const char* name;
        const Bytes& in;
        QFVirtioNetHeader header;
    };
    for (const Case& c : {Case{"partial checksum completed", partial, asks},
                          Case{"complete packet untouched", complete, asksNothing}}) {
        SCOPED_TRACE(c.name);
        QFSegmentSplitter splitter;
        ASSERT_EQ(splitter.start(c.header, c.in.data(), static_cast<qint64>(c.in.size()), kMTU),
                  QFSegmentSplitter::Start::Ready);
        const std::vector<Bytes> segments = split(splitter);
        ASSERT_EQ(segments.size(), 1u);
        EXPECT_EQ(segments[0], complete);
    }
}

TEST(QFSegmentSplitterTest, RefusesWhatCannotBeCutIntoPacketsOfTheMTU) {
    using Start = QFSegmentSplitter::Start;
    PacketSpec tcp;
    tcp.payload = 4000;
    PacketSpec v6Tcp = tcp;
    v6Tcp.ipv6 = true;
    // A packet that would be accepted; each case copies it and spoils one aspect, so the result
    // can be put down to that change.
    const SuperPacket good = superPacket(tcp, 1340);
    struct Case {
        const char* name;
        std::function<void(SuperPacket&)> spoil;
        Start expected;
        qint64 keep = -1; ///< bytes of the packet handed over, -1 for all
    };
    // Several rows sit right at a limit. A segment of 1341 bytes gives a packet of 1381, one too
    // many. Data offset 0x40 means 4 words, or 16 bytes, below the TCP minimum of 20; 0xF0 means
    // 60 bytes where only 40 are handed over. With 40 bytes kept, the headers are complete but no
    // payload is left.
    const Case cases[] = {
        {"segment size 0", [](SuperPacket& s) { s.header.segmentSize = 0; }, Start::Malformed},
        {"segment beyond the MTU", [](SuperPacket& s) { s.header.segmentSize = 1341; },
         Start::TooLarge},
        {"IPv4 packet marked TCPv6",
         [](SuperPacket& s) { s.header.gsoType = QFVirtioNetHeader::kGsoTCPv6; }, Start::Malformed},
        {"fragmentation offload",
         [](SuperPacket& s) { s.header.gsoType = QFVirtioNetHeader::kGsoUDP; }, Start::Unsupported},
        {"unknown offload", [](SuperPacket& s) { s.header.gsoType = 9; }, Start::Malformed},
        {"TCP data offset below 5", [](SuperPacket& s) { s.packet[20 + 12] = 0x40; },
         Start::Malformed},
        {"TCP header beyond the packet", [](SuperPacket& s) { s.packet[20 + 12] = 0xF0; },
         Start::Malformed, 20 + 40},
        {"cut inside the TCP header", [](SuperPacket&) {}, Start::Malformed, 30},
        {"headers only", [](SuperPacket&) {}, Start::Malformed, 40},
        {"IPv4 header length below 5", [](SuperPacket& s) { s.packet[0] = 0x44; },
         Start::Malformed},
        {"IPv4 protocol not TCP", [](SuperPacket& s) { s.packet[9] = 17; }, Start::Malformed},
        {"IP version 5", [](SuperPacket& s) { s.packet[0] = 0x55; }, Start::Malformed},
        {"IPv6 extension header before TCP",
         [&](SuperPacket& s) {
             // Swaps in an IPv6 packet with a segment size that fits the MTU, so only the
             // extension header can be the reason for refusal.
             s = superPacket(v6Tcp, 1320);
             s.packet[6] = 0; // hop-by-hop options
         },
         Start::Unsupported},
        {"whole packet beyond the MTU", [](SuperPacket& s) { s.header = QFVirtioNetHeader(); },
         Start::TooLarge},
        {"checksum field beyond the packet",
         [](SuperPacket& s) {
             // Without segmentation the 1380 bytes kept fit the MTU, but the two-byte checksum
             // field would start at 1300 + 79 = 1379 and end one byte past the packet.
             s.header.gsoType = QFVirtioNetHeader::kGsoNone;
             s.header.checksumStart = 1300;
             s.header.checksumOffset = 79;
         },
         Start::Malformed, 1380},
        {"empty read", [](SuperPacket&) {}, Start::Malformed, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SuperPacket spoilt = good;
        c.spoil(spoilt);
        QFSegmentSplitter splitter;
        // Only the stated length shrinks; the buffer behind it keeps its full size.
        const qint64 length = c.keep >= 0 ? c.keep : static_cast<qint64>(spoilt.packet.size());
        EXPECT_EQ(splitter.start(spoilt.header, spoilt.packet.data(), length, kMTU), c.expected);
        // After a refusal the splitter must offer no segments, so a caller's drain loop does
        // nothing.
        EXPECT_FALSE(splitter.hasNext());
    }
}

} // namespace
