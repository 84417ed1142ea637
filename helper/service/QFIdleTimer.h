/** @brief The helper's idle countdown: calls back once when armed and not cancelled in time. */
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

/// One countdown at a time: arming restarts it from zero, cancelling stops it. The callback runs
/// on the timer's own thread, outside its lock. Thread-safe; the destructor must not run on the
/// timer's thread (the callback must not destroy the timer).
class QFIdleTimer {
public:
    using Clock = std::chrono::steady_clock;

    QFIdleTimer(Clock::duration duration, std::function<void()> expired);
    ~QFIdleTimer();
    QFIdleTimer(const QFIdleTimer&) = delete;
    QFIdleTimer& operator=(const QFIdleTimer&) = delete;

    void arm();
    void cancel();
    bool isArmed() const;

private:
    void run();

    const Clock::duration m_duration;
    const std::function<void()> m_expired;
    mutable std::mutex m_lock; // guards m_deadline, m_stopping
    std::condition_variable m_changed;
    std::optional<Clock::time_point> m_deadline;
    bool m_stopping = false;
    std::thread m_thread;
};
