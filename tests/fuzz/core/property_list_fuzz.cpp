/** @brief Fuzzes the property-list reader (binary and XML) and checks that decoded values
 * re-encode. */
#include "framework/core/propertylists/QFPropertyList.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    QFResult<QVariant> value = QFPropertyList::parse(bytes);
    if (!value) {
        return 0;
    }
    QFResult<QByteArray> binary =
        QFPropertyList::serialize(value.value(), QFPropertyList::Format::Binary);
    if (!binary) {
        return 0; // e.g. a date outside the writable range
    }
    QFResult<QVariant> again = QFPropertyList::parse(binary.value());
    if (!again) {
        std::abort(); // what we wrote we must be able to read
    }
    return 0;
}
