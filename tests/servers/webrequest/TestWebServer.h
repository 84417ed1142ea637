/** @brief A web server for tests: canned replies by path, over TCP or TLS, in a network
 *  namespace. */
#pragma once

#include "framework/core/QFFileDescriptor.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

struct ssl_ctx_st;

/// What the server sends for one path: the bytes as they are (status line, head and body, or
/// anything malformed a test wants), all at once or dripped a few bytes at a time.
struct TestWebReply {
    QByteArray bytes;
    int dripMilliseconds = 0; ///< pause between pieces; 0 sends everything at once
    int dripPiece = 1;
};

/// Serves one connection at a time on its own thread until destroyed: reads the request head,
/// records it, sends the reply of its path ("404" when none) and closes. With a certificate and
/// key it speaks TLS. Made on the test's main thread.
class TestWebServer {
public:
    TestWebServer(const QString& namespaceName, const QString& address, int port,
                  QMap<QString, TestWebReply> replies, const QString& certificate = {},
                  const QString& key = {});
    ~TestWebServer();
    TestWebServer(const TestWebServer&) = delete;
    TestWebServer& operator=(const TestWebServer&) = delete;

    bool isReady() const { return m_ready; }
    /// The request heads received, in order.
    QStringList requests() const;
    /// A reply of status 200 carrying `body` with its Content-Length.
    static TestWebReply page(const QByteArray& body, const QByteArray& extraHeaders = {});
    /// A redirect of `status` to `location`.
    static TestWebReply redirect(const QString& location, int status = 302);

private:
    struct ContextFree {
        void operator()(ssl_ctx_st* context) const;
    };
    void serve();
    void answer(int connection);

    QMap<QString, TestWebReply> m_replies; ///< written before the thread starts
    std::unique_ptr<ssl_ctx_st, ContextFree> m_tls;
    QFFileDescriptor m_listener;
    QFFileDescriptor m_wake;
    std::atomic<bool> m_stopping = false;
    mutable std::mutex m_requestsLock; // guards m_requests
    QStringList m_requests;
    std::thread m_thread;
    bool m_ready = false;
};
