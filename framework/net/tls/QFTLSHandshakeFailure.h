/** @brief Why a TLS handshake failed, in words a person can act on. */
#pragma once

#include <QString>

/// Stateless; any thread.
///
/// Where this client and the server could not agree (a protocol version, a cipher), the words
/// say what to ask of the server's administrator; a refusal by the server names its alert.
/// OpenSSL's own error lines (codes, library and function names) are for the system log, not for
/// these.
class QFTLSHandshakeFailure {
public:
    /// `error`: OpenSSL's first queued error of the failure (0: none queued); `serverVersion`:
    /// the protocol version the server's hello chose (an OpenSSL version constant), 0 when no
    /// hello came; `serverSpoke`: whether any byte came from the server. A text in lower case, to
    /// follow "SSL handshake failed: ".
    static QString describe(unsigned long error, int serverVersion, bool serverSpoke);
};
