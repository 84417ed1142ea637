#include "framework/net/offload/QFSegmentCoalescer.h"

#include "framework/net/offload/QFSegmentSplitter.h"
#include "framework/net/offload/QFVirtioNetHeader.h"
#include "tests/framework/net/offload/OffloadTestPackets.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace offloadtest;

/// One write to the device: its virtio-net header and packet.
struct Write {
    QFVirtioNetHeader header;
    Bytes packet;
    int segments = 1;
};

/// Feeds packets as the pump does: a refused packet ends what is held, and goes on its own when
/// it is refused again.
std::vector<Write> coalesce(QFSegmentCoalescer& coalescer, const std::vector<Bytes>& packets) {
    std::vector<Write> writes;
    const auto takeHeld = [&] {
        if (!coalescer.isEmpty()) {
            const int segments = coalescer.segments();
            const auto bytes = coalescer.take();
            writes.push_back({QFVirtioNetHeader::read(bytes.data()),
                              Bytes(bytes.begin() + QFVirtioNetHeader::kSize, bytes.end()),
                              segments});
        }
    };
    for (const Bytes& packet : packets) {
        if (coalescer.add(packet.data(), static_cast<qint64>(packet.size()))) {
            continue;
        }
        takeHeld();
        if (!coalescer.add(packet.data(), static_cast<qint64>(packet.size()))) {
            writes.push_back({QFVirtioNetHeader(), packet, 1});
        }
    }
    takeHeld();
    return writes;
}

/// A flow's next `count` segments of `payload` bytes from `spec`'s sequence number, the IPv4
/// identification counting up.
std::vector<Bytes> flow(PacketSpec spec, int count) {
    std::vector<Bytes> packets;
    for (int i = 0; i < count; ++i) {
        packets.push_back(makePacket(spec));
        spec.sequence += static_cast<quint32>(spec.payload);
        ++spec.identification;
    }
    return packets;
}

struct CoalesceCase {
    const char* name;
    std::function<std::vector<Bytes>()> packets;
    std::vector<int> segmentsPerWrite;
};

