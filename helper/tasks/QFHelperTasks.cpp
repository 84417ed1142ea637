/*
 * Keeps a locked list that ties each running task to its client connection, private folder and
 * child task, and acts as delegate for those tasks. Commands by client look up the matching tasks
 * and call them; reports from a task look up its entry and go on to the client. The end of a task
 * runs the cleanup and removes its entry. One background thread refreshes the folders' dates while
 * the list is not empty. Calls into tasks and connections work on copies taken under the lock, so
 * a slow peer cannot block the list.
 */
#include "helper/tasks/QFHelperTasks.h"

#include "framework/core/QFLog.h"
#include "framework/ipc/QFTolvaneIPCConnection.h"
#include "helper/system/QFHelperReply.h"
#include "helper/tasks/QFInteractiveTask.h"

#include <QDir>
#include <QDirIterator>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

const QString kSubsystem = QStringLiteral("helper.tasks");

// Fresh dates for the folder and everything below it; links are touched, never followed.
void touchTree(const QString& folder) {
    // A null time pointer sets access and modification time to now. The result is ignored: an
    // entry may vanish while the tree is walked, and the rest should still be touched.
    const auto touch = [](const QString& path) {
        ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), nullptr, AT_SYMLINK_NOFOLLOW);
    };
    touch(folder);
    QDirIterator entries(folder,
                         QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                         QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        touch(entries.next());
    }
}

} // namespace

// shared_from_this in startTask needs an object owned by a shared_ptr, so instances are made here;
// make_shared needs a public constructor, and the private Tag steers callers to this function.
std::shared_ptr<QFHelperTasks> QFHelperTasks::create(std::chrono::milliseconds keeperInterval) {
    return std::make_shared<QFHelperTasks>(Tag{}, keeperInterval);
}

QFHelperTasks::QFHelperTasks(Tag, std::chrono::milliseconds keeperInterval)
    : m_keeperInterval(keeperInterval) {}

// The keeper thread uses a plain this pointer, so it must be joined before the members go. It is
// moved out under the lock and joined after, because it needs that lock to leave its wait.
QFHelperTasks::~QFHelperTasks() {
    std::thread keeper;
    {
        std::scoped_lock lock(m_tasksLock);
        m_exiting = true;
        m_keeperRunning = false;
        keeper = std::move(m_keeper);
    }
    m_changed.notify_all();
    if (keeper.joinable()) {
        keeper.join();
    }
}

// The entry is listed before the task starts, because a report from a task without an entry is
// dropped; a program that ends at once would otherwise miss its cleanup.
void QFHelperTasks::startTask(const std::shared_ptr<QFInteractiveTask>& task, Reference reference) {
    task->setDelegate(shared_from_this());
    std::thread endedKeeper;
    {
        std::scoped_lock lock(m_tasksLock);
        if (m_exiting) {
            // The helper is stopping: what starts now would outlive its stop.
            QFLog::notice(kSubsystem, QStringLiteral("stopping; task not started"));
            return;
        }
        m_tasks.push_back({task, std::move(reference)});
        endedKeeper = updateManagementThreadLocked();
    }
    if (endedKeeper.joinable()) {
        endedKeeper.join();
    }
    if (m_countObserver) {
        m_countObserver(count());
    }
    task->startTask();
}

std::vector<std::shared_ptr<QFInteractiveTask>>
QFHelperTasks::tasksOf(const std::shared_ptr<QFTolvaneIPCConnection>& client) const {
    std::vector<std::shared_ptr<QFInteractiveTask>> owned;
    std::scoped_lock lock(m_tasksLock);
    for (const Entry& entry : m_tasks) {
        // A null client matches nothing; without this test it would select every task that was
        // listed without a connection.
        if (client && entry.reference.ipcClient == client) {
            owned.push_back(entry.task);
        }
    }
    return owned;
}

