/** @brief Fuzzes the cutting of a TUN device's super-packets (virtio-net header, then packet). */
#include "framework/net/offload/QFSegmentSplitter.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr qint64 kMTU = 1380;
    if (size < QFVirtioNetHeader::kSize) {
        return 0;
    }
    const QFVirtioNetHeader header = QFVirtioNetHeader::read(data);
    const unsigned char* packet = data + QFVirtioNetHeader::kSize;
    const auto length = static_cast<qint64>(size) - QFVirtioNetHeader::kSize;
    QFSegmentSplitter splitter;
    if (splitter.start(header, packet, length, kMTU) != QFSegmentSplitter::Start::Ready) {
        if (splitter.hasNext()) {
            std::abort(); // a refused packet leaves nothing to cut
        }
        return 0;
    }
    std::vector<unsigned char> segment(kMTU);
    qint64 payloadSeen = 0;
    while (splitter.hasNext()) {
        const qint64 expected = splitter.nextLength();
        // Every segment fits the MTU, and the segments never make more than the packet held.
        if (expected <= 0 || expected > kMTU || splitter.next(segment.data()) != expected ||
            ++payloadSeen > length) {
            std::abort();
        }
    }
    return 0;
}