TEST(QFSegmentCoalescerTest, JoinsOnlySegmentsThatContinueEachOther) {
    PacketSpec v4;
    v4.payload = 1340;
    PacketSpec v6;
    v6.ipv6 = true;
    v6.optionWords = 3;
    v6.payload = 1296;
    const auto with = [](PacketSpec spec, const std::function<void(PacketSpec&)>& change) {
        change(spec);
        return spec;
    };
    const auto next = [](const PacketSpec& spec, int segments) {
        PacketSpec later = spec;
        later.sequence += static_cast<quint32>(spec.payload * segments);
        later.identification = static_cast<quint16>(later.identification + segments);
        return later;
    };
    const auto join = [](std::vector<std::vector<Bytes>> parts) {
        std::vector<Bytes> all;
        for (auto& part : parts) {
            all.insert(all.end(), part.begin(), part.end());
        }
        return all;
    };
    const CoalesceCase cases[] = {
        {"IPv4 run with a short last segment",
         [&] {
             return join(
                 {flow(v4, 3), flow(with(next(v4, 3), [](auto& s) { s.payload = 11; }), 1)});
         },
         {4}},
        {"IPv6 run with equal options", [&] { return flow(v6, 5); }, {5}},
        {"a short segment ends the run",
         [&] {
             return join({flow(v4, 1), flow(with(next(v4, 1), [](auto& s) { s.payload = 700; }), 1),
                          flow(with(next(v4, 1),
                                    [](auto& s) {
                                        s.sequence += 700;
                                        ++s.identification;
                                    }),
                               1)});
         },
         {2, 1}},
        {"PSH ends the run",
         [&] {
             return join({flow(with(v4, [](auto& s) { s.flags = kAck | kPush; }), 1),
                          flow(next(v4, 1), 1)});
         },
         {1, 1}},
        {"PSH joins as the last",
         [&] {
             return join({flow(v4, 2),
                          flow(with(next(v4, 2), [](auto& s) { s.flags = kAck | kPush; }), 1)});
         },
         {3}},
        {"a gap in the sequence",
         [&] {
             return join({flow(v4, 1), flow(next(v4, 2), 1)});
         },
         {1, 1}},
        {"flows taking turns",
         [&] {
             const PacketSpec other = with(v4, [](auto& s) { s.sourcePort = 40001; });
             return join(
                 {flow(v4, 1), flow(other, 1), flow(next(v4, 1), 1), flow(next(other, 1), 1)});
         },
         {1, 1, 1, 1}},
        {"another acknowledgement",
         [&] {
             return join({flow(v4, 1),
                          flow(with(next(v4, 1), [](auto& s) { s.acknowledgement += 1; }), 1)});
         },
         {1, 1}},
        {"another timestamp",
         [&] {
             return join({flow(v6, 2), flow(with(next(v6, 2), [](auto& s) { ++s.timestamp; }), 2)});
         },
         {2, 2}},
        {"another TTL",
         [&] {
             return join({flow(v4, 1), flow(with(next(v4, 1), [](auto& s) { s.ttl = 3; }), 1)});
         },
         {1, 1}},
        {"IPv4 then IPv6",
         [&] {
             return join({flow(v4, 1),
                          flow(with(v6, [&](auto& s) { s.sequence = v4.sequence + 1340; }), 1)});
         },
         {1, 1}},
        {"SYN, FIN and a bare acknowledgement go alone",
         [&] {
             return join({flow(with(v4, [](auto& s) { s.flags = kSyn | kAck; }), 1),
                          flow(with(v4, [](auto& s) { s.flags = kFin | kAck; }), 1),
                          flow(with(v4, [](auto& s) { s.payload = 0; }), 2)});
         },
         {1, 1, 1, 1}},
        {"UDP goes alone",
         [&] { return flow(with(v4, [](auto& s) { s.udp = true; }), 2); },
         {1, 1}},
        {"a wrong TCP checksum is never joined",
         [&] {
             std::vector<Bytes> packets = flow(v4, 4);
             packets[1][20 + 16] ^= 0x01;
             return packets;
         },
         {1, 1, 2}},
        {"a wrong IPv4 header checksum is never joined",
         [&] {
             std::vector<Bytes> packets = flow(v4, 3);
             packets[2][10] ^= 0x40;
             return packets;
         },
         {2, 1}},
        {"a fragment goes alone",
         [&] {
             std::vector<Bytes> packets = flow(v4, 2);
             packets[0][6] |= 0x20; // more fragments
             put16(packets[0].data() + 10, 0);
             put16(packets[0].data() + 10, static_cast<quint16>(~wordSum(packets[0].data(), 20)));
             return packets;
         },
         {1, 1}},
        {"bytes behind the IPv4 total length go alone",
         [&] {
             std::vector<Bytes> packets = flow(v4, 2);
             packets[1].push_back(0);
             return packets;
         },
         {1, 1}},
        {"a run stops at 64 KiB", [&] { return flow(v4, 50); }, {48, 2}},
    };
    for (const CoalesceCase& c : cases) {
        SCOPED_TRACE(c.name);
        QFSegmentCoalescer coalescer;
        const std::vector<Bytes> packets = c.packets();
        const std::vector<Write> writes = coalesce(coalescer, packets);
        std::vector<int> segmentsPerWrite;
        for (const Write& write : writes) {
            segmentsPerWrite.push_back(write.segments);
        }
        EXPECT_EQ(segmentsPerWrite, c.segmentsPerWrite);
        // Cut up again as the kernel would, the writes give back the packets, in order.
        std::vector<Bytes> again;
        for (const Write& write : writes) {
            if (write.segments == 1) {
                EXPECT_EQ(write.header.gsoType, QFVirtioNetHeader::kGsoNone);
                EXPECT_EQ(write.header.flags, 0);
                again.push_back(write.packet);
                continue;
            }
            const Bytes& super = write.packet;
            const qint64 ip = ipHeaderLength(super);
            EXPECT_EQ(write.header.flags, QFVirtioNetHeader::kFlagNeedsChecksum);
            EXPECT_EQ(write.header.checksumStart, ip);
            EXPECT_EQ(write.header.checksumOffset, 16);
            EXPECT_EQ(write.header.gsoType, (super[0] >> 4) == 6 ? QFVirtioNetHeader::kGsoTCPv6
                                                                 : QFVirtioNetHeader::kGsoTCPv4);
            EXPECT_EQ(write.header.headerLength, ip + (super[ip + 12] >> 4) * 4);
            if ((super[0] >> 4) == 4) {
                EXPECT_EQ(get16(super.data() + 2), super.size());
                EXPECT_TRUE(ipv4HeaderChecksumValid(super));
            } else {
                EXPECT_EQ(get16(super.data() + 4), super.size() - 40);
            }
            // The field holds the pseudo-header's sum for the kernel to finish.
            EXPECT_EQ(get16(super.data() + ip + 16), pseudoSum(super, 6));
            QFSegmentSplitter splitter;
            EXPECT_EQ(splitter.start(write.header, super.data(), static_cast<qint64>(super.size()),
                                     0xFFFF),
                      QFSegmentSplitter::Start::Ready);
            while (splitter.hasNext()) {
                Bytes segment(static_cast<size_t>(splitter.nextLength()));
                splitter.next(segment.data());
                again.push_back(segment);
            }
        }
        EXPECT_EQ(again, packets);
    }
}

} // namespace