std::optional<QFHelperTasks::Reference>
QFHelperTasks::referenceOf(const QFInteractiveTask& task) const {
    std::scoped_lock lock(m_tasksLock);
    for (const Entry& entry : m_tasks) {
        if (entry.task.get() == &task) {
            return entry.reference;
        }
    }
    return std::nullopt;
}

void QFHelperTasks::terminateTask(const std::shared_ptr<QFTolvaneIPCConnection>& client) {
    for (const auto& task : tasksOf(client)) {
        task->terminateTask();
    }
}

void QFHelperTasks::sendStringToTask(const QString& text,
                                     const std::shared_ptr<QFTolvaneIPCConnection>& client) {
    // tasksOf returns a copy, so a write that blocks on a full pipe does not hold the list's lock.
    for (const auto& task : tasksOf(client)) {
        task->writeString(text);
    }
}

int QFHelperTasks::count() const {
    std::scoped_lock lock(m_tasksLock);
    return static_cast<int>(m_tasks.size());
}

bool QFHelperTasks::waitUntilNoTasks(std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_tasksLock);
    return m_changed.wait_for(lock, limit, [this] { return m_tasks.empty(); });
}

void QFHelperTasks::setKeeperEndHook(std::function<void()> hook) {
    m_keeperEndHook = std::move(hook);
}

void QFHelperTasks::setCountObserver(std::function<void(int)> observer) {
    m_countObserver = std::move(observer);
}

void QFHelperTasks::setDeviceLostObserver(std::function<void(const QString&)> observer) {
    m_deviceLostObserver = std::move(observer);
}

void QFHelperTasks::interactiveTaskLostDevice(const QString& device,
                                              const std::shared_ptr<QFInteractiveTask>&) {
    if (m_deviceLostObserver) {
        m_deviceLostObserver(device);
    }
}

// The flag is set under the same lock as the copy, so a task is either in the copy or refused by
// startTask. Requests are only queued on each task, so the grace periods run side by side and
// limit covers them all. A task listed but not yet started fails its start step and still reports
// its end, which removes it.
bool QFHelperTasks::terminateAllAndWait(std::uint64_t timeout, std::chrono::milliseconds limit) {
    std::vector<std::shared_ptr<QFInteractiveTask>> all;
    {
        std::scoped_lock lock(m_tasksLock);
        m_exiting = true;
        for (const Entry& entry : m_tasks) {
            all.push_back(entry.task);
        }
    }
    for (const auto& task : all) {
        task->terminateTaskWithTimeout(timeout);
    }
    std::unique_lock lock(m_tasksLock);
    return m_changed.wait_for(lock, limit, [this] { return m_tasks.empty(); });
}

void QFHelperTasks::interactiveTaskOutput(const QString& output,
                                          const std::shared_ptr<QFInteractiveTask>& fromTask) {
    const auto reference = referenceOf(*fromTask);
    if (reference && reference->ipcClient) {
        reference->ipcClient->sendMessageAndDontWait(QStringLiteral("taskOutput"),
                                                     {{QFHelperReply::kOutput, output}});
    }
}

void QFHelperTasks::interactiveTaskWebResponse(const std::optional<QVariantMap>& response,
                                               const QString& withUid,
                                               const std::shared_ptr<QFInteractiveTask>& fromTask) {
    const auto reference = referenceOf(*fromTask);
    if (reference && reference->ipcClient) {
        sendWebResponse(response, withUid, reference->ipcClient);
    }
}

// The client must not be null; interactiveTaskWebResponse checks that first. Missing or null data
// is sent as an empty string.
void QFHelperTasks::sendWebResponse(const std::optional<QVariantMap>& response, const QString& uid,
                                    const std::shared_ptr<QFTolvaneIPCConnection>& client) {
    const QString uidKey = QStringLiteral("uid");
    QVariantMap content;
    if (response) {
        const QVariant data = response->value(QStringLiteral("data"));
        content = QFHelperReply::ok(
            {{uidKey, uid},
             {QStringLiteral("url"), response->value(QStringLiteral("url"))},
             {QStringLiteral("statusCode"), response->value(QStringLiteral("statusCode"))},
             {QStringLiteral("headers"), response->value(QStringLiteral("headers"))},
             {QStringLiteral("data"), data.isValid() && !data.isNull() ? data : QString()}});
    } else {
        content = QFHelperReply::status(QFHelperReply::kFail);
        content.insert(uidKey, uid);
    }
    client->sendMessageAndDontWait(QStringLiteral("webResponse"), content);
}

