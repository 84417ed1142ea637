// The connection update feed's reply parser on arbitrary bytes.
#include "app/core/updates/ConnectionUpdateFeed.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const auto feed = ConnectionUpdateFeed::feedWithData(bytes);
    if (feed && feed->packageAddress.isEmpty()) {
        __builtin_trap(); // a found address is never empty
    }
    return 0;
}
