/** @brief Fuzzes the readers of the vendor server's HTTP replies: login token, tunnel reply. */
#include "framework/vpn/QFOstrelleRequests.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text =
        QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    if (const auto token = QFOstrelleRequests::tokenFromLoginReply(text)) {
        // A token is never empty, never holds the ";" that ends it, and comes from the reply.
        if (token->isEmpty() ||
            !text.contains(QStringLiteral("authtok=") + *token + QLatin1Char(';'))) {
            std::abort();
        }
        (void)QFOstrelleRequests::tunnelRequest(10444, QStringLiteral("127.0.0.1"), *token);
    }
    (void)QFOstrelleRequests::tunnelReplyAccepted(text);
    (void)QFOstrelleRequests::configurationReplyHasMarkers(text);
    return 0;
}
