/** @brief Fuzzes the reading of the bus addresses a user hands a set-group-ID start. */
#include "app/core/desktop/UserBusAddress.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString address =
        QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const std::optional<QByteArray> path = UserBusAddress::socketPath(address);
    if (path) {
        // A path it accepts is absolute, whole, and made into an address that reads back as it.
        const std::optional<QByteArray> again =
            UserBusAddress::socketPath(UserBusAddress::addressOf(*path));
        if (!path->startsWith('/') || path->contains('\0') || !again || *again != *path) {
            std::abort();
        }
    }
    return 0;
}
