/** @brief Fuzzes the command channel's frame decoder with whole frames: header, then payload. */
#include "framework/ipc/QFIPCFrame.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < QFIPCFrame::kHeaderSize) {
        return 0;
    }
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const quint32 length = QFIPCFrame::payloadLength(bytes.left(QFIPCFrame::kHeaderSize));
    if (length > QFIPCFrame::kMaxPayloadSize) {
        return 0;
    }
    const QByteArray payload = bytes.mid(QFIPCFrame::kHeaderSize);
    QFResult<QFIPCFrame> frame = QFIPCFrame::decode(payload);
    // A request's id read without decoding is the decoder's, wherever both find a request.
    const std::optional<qint64> id = QFIPCFrame::requestId(payload);
    // Read from its ends alone, as a frame read past without room: that id or none.
    const qsizetype headEnd = std::min<qsizetype>(payload.size(), 64);
    const QFIPCFrame::PayloadEnds ends{static_cast<quint32>(payload.size()), payload.left(headEnd),
                                       payload.mid(std::max(headEnd, payload.size() - 256))};
    const std::optional<qint64> fromEnds = QFIPCFrame::requestId(ends);
    if (fromEnds && fromEnds != id) {
        __builtin_trap();
    }
    if (frame) {
        // Whatever decodes must encode again.
        (void)QFIPCFrame::encode(frame.value());
        if (id && frame.value().kind == QFIPCFrame::Kind::Request && frame.value().id != *id) {
            __builtin_trap();
        }
    }
    return 0;
}
