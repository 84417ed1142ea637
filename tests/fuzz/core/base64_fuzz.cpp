/** @brief Fuzzes base64 decoding (both alphabets) and percent-encoding with arbitrary text. */
#include "framework/core/codecs/QFBase64.h"
#include "framework/core/codecs/QFURLEncoding.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const QString text = QString::fromUtf8(bytes);

    // Whatever decodes must survive encoding and decoding again unchanged.
    const QByteArray standard = QFBase64::dataFromBase64String(text);
    if (QFBase64::dataFromBase64String(QFBase64::base64EncodedString(standard)) != standard) {
        std::abort();
    }
    const QByteArray urlSafe = QFBase64::dataFromBase64URLSafeString(text);
    if (QFBase64::dataFromBase64URLSafeString(QFBase64::base64URLSafeEncodedString(urlSafe)) !=
        urlSafe) {
        std::abort();
    }
    // Raw bytes round-trip through both encoders, with and without line breaks.
    if (QFBase64::dataFromBase64String(
            QFBase64::base64EncodedStringWithSeparateLines(bytes, true)) != bytes ||
        QFBase64::dataFromBase64URLSafeString(QFBase64::base64URLSafeEncodedString(bytes)) !=
            bytes) {
        std::abort();
    }
    const QString percent = QFURLEncoding::URLEncodedString(text);
    if (QByteArray::fromPercentEncoding(percent.toLatin1()) != text.toUtf8()) {
        std::abort();
    }
    return 0;
}
