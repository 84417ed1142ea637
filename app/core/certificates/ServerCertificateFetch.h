/** @brief Fetches a server's certificate with a TLS handshake on a worker thread. */
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>

/// Connects to `host`:`port`, runs a TLS handshake that keeps the certificate the server offers
/// and then rejects the server (nothing beyond the handshake is exchanged, and no client identity
/// is offered), all on a thread of its own: the caller's thread never waits for the network. The
/// answer, the server's own certificate in DER or empty when none arrived within the limits,
/// reaches `done` on the main thread, and only while `context` lives.
///
/// Thread contract: `start` from the main thread.
class ServerCertificateFetch {
public:
    ServerCertificateFetch() = delete;

    struct Limits {
        std::chrono::seconds connect{5};
        std::chrono::seconds handshake{10};
    };

    static void start(const QString& host, int port, const Limits& limits, QObject* context,
                      std::function<void(const QByteArray& der)> done);
    /// The same, done on the calling thread (the worker's body).
    static QByteArray fetchBlocking(const QString& host, int port, const Limits& limits);
};
