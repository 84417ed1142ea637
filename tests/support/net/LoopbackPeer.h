/** @brief A scripted TCP peer on 127.0.0.1 for socket tests: slow, partial and dropped replies. */
#pragma once

#include <QByteArray>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

/// Listens on a free loopback port and runs `script` on each accepted connection in turn, on a
/// thread of its own. The connection is closed when the script returns. Destruction stops
/// accepting and joins the thread (scripts must end by themselves: use the bounded helpers).
class LoopbackPeer {
public:
    using Script = std::function<void(int fd)>;

    explicit LoopbackPeer(Script script, int connections = 1);
    ~LoopbackPeer();
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    int port() const { return m_port; }
    /// Connections accepted so far.
    int accepted() const { return m_accepted; }

    // Helpers for scripts; all bounded.
    static bool sendAll(int fd, const QByteArray& bytes);
    /// Reads until `terminator` has arrived (returned with it), the peer closed, or `limit`
    /// passed.
    static QByteArray readUntil(int fd, const QByteArray& terminator,
                                std::chrono::milliseconds limit = std::chrono::seconds(10));
    /// Reads until the peer closes or `limit` passes; everything read.
    static QByteArray readToEnd(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10));
    /// A port nothing listens on right now (bound once, then released).
    static int unusedPort();

private:
    int m_listener = -1;
    int m_port = 0;
    std::atomic<int> m_accepted{0};
    std::thread m_thread;
};
