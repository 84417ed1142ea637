/** @brief Fuzzes the parsers of /proc texts, parts of which the inspected process chooses. */
#include "framework/platform/process/QFProcfsText.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray text(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    (void)QFProcfsText::startTimeOfStat(text);
    (void)QFProcfsText::environmentNames(text);
    (void)QFProcfsText::tracerPid(text);
    (void)QFProcfsText::effectiveUserId(text);
    const auto mappings = QFProcfsText::executableMappings(text);
    if (mappings) {
        for (const auto& mapping : mappings.value()) {
            // Every range comes from a line of the input: both addresses, less their padding.
            const qsizetype dash = mapping.range.indexOf('-');
            if (dash < 0 || !text.contains(mapping.range.left(dash)) ||
                !text.contains(mapping.range.mid(dash + 1))) {
                std::abort();
            }
        }
    }
    return 0;
}
