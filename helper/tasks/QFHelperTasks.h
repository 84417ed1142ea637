/** @brief The helper's running child-process tasks: tied to the client that started them, their
 *  output and end reported to it, their folders kept fresh and removed. */
#pragma once

#include "helper/tasks/QFInteractiveTaskDelegate.h"

#include <QString>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class QFTolvaneIPCConnection;

/// Thread contract: commands arrive on channel threads, reports on each task's thread. The list
/// has its own lock, never held while calling into a task or a channel. One folder-keeper thread
/// runs exactly while tasks run and the helper is not stopping.
class QFHelperTasks : public QFInteractiveTaskDelegate,
                      public std::enable_shared_from_this<QFHelperTasks> {
    struct Tag {};

public:
    /// What ties a task to its client.
    struct Reference {
        std::shared_ptr<QFTolvaneIPCConnection> ipcClient; ///< may be null
        QString configurationDir;                          ///< private folder removed at the end
        std::shared_ptr<QFInteractiveTask> childTask;      ///< ended with this task
    };

    /// `keeperInterval`: how often the folders of running tasks get fresh dates, so that no
    /// cleaner of temporary files takes them.
    static std::shared_ptr<QFHelperTasks>
    create(std::chrono::milliseconds keeperInterval = std::chrono::hours(1));
    QFHelperTasks(Tag, std::chrono::milliseconds keeperInterval);
    ~QFHelperTasks() override;

    /// Lists the task under `reference`, makes this object its delegate and starts it; once the
    /// stop has begun (`terminateAllAndWait`) the task is neither listed nor started.
    void startTask(const std::shared_ptr<QFInteractiveTask>& task, Reference reference);
    /// Ends every task the client started.
    void terminateTask(const std::shared_ptr<QFTolvaneIPCConnection>& client);
    /// Writes `text` to every task the client started.
    void sendStringToTask(const QString& text,
                          const std::shared_ptr<QFTolvaneIPCConnection>& client);
    int count() const;
    /// True as soon as no task runs; false when `limit` passed first.
    bool waitUntilNoTasks(std::chrono::milliseconds limit) const;
    /// Called with the new count after every task that was added or has ended, outside the
    /// list's lock, on the thread that changed the list. Set before the first task starts.
    void setCountObserver(std::function<void(int)> observer);
    /// Called with the name of a task's tunnel device taken from its program, on the thread
    /// that noticed, before the task ends. Set before the first task starts.
    void setDeviceLostObserver(std::function<void(const QString&)> observer);
    /// For tests: runs on a folder keeper that was told to end, after it let go of the list's
    /// lock and before it ends, so a test can hold it there. Set before the first task starts.
    void setKeeperEndHook(std::function<void()> hook);
    /// The running tasks the client started.
    std::vector<std::shared_ptr<QFInteractiveTask>>
    tasksOf(const std::shared_ptr<QFTolvaneIPCConnection>& client) const;
    /// For the stop: no new task or folder keeper, every task asked to end with `timeout` seconds
    /// of grace, then a wait of at most `limit` for the list to empty; true when it did.
    bool terminateAllAndWait(std::uint64_t timeout, std::chrono::milliseconds limit);

    void interactiveTaskOutput(const QString& output,
                               const std::shared_ptr<QFInteractiveTask>& fromTask) override;
    void interactiveTaskTerminated(const std::shared_ptr<QFInteractiveTask>& task) override;
    void interactiveTaskWebResponse(const std::optional<QVariantMap>& response,
                                    const QString& withUid,
                                    const std::shared_ptr<QFInteractiveTask>& fromTask) override;
    void interactiveTaskLostDevice(const QString& device,
                                   const std::shared_ptr<QFInteractiveTask>& fromTask) override;
    /// Sends the "webResponse" event for `uid` to the client: {"status": "OK", "uid", "url",
    /// "statusCode", "headers", "data"} for a response, {"status": "FAIL", "uid"} without one.
    static void sendWebResponse(const std::optional<QVariantMap>& response, const QString& uid,
                                const std::shared_ptr<QFTolvaneIPCConnection>& client);

private:
    struct Entry {
        std::shared_ptr<QFInteractiveTask> task;
        Reference reference;
    };

    std::optional<Reference> referenceOf(const QFInteractiveTask& task) const;
    /// Starts or ends the folder keeper to match the list. Call with m_tasksLock held. Returns
    /// an earlier keeper that was told to end, for the caller to join after releasing the lock:
    /// that keeper needs the lock to leave its wait, so joining it under the lock would deadlock.
    [[nodiscard]] std::thread updateManagementThreadLocked();
    void directoryManagementThread(std::uint64_t generation);

    const std::chrono::milliseconds m_keeperInterval;

    // Guards m_tasks, m_exiting, m_keeperRunning, m_keeperGeneration, m_keeper; m_changed signals
    // list changes and the keeper's end.
    mutable std::mutex m_tasksLock;
    mutable std::condition_variable m_changed;
    std::vector<Entry> m_tasks;
    bool m_exiting = false;
    bool m_keeperRunning = false;
    /// Which keeper may run: one told to end stops even when a newer one already runs.
    std::uint64_t m_keeperGeneration = 0;
    std::thread m_keeper;
    std::function<void(int)> m_countObserver; // set before the first task, read without a lock
    std::function<void(const QString&)> m_deviceLostObserver; // the same
    std::function<void()> m_keeperEndHook;                    // the same
};
