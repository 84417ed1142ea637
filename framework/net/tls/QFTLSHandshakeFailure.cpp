#include "framework/net/tls/QFTLSHandshakeFailure.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace {

const QString kVersionAdvice = QStringLiteral(
    "this client needs TLS 1.2 or newer: ask the server's administrator to turn on TLS 1.2 or 1.3");

/// The alert a reason code of OpenSSL stands for when the peer sent it; -1 for other reasons.
int receivedAlert(int reason) {
    return reason > SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256
               ? reason - SSL_AD_REASON_OFFSET
               : -1;
}

QString versionName(int version) {
    switch (version) {
    case SSL3_VERSION:
        return QStringLiteral("SSL 3.0");
    case TLS1_VERSION:
        return QStringLiteral("TLS 1.0");
    case TLS1_1_VERSION:
        return QStringLiteral("TLS 1.1");
    default:
        return {};
    }
}

} // namespace

QString QFTLSHandshakeFailure::describe(unsigned long error, int serverVersion, bool serverSpoke) {
    const int reason = error != 0 && ERR_GET_LIB(error) == ERR_LIB_SSL ? ERR_GET_REASON(error) : 0;
    const int alert = receivedAlert(reason);
    // The server named a version it speaks in its hello, or refused every version offered.
    if (reason == SSL_R_UNSUPPORTED_PROTOCOL || reason == SSL_R_VERSION_TOO_LOW ||
        alert == SSL_AD_PROTOCOL_VERSION) {
        const QString named = versionName(serverVersion);
        return named.isEmpty()
                   ? QStringLiteral("the server speaks only TLS versions older than 1.2, and ") +
                         kVersionAdvice
                   : QStringLiteral("the server speaks %1 at most, and ").arg(named) +
                         kVersionAdvice;
    }
    // A refusal of the client's first message: nothing in it suits the server but its ciphers
    // (and the groups and signatures that go with them).
    if (reason == SSL_R_NO_CIPHERS_AVAILABLE || reason == SSL_R_WRONG_CIPHER_RETURNED ||
        (serverVersion == 0 &&
         (alert == SSL_AD_HANDSHAKE_FAILURE || alert == SSL_AD_INSUFFICIENT_SECURITY))) {
        return QStringLiteral(
            "the server and this client have no cipher in common (this client offers only ciphers "
            "of at least 112 bits of strength): ask the server's administrator to turn on a "
            "current cipher such as ECDHE-RSA-AES128-GCM-SHA256");
    }
    // The server hung up without a TLS alert: silently right after the client's hello (a server
    // or a firewall in front of it that refuses this client, or no TLS service at all), or later.
    if (reason == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        return serverSpoke
                   ? QStringLiteral("the server closed the connection in the middle of "
                                    "the handshake")
                   : QStringLiteral("the server closed the connection right after this client's "
                                    "hello, without an answer: it may refuse this client's TLS "
                                    "versions or ciphers, or the address and web port may not be "
                                    "those of the server's HTTPS service");
    }
    if (reason == SSL_R_WRONG_VERSION_NUMBER || reason == SSL_R_PACKET_LENGTH_TOO_LONG) {
        return QStringLiteral("the server did not answer in TLS: check that the address and the "
                              "web port are those of the server's HTTPS service");
    }
    if (alert >= 0) {
        return QStringLiteral("the server refused the handshake with the TLS alert \"%1\"")
            .arg(QString::fromLatin1(SSL_alert_desc_string_long(alert)));
    }
    const char* words = error != 0 ? ERR_reason_error_string(error) : nullptr;
    return words != nullptr ? QString::fromLatin1(words) : QStringLiteral("unknown error");
}
