// The server's offload helpers: segments joined for the TUN device come back unchanged when the
// joined packet is cut as a TUN read would be, and only segments that continue each other join.
#include "tests/servers/ostrelle/tunnel/OstrelleSegmentCutter.h"
#include "tests/servers/ostrelle/tunnel/OstrelleSegmentJoiner.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using Packet = std::vector<uint8_t>;

// Internet checksum over big-endian 16-bit words; an odd last byte is padded with a zero byte.
// Carries are folded back until 16 bits remain: ff ff 00 02 sums to 0x10001, folds to 0x0002 and
// returns 0xfffd. `sum` takes an uninverted partial sum, used here for the pseudo-header.
uint16_t complementSum(const uint8_t* data, size_t size, uint32_t sum = 0) {
    for (size_t index = 0; index < size; index += 2) {
        sum += static_cast<uint32_t>(data[index] << 8) | (index + 1 < size ? data[index + 1] : 0);
    }
    while (sum >> 16) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<uint16_t>(~sum);
}

/// An IPv4 or IPv6 TCP segment with ACK set, a 12-byte option block and right checksums.
Packet segment(bool ipv6, uint32_t sequence, size_t payload, uint16_t identification) {
    const size_t ip = ipv6 ? 40 : 20;
    // The 32 bytes are a 20-byte TCP header plus 12 bytes of options, so an IPv4 segment with 1000
    // payload bytes is 1052 long.
    Packet packet(ip + 32 + payload);
    uint8_t* p = packet.data();
    if (ipv6) {
        p[0] = 0x60;
        // The IPv6 length field leaves out the 40-byte fixed header, while the IPv4 total length
        // below includes its own header.
        p[4] = static_cast<uint8_t>((packet.size() - 40) >> 8);
        p[5] = static_cast<uint8_t>(packet.size() - 40);
        p[6] = 6;
        p[7] = 64;
        p[8] = 0xfd;
        p[23] = 1;
        p[24] = 0xfd;
        p[39] = 2;
    } else {
        p[0] = 0x45;
        p[2] = static_cast<uint8_t>(packet.size() >> 8);
        p[3] = static_cast<uint8_t>(packet.size());
        p[4] = static_cast<uint8_t>(identification >> 8);
        p[5] = static_cast<uint8_t>(identification);
        p[6] = 0x40;
        p[8] = 64;
        p[9] = 6;
        const uint8_t addresses[8] = {10, 213, 0, 1, 10, 213, 0, 2};
        std::memcpy(p + 12, addresses, 8);
        // Bytes 10 and 11 are still zero here, as the checksum must be computed with its own field
        // zeroed.
        const uint16_t sum = complementSum(p, 20);
        p[10] = static_cast<uint8_t>(sum >> 8);
        p[11] = static_cast<uint8_t>(sum);
    }
    uint8_t* tcp = p + ip;
    tcp[0] = 0x14;
    tcp[1] = 0x51;
    tcp[3] = 80;
    for (int shift = 0; shift < 4; ++shift) {
        tcp[4 + shift] = static_cast<uint8_t>(sequence >> (24 - 8 * shift));
    }
    tcp[11] = 9;
    // The data offset counts 32-bit words: 8 words are the 32 header bytes that the payload is
    // placed behind.
    tcp[12] = 8 << 4;
    tcp[13] = 0x10;
    tcp[15] = 200;
    tcp[20] = 1;
    tcp[21] = 1;
    tcp[22] = 8;
    tcp[23] = 10;
    for (size_t index = 0; index < payload; ++index) {
        // Each byte depends on its absolute sequence number, so consecutive segments form one
        // continuous pattern and data put back at the wrong place would normally differ.
        tcp[32 + index] = static_cast<uint8_t>((sequence + index) * 13);
    }
    const size_t tcpLength = packet.size() - ip;
    // The pseudo-header holds the protocol number, the TCP length and both addresses: 32 address
    // bytes for IPv6, 8 for IPv4.
    uint32_t pseudo = 6 + static_cast<uint32_t>(tcpLength);
    const uint8_t* addresses = ipv6 ? p + 8 : p + 12;
    for (size_t index = 0; index < (ipv6 ? 32u : 8u); index += 2) {
        pseudo += static_cast<uint32_t>(addresses[index] << 8 | addresses[index + 1]);
    }
    const uint16_t sum = complementSum(tcp, tcpLength, pseudo);
    tcp[16] = static_cast<uint8_t>(sum >> 8);
    tcp[17] = static_cast<uint8_t>(sum);
    return packet;
}

