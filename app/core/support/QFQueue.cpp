/*
 * Hands objects from producers to one taker at a time, with both ends touching the deque only
 * under `m_lock`.
 */
#include "app/core/support/QFQueue.h"

std::shared_ptr<QFQueue> QFQueue::queue() {
    return std::make_shared<QFQueue>();
}

void QFQueue::enqueue(const QVariant& object) {
    {
        const std::scoped_lock lock(m_lock);
        m_queue.push_back(object);
    }
    m_itemArrived.notify_one();
}

QVariant QFQueue::dequeue() {
    // Kept through the wait, so at most one thread waits for an item and `notify_one` is enough.
    const std::scoped_lock take(m_takeLock);
    std::unique_lock lock(m_lock);
    m_itemArrived.wait(lock, [this] { return !m_queue.empty(); });
    QVariant object = std::move(m_queue.front());
    m_queue.pop_front();
    return object;
}

qsizetype QFQueue::count() const {
    const std::scoped_lock lock(m_lock);
    return static_cast<qsizetype>(m_queue.size());
}
