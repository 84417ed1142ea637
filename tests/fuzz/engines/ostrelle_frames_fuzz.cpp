/** @brief Fuzzes the cutting of the tunnel stream into frames. */
#include "framework/vpn/QFOstrelleFrameReader.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qint64 offset = 0;
    const qint64 length = static_cast<qint64>(size);
    for (;;) {
        const QFOstrelleFrameReader::Frame frame =
            QFOstrelleFrameReader::next(data + offset, length - offset);
        if (!frame.complete) {
            break;
        }
        // A frame never reaches past the bytes it was cut from.
        if (frame.frameLength < 2 || offset + frame.frameLength > length ||
            frame.packetOffset + frame.packetLength != frame.frameLength) {
            std::abort();
        }
        offset += frame.frameLength;
    }
    if (length - offset >= 2 && length - offset >= 2 + ((data[offset] << 8) | data[offset + 1])) {
        std::abort(); // a whole frame was left uncut
    }
    return 0;
}
