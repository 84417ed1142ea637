/** @brief Fuzzes the reader of the vendor server's tunnel configuration document. */
#include "framework/vpn/QFOstrelleTunnelConfiguration.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text =
        QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const auto parsed = QFOstrelleTunnelConfiguration::parse(text);
    if (!parsed) {
        return 0;
    }
    // What is kept is valid, and the control lines always close with the DNS mode.
    if (!parsed->ipv4Address.isValid() || !parsed->mask.isValid() ||
        !parsed->serverInternalIPv4Address.isValid()) {
        std::abort();
    }
    for (const auto& [network, mask] : parsed->ipv4Routes) {
        if (!network.isValid() || !mask.isValid()) {
            std::abort();
        }
    }
    const QStringList lines = parsed->controlLines();
    if (lines.isEmpty() || !lines.last().startsWith(QStringLiteral("DNSMode, "))) {
        std::abort();
    }
    return 0;
}
