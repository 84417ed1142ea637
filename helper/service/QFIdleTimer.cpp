/*
 * A single thread sleeps until the deadline that arm sets and cancel clears, then calls back.
 * Every change is made under the lock and followed by a notify, so the loop looks at the state
 * afresh after each wake-up, early ones included.
 */
#include "helper/service/QFIdleTimer.h"

QFIdleTimer::QFIdleTimer(Clock::duration duration, std::function<void()> expired)
    : m_duration(duration), m_expired(std::move(expired)), m_thread([this] { run(); }) {}

QFIdleTimer::~QFIdleTimer() {
    {
        std::scoped_lock lock(m_lock);
        m_stopping = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

void QFIdleTimer::arm() {
    {
        std::scoped_lock lock(m_lock);
        m_deadline = Clock::now() + m_duration;
    }
    m_changed.notify_all();
}

void QFIdleTimer::cancel() {
    {
        std::scoped_lock lock(m_lock);
        m_deadline.reset();
    }
    m_changed.notify_all();
}

bool QFIdleTimer::isArmed() const {
    std::scoped_lock lock(m_lock);
    return m_deadline.has_value();
}

void QFIdleTimer::run() {
    std::unique_lock lock(m_lock);
    while (!m_stopping) {
        if (!m_deadline) {
            m_changed.wait(lock);
            continue;
        }
        if (Clock::now() < *m_deadline) {
            m_changed.wait_until(lock, *m_deadline);
            continue;
        }
        // Cleared before the callback, which runs unlocked and may therefore call arm again; that
        // new deadline is kept.
        m_deadline.reset();
        lock.unlock();
        m_expired();
        lock.lock();
    }
}
