/** @brief Fuzzes the earlier helper's frame decoder with whole frames: header, then JSON text. */
#include "app/core/legacyipc/LegacyIPCFrame.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < LegacyIPCFrame::kHeaderSize) {
        return 0;
    }
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const quint32 length = LegacyIPCFrame::announcedLength(bytes.left(LegacyIPCFrame::kHeaderSize));
    if (!LegacyIPCFrame::acceptsLength(length)) {
        return 0;
    }
    QFResult<QVariantMap> message =
        LegacyIPCFrame::decode(bytes.mid(LegacyIPCFrame::kHeaderSize, length));
    if (message) {
        // Whatever decodes must encode again.
        (void)LegacyIPCFrame::encode(message.value());
    }
    return 0;
}
