/** @brief Fuzzes the distinguished-name text parser and wildcard matching. */
#include "app/core/certificates/DistinguishedName.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text =
        QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const auto map = DistinguishedName::attributesFromString(text);
    if (map && text.trimmed().isEmpty()) {
        __builtin_trap(); // a blank text gives no map
    }
    if (const auto name = DistinguishedName::withString(text)) {
        // A name matches itself, with and without wildcards.
        if (!name->matches(*name, false) || !name->matches(*name, true)) {
            __builtin_trap();
        }
        (void)name->description();
    }
    return 0;
}
