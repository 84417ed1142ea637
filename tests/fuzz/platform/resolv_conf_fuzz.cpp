/** @brief Fuzzes the reading of a host's resolv.conf: when the tunnels' file is built on it, and
 *  as the source of the global DNS key. */
#include "framework/platform/resolver/QFResolvConfBackend.h"
#include "framework/platform/store/QFGlobalDNSKey.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray host(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const QList<QFResolverLink> links{
        {QStringLiteral("utun7"),
         {QStringLiteral("10.8.0.1")},
         {QStringLiteral("corp.example")},
         {QStringLiteral("corp.example")},
         true},
        {QStringLiteral("utun8"), {QStringLiteral("fd00::1")}, {}, {}, false}};
    const QByteArray composed = QFResolvConfBackend::compose(host, links);
    // The tunnel's own server always leads, and the result is a fixed point of its own reading.
    if (!composed.contains("nameserver 10.8.0.1\n") ||
        QFResolvConfBackend::compose(composed, links) != composed) {
        std::abort();
    }
    (void)QFResolvConfBackend::compose(host, {});
    // A file that names only systemd-resolved's stub names no server of its own.
    if (QFGlobalDNSKey::namesOnlyTheStub(host) && !QFGlobalDNSKey::fromResolvConf(host)
                                                       .value(QStringLiteral("ServerAddresses"))
                                                       .toStringList()
                                                       .isEmpty()) {
        std::abort();
    }
    return 0;
}
