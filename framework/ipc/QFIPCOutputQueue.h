/** @brief What a channel has sent that its peer has not taken yet, written as the socket takes it.
 */
#pragma once

#include "framework/ipc/QFDecodingBudget.h"

#include <QByteArray>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

/// Whole frames, in order: a frame is written at once when the socket takes it, and what the
/// socket does not take waits here until the channel's reader finds room and flushes it. A frame
/// may take a reservation of the shared budget along (a reply to a request that held it), given
/// back once the frame has been written or dropped. Once ended, nothing more is written and what
/// waits is dropped.
///
/// Thread contract: every member may be called from any thread. A sender waiting for room is
/// woken by a flush that makes some, or by the end.
class QFIPCOutputQueue {
public:
    using Clock = std::chrono::steady_clock;
    enum class Sent {
        Written, ///< the socket took the whole frame
        Queued,  ///< some of it waits: the reader must watch the socket for room
        Ended,   ///< nothing sent: the queue had ended
        Broken,  ///< the socket refused it: the stream is broken
    };

    /// `fd` is the channel's socket, which outlives the queue's use of it (not owned).
    QFIPCOutputQueue(int fd, int maxFrames, qint64 maxBytes)
        : m_fd(fd), m_maxFrames(maxFrames), m_maxBytes(maxBytes) {}

    /// Writes `bytes`, or as much as the socket takes and queues the rest, taking `held` along
    /// (made no larger than the frame) when it waits. `mayWait`: wait first while the queue is at
    /// its cap.
    Sent send(QByteArray bytes, bool mayWait, QFDecodingBudget::Reservation* held = nullptr);
    /// Writes what the socket takes now; false when the socket broke.
    bool flush();
    /// Nothing more is written; what waits is dropped and waiting senders return.
    void end();
    /// `end` when nothing waits; true when it ended so.
    bool endIfEmpty();
    /// When the peer's reading counts as stalled: `limit` after the last progress, while frames
    /// wait; nothing otherwise.
    std::optional<Clock::time_point> stallDeadline(std::chrono::milliseconds limit) const;

    bool atCap() const { return m_frames.load() >= m_maxFrames || m_bytes.load() >= m_maxBytes; }
    int frameCount() const { return m_frames.load(); }
    qint64 byteCount() const { return m_bytes.load(); }

private:
    struct Waiting {
        QByteArray bytes;
        QFDecodingBudget::Reservation held;
    };

    const int m_fd;
    const int m_maxFrames;
    const qint64 m_maxBytes;
    // Serialises whole frames on the socket; guards m_waiting, m_frontWritten, m_lastProgress,
    // m_senders, m_ended.
    mutable std::mutex m_lock;
    std::condition_variable m_drained;
    std::deque<Waiting> m_waiting;
    qsizetype m_frontWritten = 0;
    Clock::time_point m_lastProgress;
    int m_senders = 0; // senders waiting for room
    bool m_ended = false;
    // Mirrors of the queue's size, readable without the lock.
    std::atomic<int> m_frames{0};
    std::atomic<qint64> m_bytes{0};
};
