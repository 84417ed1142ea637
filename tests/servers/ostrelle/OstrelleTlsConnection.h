/** @brief The server side of one TLS connection in its request-and-reply phase (blocking I/O). */
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <optional>
#include <string>

struct OstrelleSslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using OstrelleSslPtr = std::unique_ptr<SSL, OstrelleSslFree>;

struct OstrelleSslContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using OstrelleSslContextPtr = std::unique_ptr<SSL_CTX, OstrelleSslContextFree>;

/// Wraps one accepted socket (not owned: the caller closes it after this object is gone). Reads
/// keep whatever arrived after a terminator for the next read or for the tunnel pump. One thread.
class OstrelleTlsConnection {
public:
    OstrelleTlsConnection(SSL_CTX* context, int fd);

    bool accept(std::string& error);
    /// "protocol=… cipher=… sni=none|<name> client_cert=none|<subject>".
    std::string describe() const;

    /// Everything up to and including `terminator`, or nothing when the stream ended, failed,
    /// timed out (the socket's receive timeout) or `limit` bytes came without it.
    std::optional<std::string> readThrough(const std::string& terminator, size_t limit);
    std::optional<std::string> readExactly(size_t count);
    bool writeAll(const std::string& data);
    /// Sends close_notify (once); the socket stays open.
    void closeNotify();
    /// Reads and drops everything until the peer closes or the socket is shut down.
    void discardUntilClosed();
    /// Bytes read past the last terminator; the buffer is empty afterwards.
    std::string takeBuffered();

    SSL* ssl() const { return m_ssl.get(); }
    int fd() const { return m_fd; }

private:
    bool readMore();

    OstrelleSslPtr m_ssl;
    int m_fd;
    std::string m_buffer;
    bool m_closeNotified = false;
};
