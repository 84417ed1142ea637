/** @brief Fuzzes the reader of the OpenVPN program's log lines. */
#include "helper/openvpn/routes/QFOpenVPNLogLine.h"

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString line =
        QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    if (const std::optional<int> level = QFOpenVPNLogLine::level(line)) {
        if (*level < 0 || *level > 15) {
            __builtin_trap();
        }
    }
    if (const auto addition = QFOpenVPNLogLine::routeAddition(line)) {
        // Whatever the text, a route read from it is one the kernel could be asked for.
        const QFKernelRoute& route = addition->route;
        const int size = route.family == AF_INET ? 4 : route.family == AF_INET6 ? 16 : -1;
        if (route.destination.size() != size ||
            (!route.gateway.isEmpty() && route.gateway.size() != size) || route.prefixLength < 0 ||
            route.prefixLength > size * 8) {
            __builtin_trap();
        }
    }
    (void)QFOpenVPNLogLine::foundInPlace(line);
    return 0;
}
