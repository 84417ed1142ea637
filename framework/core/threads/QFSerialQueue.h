/** @brief A serial queue: submitted blocks run one at a time, in order, on one thread of its own.
 */
#pragma once

#include "framework/core/threads/QFSpinWait.h"

#include <QString>

#include <functional>
#include <memory>

/// `async` may be called from any thread, including from a block of this queue. The worker thread
/// starts with the first block. Destroying the queue lets the worker finish its current block and
/// drop the rest; the destructor may run on the queue's own thread (a block that held the last
/// reference to the queue's owner). A block that throws is logged and the queue goes on.
class QFSerialQueue {
public:
    /// `watch`: how long the idle worker watches for the next block before it sleeps.
    explicit QFSerialQueue(QString label, std::chrono::microseconds watch = kSpinLimit);
    ~QFSerialQueue();
    QFSerialQueue(const QFSerialQueue&) = delete;
    QFSerialQueue& operator=(const QFSerialQueue&) = delete;

    void async(std::function<void()> block);
    /// Ends the queue from another thread: the block running now finishes, the rest and any
    /// submitted later are dropped, and the worker has returned when this returns. From a block
    /// of this queue it only ends the queue, as the destructor does.
    void stop();
    const QString& label() const { return m_label; }
    /// True when called from a block of this queue.
    bool isCurrent() const;

private:
    struct State;
    static void runWorker(const std::shared_ptr<State>& state, const QString& label);

    QString m_label;
    std::shared_ptr<State> m_state; // shared with the worker, which may outlive this object
};
