#include "app/core/support/QFConnectionThreads.h"

#include "app/core/support/QFMainQueue.h"
#include "framework/core/QFLog.h"

#include <QCoreApplication>

#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>
#include <thread>

namespace {

const QString kSubsystem = QStringLiteral("app");

/// How long the main thread waits for a thread before it serves its events again: the longest a
/// thread's hop to it waits during `waitForAll`.
constexpr std::chrono::milliseconds kServePeriod{5};

struct Registry {
    std::mutex lock; // guards running, finished, waiters
    std::condition_variable changed;
    std::list<std::thread> running;  // threads whose body has not returned yet
    std::list<std::thread> finished; // returned, to be joined by the next start or wait
    int waiters = 0;                 // waitForAll calls under way

    Registry() = default;
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;
    ~Registry();
};

/// Joins threads whose body has returned: all that is left of them is the return itself. One
/// detached by a wait that gave up on it is skipped.
void join(std::list<std::thread>& finished) {
    for (std::thread& thread : finished) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

Registry::~Registry() {
    // At the process's end: a joinable thread left here would end it with std::terminate.
    join(finished);
    for (std::thread& thread : running) {
        if (thread.joinable()) {
            thread.detach();
        }
    }
}

Registry& registry() {
    static Registry instance;
    return instance;
}

void runGuarded(std::function<void()>& body) {
    try {
        body();
    } catch (const std::exception& error) {
        QFLog::error(
            kSubsystem,
            QStringLiteral("connection thread failed: %1").arg(QString::fromUtf8(error.what())));
    } catch (...) {
        QFLog::error(kSubsystem,
                     QStringLiteral("connection thread failed with an unknown exception"));
    }
}

} // namespace

bool QFConnectionThreads::start(std::function<void()> body) {
    Registry& threads = registry();
    std::list<std::thread> reaped;
    {
        const std::scoped_lock lock(threads.lock);
        if (threads.waiters > 0) {
            return false;
        }
        reaped.splice(reaped.end(), threads.finished);
        const auto entry = threads.running.emplace(threads.running.end());
        // The thread moves its own entry, which it can only do after this lock is released.
        *entry = std::thread([&threads, entry, body = std::move(body)]() mutable {
            runGuarded(body);
            body = nullptr; // what it captured goes while the thread still counts
            const std::scoped_lock done(threads.lock);
            threads.finished.splice(threads.finished.end(), threads.running, entry);
            threads.changed.notify_all();
        });
    }
    join(reaped);
    return true;
}

bool QFConnectionThreads::sleepFor(std::chrono::milliseconds duration,
                                   const std::function<bool()>& stop) {
    Registry& threads = registry();
    std::unique_lock lock(threads.lock);
    return !threads.changed.wait_for(lock, duration,
                                     [&] { return threads.waiters > 0 || (stop && stop()); });
}

void QFConnectionThreads::wake() {
    Registry& threads = registry();
    const std::scoped_lock lock(threads.lock);
    threads.changed.notify_all();
}

bool QFConnectionThreads::waitForAll(std::chrono::milliseconds limit) {
    Registry& threads = registry();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const bool serveEvents = QCoreApplication::instance() != nullptr && QFMainQueue::isMainThread();
    std::list<std::thread> reaped;
    int left = 0;
    {
        std::unique_lock lock(threads.lock);
        ++threads.waiters;
        threads.changed.notify_all();
        while (!threads.running.empty() && std::chrono::steady_clock::now() < deadline) {
            if (serveEvents) {
                lock.unlock();
                QCoreApplication::processEvents(QEventLoop::AllEvents);
                lock.lock();
            }
            threads.changed.wait_until(
                lock, std::min(deadline, std::chrono::steady_clock::now() + kServePeriod),
                [&] { return threads.running.empty(); });
        }
        left = static_cast<int>(threads.running.size());
        for (std::thread& thread : threads.running) {
            if (thread.joinable()) {
                thread.detach(); // it may outlive the process's static objects: never join it
            }
        }
        --threads.waiters;
        reaped.splice(reaped.end(), threads.finished);
    }
    join(reaped);
    if (left > 0) {
        QFLog::error(kSubsystem, QStringLiteral("%1 connection threads still run after %2 ms")
                                     .arg(left)
                                     .arg(limit.count()));
    }
    return left == 0;
}

int QFConnectionThreads::running() {
    Registry& threads = registry();
    const std::scoped_lock lock(threads.lock);
    return static_cast<int>(threads.running.size());
}
