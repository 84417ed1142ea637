/** @brief Holds up the system's sleep while OpenVPN tasks run, for at most 20 s. */
#pragma once

#include "framework/core/QFFileDescriptor.h"
#include "framework/core/threads/QFSerialQueue.h"

#include <atomic>
#include <chrono>
#include <memory>

class QFHelperTasks;
class QFLogindSleep;

/// While tasks run the helper holds a logind "delay" inhibitor of sleep; without tasks it holds
/// none, so it never delays a sleep for nothing. Before the system sleeps it lets the running
/// tasks end (their clients take them down) for at most `limit`, then releases the inhibitor and
/// the sleep goes on; after the wake it takes a new one while tasks still run.
///
/// Thread contract: `start` and the destructor on the owner's thread; `tasksChanged` from any
/// thread; every inhibitor change runs on the object's serial queue, one at a time, so a count
/// change and a sleep notice never race.
class QFHelperSleepDelay : public std::enable_shared_from_this<QFHelperSleepDelay> {
    struct Tag {};

public:
    static constexpr std::chrono::milliseconds kSleepLimit{20'000};

    static std::shared_ptr<QFHelperSleepDelay>
    create(std::shared_ptr<QFHelperTasks> tasks, std::chrono::milliseconds limit = kSleepLimit);
    QFHelperSleepDelay(Tag, std::shared_ptr<QFHelperTasks> tasks, std::chrono::milliseconds limit);
    ~QFHelperSleepDelay();

    /// Watches logind's sleep notices and follows the task list from now on; false (logged)
    /// when logind cannot be reached: the helper then runs without delaying sleep.
    bool start();
    /// The task list changed: take or release the inhibitor to match.
    void tasksChanged();
    bool holdsInhibitor() const { return m_holding.load(); }

private:
    void followTasks();
    void prepareForSleep(bool sleeping);
    void release();

    const std::shared_ptr<QFHelperTasks> m_tasks;
    const std::chrono::milliseconds m_limit;
    std::unique_ptr<QFLogindSleep> m_logind;
    QFSerialQueue m_queue{QStringLiteral("com.quillfen.Tolvane.sleepDelay")};
    /// Queue only: the inhibitor and whether a sleep is under way (no new one is taken then).
    QFFileDescriptor m_inhibitor;
    bool m_sleeping = false;
    std::atomic<bool> m_holding{false}; ///< mirrors m_inhibitor for readers on other threads
};