// The entry goes only after the client was told and the folder removed, so an empty list means
// that this cleanup has been done. A second report for the same task finds no entry and returns.
// The copied reference outlives the entry and is used for the disconnect, which comes last because
// the message needs the channel.
void QFHelperTasks::interactiveTaskTerminated(const std::shared_ptr<QFInteractiveTask>& task) {
    const std::optional<Reference> reference = referenceOf(*task);
    if (!reference) {
        return;
    }
    if (reference->ipcClient) {
        // Held until the client has taken note, or its channel has failed.
        (void)reference->ipcClient->sendMessage(QStringLiteral("taskTerminated"), {});
    }
    if (reference->childTask) {
        reference->childTask->terminateTask();
    }
    // The test for an empty path matters: QDir takes an empty path as the current directory, which
    // would then be removed.
    if (!reference->configurationDir.isEmpty() &&
        !QDir(reference->configurationDir).removeRecursively()) {
        QFLog::warning(kSubsystem,
                       QStringLiteral("could not remove ") + reference->configurationDir);
    }
    std::thread endedKeeper;
    {
        std::scoped_lock lock(m_tasksLock);
        std::erase_if(m_tasks, [&](const Entry& entry) { return entry.task == task; });
        endedKeeper = updateManagementThreadLocked();
    }
    m_changed.notify_all();
    if (endedKeeper.joinable()) {
        endedKeeper.join();
    }
    if (m_countObserver) {
        m_countObserver(count());
    }
    if (reference->ipcClient) {
        reference->ipcClient->disconnect();
    }
}

// Example: keeper 1 is told to end, and a new task arrives before it wakes. The running flag is
// true again, but the generation is now 2, so keeper 1 sees the mismatch and ends while keeper 2
// carries on.
std::thread QFHelperTasks::updateManagementThreadLocked() {
    if (m_tasks.empty() && m_keeperRunning) {
        m_keeperRunning = false; // the keeper sees this at once through m_changed and ends
        m_changed.notify_all();
        return {};
    }
    std::thread endedKeeper;
    if (!m_tasks.empty() && !m_keeperRunning && !m_exiting) {
        // Moved out first, since assigning to a std::thread that is still joinable ends the
        // program.
        endedKeeper = std::move(m_keeper); // told to end already; joined by the caller
        m_keeperRunning = true;
        const std::uint64_t generation = ++m_keeperGeneration;
        m_keeper = std::thread([this, generation] { directoryManagementThread(generation); });
    }
    return endedKeeper;
}

void QFHelperTasks::directoryManagementThread(std::uint64_t generation) {
    std::unique_lock lock(m_tasksLock);
    const auto told = [this, generation] {
        return !m_keeperRunning || m_keeperGeneration != generation;
    };
    while (!told()) {
        // True means told to end, false that a full interval passed, so the first refresh comes
        // one interval after the start. The condition is checked before waiting, so a notice sent
        // during the unlocked disk work is not lost.
        if (m_changed.wait_for(lock, m_keeperInterval, told)) {
            break;
        }
        QStringList folders;
        for (const Entry& entry : m_tasks) {
            if (!entry.reference.configurationDir.isEmpty()) {
                folders.append(entry.reference.configurationDir);
            }
        }
        // Walking the folders can be slow, so it uses the copied paths without the lock. A folder
        // removed meanwhile is harmless: its touch fails and the walk finds nothing.
        lock.unlock();
        for (const QString& folder : folders) {
            touchTree(folder);
        }
        lock.lock();
    }
    lock.unlock();
    if (m_keeperEndHook) {
        m_keeperEndHook();
    }
}
