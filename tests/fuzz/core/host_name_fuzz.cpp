/** @brief Fuzzes IDNA encoding and decoding and Punycode of host names from outside input. */
#include "framework/core/addresses/QFHost.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte picks how the rest becomes text: UTF-8, or raw UTF-16 (lone surrogates too).
    const char* rest = reinterpret_cast<const char*>(data + 1);
    const auto restSize = static_cast<qsizetype>(size - 1);
    const QString text =
        (data[0] & 1) != 0
            ? QString::fromUtf16(reinterpret_cast<const char16_t*>(rest), restSize / 2)
            : QString::fromUtf8(rest, restSize);

    const QString ace = QFHost::IDNAEncodedString(text);
    if (!ace.isNull()) {
        // ASCII labels, separators and "xn--" labels: the form is ASCII throughout.
        for (QChar c : ace) {
            if (c.unicode() > 0x7f) {
                std::abort();
            }
        }
        (void)QFHost::IDNADecodedString(ace);
    }
    (void)QFHost::IDNADecodedString(text);

    const QString encoded = QFHost::punycodeEncodedString(text);
    if (!encoded.isNull() && text.isValidUtf16()) {
        if (QFHost::punycodeDecodedString(encoded) != text) {
            std::abort();
        }
    }
    (void)QFHost::punycodeDecodedString(text);
    return 0;
}
