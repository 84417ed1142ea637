/** @brief Fuzzes the joining of the server's packets into super-packets for the TUN device. */
#include "framework/net/offload/QFSegmentCoalescer.h"
#include "framework/net/offload/QFSegmentSplitter.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

/// A super-packet the coalescer made must be one the kernel (here: the splitter) can cut again.
void check(QFSegmentCoalescer& coalescer) {
    const int segments = coalescer.segments();
    const auto bytes = coalescer.take();
    if (bytes.size() < QFVirtioNetHeader::kSize ||
        bytes.size() > QFVirtioNetHeader::kSize + 0xFFFF) {
        std::abort();
    }
    if (segments < 2) {
        return;
    }
    const QFVirtioNetHeader header = QFVirtioNetHeader::read(bytes.data());
    QFSegmentSplitter splitter;
    const auto length = static_cast<qint64>(bytes.size()) - QFVirtioNetHeader::kSize;
    if (splitter.start(header, bytes.data() + QFVirtioNetHeader::kSize, length, 0xFFFF) !=
        QFSegmentSplitter::Start::Ready) {
        std::abort();
    }
    int cut = 0;
    unsigned char segment[0xFFFF];
    while (splitter.hasNext()) {
        splitter.next(segment);
        ++cut;
    }
    if (cut != segments) {
        std::abort();
    }
}

} // namespace

/// The input is a run of frames as the server sends them: a 2-byte big-endian length, a packet.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QFSegmentCoalescer coalescer;
    size_t at = 0;
    while (at + 2 <= size) {
        const size_t length = (size_t{data[at]} << 8) | data[at + 1];
        at += 2;
        if (length > size - at) {
            break;
        }
        const unsigned char* packet = data + at;
        at += length;
        if (coalescer.add(packet, static_cast<qint64>(length))) {
            continue;
        }
        if (!coalescer.isEmpty()) {
            check(coalescer);
        }
        if (coalescer.add(packet, static_cast<qint64>(length)) && coalescer.segments() != 1) {
            std::abort();
        }
    }
    if (!coalescer.isEmpty()) {
        check(coalescer);
    }
    return 0;
}
