/** @brief Names of TLS protocol versions and cipher suites as the TLS socket reports them. */
#pragma once

#include <QString>

#include <openssl/ssl.h>

/// Stateless; any thread.
class QFTLSNames {
public:
    /// 0 "Unknown", 1 "SSLv2", 2 "SSLv3", 3 "SSLv3 Only", 4 "TLSv1", 5 "TLSv1 Only", 6 "All",
    /// 7 "TLSv1.1", 8 "TLSv1.2", 10 "TLSv1.3"; otherwise "Unknown protocol: <hex>".
    static QString sslProtocolToString(int protocol);
    /// The registry name of a 16-bit suite code in the supported set (the TLS 1.3 suites among
    /// them); otherwise "Unknown cipher: <hex>" (the TLS 1.2 ChaCha20 suites among them).
    static QString cipherToString(quint16 cipher);
    /// The protocol number above for an OpenSSL version constant (TLS 1.3 is 10).
    static int protocolNumber(int openSSLVersion);
};
