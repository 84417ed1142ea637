/** @brief Fuzzes the parser of stored crash reports and the text made from what it accepts. */
#include "framework/platform/crash/QFCrashReport.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const QFResult<QFCrashReport> report = QFCrashReport::reportWithData(bytes);
    if (report) {
        (void)report.value().textValue();
    }
    return 0;
}
