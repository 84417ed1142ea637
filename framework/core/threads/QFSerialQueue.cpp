#include "framework/core/threads/QFSerialQueue.h"

#include "framework/core/QFLog.h"
#include "framework/core/threads/QFSpinWait.h"
#include "framework/core/threads/QFThreadEnd.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

struct QFSerialQueue::State {
    std::mutex lock; // guards blocks, stopping, worker
    std::condition_variable wake;
    std::deque<std::function<void()>> blocks;
    std::atomic<size_t> queued{0};               // blocks.size(), readable without the lock
    std::chrono::microseconds watch{kSpinLimit}; // constant once made
    bool stopping = false;
    std::thread worker;
};

void QFSerialQueue::runWorker(const std::shared_ptr<State>& state, const QString& label) {
    std::unique_lock lock(state->lock);
    while (true) {
        if (state->blocks.empty() && !state->stopping) {
            // Requests and replies come in quick succession: watching for the next block a few
            // microseconds costs less than being woken for it.
            lock.unlock();
            spinWhile([&] { return state->queued.load(std::memory_order_acquire) == 0; },
                      state->watch);
            lock.lock();
        }
        state->wake.wait(lock, [&] { return state->stopping || !state->blocks.empty(); });
        if (state->stopping) {
            return;
        }
        std::function<void()> block = std::move(state->blocks.front());
        state->blocks.pop_front();
        state->queued.store(state->blocks.size(), std::memory_order_release);
        lock.unlock();
        try {
            block();
        } catch (const std::exception& error) {
            QFLog::error(label, QStringLiteral("block failed: ") + QString::fromUtf8(error.what()));
        } catch (...) {
            QFLog::error(label, QStringLiteral("block failed with an unknown exception"));
        }
        block = nullptr; // captured owners are released before the next wait, outside the lock
        lock.lock();
    }
}

QFSerialQueue::QFSerialQueue(QString label, std::chrono::microseconds watch)
    : m_label(std::move(label)), m_state(std::make_shared<State>()) {
    m_state->watch = watch;
}

QFSerialQueue::~QFSerialQueue() {
    stop();
}

void QFSerialQueue::stop() {
    std::thread worker;
    std::deque<std::function<void()>> dropped; // released outside the lock: they may own anything
    {
        std::scoped_lock lock(m_state->lock);
        m_state->stopping = true;
        dropped.swap(m_state->blocks);
        m_state->queued.store(1, std::memory_order_release); // ends a spinning worker's watch
        worker = std::move(m_state->worker);
    }
    m_state->wake.notify_all();
    joinOrDetach(
        worker); // a worker left running holds the shared state and returns after its block
}

void QFSerialQueue::async(std::function<void()> block) {
    {
        std::scoped_lock lock(m_state->lock);
        if (m_state->stopping) {
            return;
        }
        m_state->blocks.push_back(std::move(block));
        m_state->queued.store(m_state->blocks.size(), std::memory_order_release);
        if (!m_state->worker.joinable()) {
            m_state->worker = std::thread(runWorker, m_state, m_label);
        }
    }
    m_state->wake.notify_one();
}

bool QFSerialQueue::isCurrent() const {
    std::scoped_lock lock(m_state->lock);
    return m_state->worker.get_id() == std::this_thread::get_id();
}