/// Joins `packets` as the writer does and cuts every write as the pump cuts a TUN read.
std::vector<Packet> joinAndCut(const std::vector<Packet>& packets, std::vector<size_t>& writes) {
    OstrelleSegmentJoiner joiner;
    std::vector<Packet> cut;
    const auto flush = [&](const uint8_t* read, size_t size) {
        std::vector<uint8_t> frames(2 * 65536);
        size_t count = 0;
        const size_t appended =
            OstrelleSegmentCutter::appendFrames(read, size, frames.data(), frames.size(), count);
        // A fatal assertion returns only from this lambda; the surrounding function goes on with
        // the remaining packets.
        ASSERT_GT(appended, 0u);
        writes.push_back(count);
        for (size_t at = 0; at < appended;) {
            // Each frame is a 2-byte big-endian length followed by the packet, so a 1052-byte
            // packet moves `at` by 1054.
            const size_t length = static_cast<size_t>(frames[at] << 8 | frames[at + 1]);
            cut.emplace_back(frames.begin() + static_cast<long>(at) + 2,
                             frames.begin() + static_cast<long>(at + 2 + length));
            at += 2 + length;
        }
    };
    const auto takeHeld = [&] {
        if (!joiner.empty()) {
            size_t size = 0;
            const uint8_t* read = joiner.take(size);
            flush(read, size);
        }
    };
    for (const Packet& packet : packets) {
        // A refused packet does not continue what is held. The held run is written first, which
        // keeps the order, and the packet is then offered to the emptied joiner.
        if (joiner.add(packet.data(), packet.size())) {
            continue;
        }
        takeHeld();
        if (!joiner.add(packet.data(), packet.size())) {
            // A packet that even an empty joiner refuses is written by itself behind a zero-filled
            // header, so the cutter gets the same layout as for a joined write.
            Packet alone(OstrelleSegmentCutter::kHeaderSize, 0);
            alone.insert(alone.end(), packet.begin(), packet.end());
            flush(alone.data(), alone.size());
        }
    }
    // The last run has no following packet to push it out.
    takeHeld();
    return cut;
}

TEST(OstrelleSegmentOffloadTest, JoinedSegmentsAreCutBackIntoTheSamePackets) {
    struct Case {
        const char* name;
        std::vector<Packet> packets;
        std::vector<size_t> writes;
    };
    Packet badChecksum = segment(false, 3000, 1000, 3);
    // Changing a payload byte after the checksum was computed leaves the headers intact and makes
    // only the checksum wrong.
    badChecksum.back() ^= 0xff;
    // The last list gives the expected packets per write. In the gap case 1000 + 1000 is 2000, not
    // 2500. In the short case 1000 + 500 does meet 1500, yet a larger segment may not follow a
    // smaller one. In the checksum case the segment at 4000 follows on from the bad one by number,
    // but still has to go separately.
    const Case cases[] = {
        {"IPv4 run, short last",
         {segment(false, 1000, 1000, 1), segment(false, 2000, 1000, 2),
          segment(false, 3000, 333, 3)},
         {3}},
        {"IPv6 run", {segment(true, 7, 1200, 0), segment(true, 1207, 1200, 0)}, {2}},
        {"a gap splits", {segment(false, 1000, 1000, 1), segment(false, 2500, 1000, 2)}, {1, 1}},
        {"a wrong checksum goes alone",
         {segment(false, 1000, 1000, 1), segment(false, 2000, 1000, 2), badChecksum,
          segment(false, 4000, 1000, 4)},
         {2, 1, 1}},
        {"a short segment ends the run",
         {segment(false, 1000, 500, 1), segment(false, 1500, 1000, 2)},
         {1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<size_t> writes;
        // Whole packets are compared, so lengths, identifications, sequence numbers and checksums
        // must be restored as well as the payload.
        EXPECT_EQ(joinAndCut(c.packets, writes), c.packets);
        EXPECT_EQ(writes, c.writes);
    }
}

} // namespace
