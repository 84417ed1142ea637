/** @brief The process's one user-space TCP/IP stack (lwIP): its start and its core lock. */
#pragma once

/// Debian's lwIP runs one TCP/IP thread per process and checks, on every raw call, that the
/// caller holds the core lock (an unlocked call aborts on that assertion). It has no
/// network-interface API, so callers outside the TCP/IP thread take `CoreLock` around every raw
/// call (interfaces, packet buffers handed to the stack's own functions).
///
/// Thread contract: any thread. `start` runs the TCP/IP thread once per process; later calls wait
/// for it and return.
class QFLwIPStack {
public:
    QFLwIPStack() = delete;

    /// Starts the TCP/IP thread and waits until it is ready.
    static void start();

    /// Holds the stack's core lock for its lifetime.
    class CoreLock {
    public:
        CoreLock();
        ~CoreLock();
        CoreLock(const CoreLock&) = delete;
        CoreLock& operator=(const CoreLock&) = delete;
    };
};
