/** @brief Fuzzes the bounds checks that run before the property-list library sees a document. */
#include "framework/core/propertylists/QFPropertyListBounds.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    (void)QFPropertyListBounds::binaryCost(bytes, QFPropertyListBounds::forSize(bytes.size(), 64));
    (void)QFPropertyListBounds::xmlCost(bytes, QFPropertyListBounds::forSize(bytes.size(), 64));
    return 0;
}
