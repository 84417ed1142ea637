/** @brief A plain OpenSSL client a test drives by hand against the test server. */
#pragma once

#include "framework/core/QFFileDescriptor.h"
#include "tests/servers/ostrelle/OstrelleTlsConnection.h"

#include <openssl/ssl.h>

#include <QByteArray>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

/// One TCP connection made from inside a network namespace, then TLS without server name
/// indication. Reads wait at most the limit given. Main test thread.
class TlsTestClient {
public:
    enum class End { StillOpen, CloseNotify, ClosedWithoutCloseNotify };

    TlsTestClient();
    TlsTestClient(const TlsTestClient&) = delete;
    TlsTestClient& operator=(const TlsTestClient&) = delete;

    bool connect(const QString& networkNamespace, const QString& address, uint16_t port);
    /// Handshakes; with `caFile` the chain is verified (the result: `verifyResult`) but the
    /// handshake goes on either way, as the client judges the chain itself.
    bool handshake(const QString& caFile = {}, const QString& certificate = {},
                   const QString& key = {});
    long verifyResult() const;

    bool write(const QByteArray& data);
    /// Everything up to and including `terminator`.
    std::optional<QByteArray> readThrough(const QByteArray& terminator,
                                          std::chrono::milliseconds limit);
    std::optional<QByteArray> readExactly(int count, std::chrono::milliseconds limit);
    /// One tunnel frame's packet (its 2-byte length taken off).
    std::optional<QByteArray> readFrame(std::chrono::milliseconds limit);
    /// How the stream ended within `limit` (bytes arriving meanwhile are dropped).
    End waitForEnd(std::chrono::milliseconds limit);
    /// True when no byte arrived within `limit` and the stream is still open.
    bool staysSilent(std::chrono::milliseconds limit);
    /// Number of TLS reads that returned data so far (one record at most each).
    int recordsRead() const { return m_recordsRead; }
    int fd() const { return m_socket.get(); }
    /// For a test that hands the stream to a pump of its own (nothing may be buffered here).
    SSL* ssl() const { return m_ssl.get(); }
    qsizetype buffered() const { return m_buffer.size(); }

private:
    enum class Read { Data, Timeout, CloseNotify, Closed };
    Read readSome(std::chrono::steady_clock::time_point deadline);

    QFFileDescriptor m_socket;
    OstrelleSslContextPtr m_context;
    OstrelleSslPtr m_ssl;
    QByteArray m_buffer;
    int m_recordsRead = 0;
};
