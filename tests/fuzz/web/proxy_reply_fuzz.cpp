/** @brief Fuzzes the HTTP proxy's reply-header and authentication-challenge parsers. */
#include "framework/net/sockets/QFHTTPProxySocket.h"

#include <cstddef>
#include <cstdint>

// The challenge parser runs twice: on the header found in a parsed reply, and on the raw text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text =
        QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    if (auto reply = QFHTTPProxySocket::parseHTTPReply(text)) {
        (void)QFHTTPProxySocket::parseAuthenticateHeader(
            reply->value(QStringLiteral("proxy-authenticate")).toString());
    }
    (void)QFHTTPProxySocket::parseAuthenticateHeader(text);
    // The direct call above reaches the challenge parser even when the text does not parse as a
    // reply.
    return 0;
}
