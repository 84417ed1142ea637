/** @brief Fuzzes the nesting checks that run before the property-list library sees a document. */
#include "framework/core/propertylists/QFPropertyListDepth.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    (void)QFPropertyListDepth::binaryWithin(bytes, 64);
    (void)QFPropertyListDepth::xmlWithin(bytes, 64);
    return 0;
}
