/** @brief A blocking first-in, first-out queue of events between a channel and a processing
 *  thread. */
#pragma once

#include <QVariant>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

/// Producers enqueue from any thread without blocking beyond the lock; a take waits while the
/// queue is empty. Takes are serialised: a second taker waits its turn behind the first (which
/// may itself be waiting for an item). There is no capacity limit and no way to interrupt a
/// waiting take other than enqueuing something.
///
/// Thread contract: any thread may enqueue; a take must never be made from a thread that an
/// enqueuer waits for.
class QFQueue {
public:
    static std::shared_ptr<QFQueue> queue();

    void enqueue(const QVariant& object);
    /// Removes and returns the oldest object, waiting while the queue is empty.
    QVariant dequeue();
    /// The number of items; a hint only, stale by the time it is read.
    qsizetype count() const;

private:
    std::mutex m_takeLock;     // serialises takes, held by a waiting taker
    mutable std::mutex m_lock; // guards m_queue
    std::condition_variable m_itemArrived;
    std::deque<QVariant> m_queue;
};
