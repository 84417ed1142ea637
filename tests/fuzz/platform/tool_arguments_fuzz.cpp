/** @brief Fuzzes the readers of ifconfig and route argument lists and of store file names. */
#include "framework/platform/process/QFToolArguments.h"
#include "framework/platform/store/QFDynamicStore.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text =
        QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const QStringList words = text.split(QLatin1Char(' '));
    (void)QFToolArguments::ifconfig(words);
    auto route = QFToolArguments::route(words);
    if (route) {
        // A route that reads must be coherent: sizes agree with its family.
        const int size = route.value().route.family == 2 ? 4 : 16;
        if (route.value().route.destination.size() != size ||
            route.value().route.prefixLength > size * 8 ||
            (!route.value().route.gateway.isEmpty() &&
             route.value().route.gateway.size() != size)) {
            __builtin_trap();
        }
    }
    if (auto key = QFDynamicStore::keyForFileName(text)) {
        if (QFDynamicStore::fileNameForKey(*key) != text) {
            __builtin_trap();
        }
    }
    return 0;
}
