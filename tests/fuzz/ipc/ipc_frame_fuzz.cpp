/** @brief Fuzzes the command channel's frame decoder with whole frames: header, then payload. */
#include "framework/ipc/QFIPCFrame.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < QFIPCFrame::kHeaderSize) {
        return 0;
    }
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const quint32 length = QFIPCFrame::payloadLength(bytes.left(QFIPCFrame::kHeaderSize));
    if (length > QFIPCFrame::kMaxPayloadSize) {
        return 0;
    }
    QFResult<QFIPCFrame> frame = QFIPCFrame::decode(bytes.mid(QFIPCFrame::kHeaderSize));
    if (frame) {
        // Whatever decodes must encode again.
        (void)QFIPCFrame::encode(frame.value());
    }
    return 0;
}
