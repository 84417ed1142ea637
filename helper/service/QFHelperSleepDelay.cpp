/*
 * Turns two kinds of event, a changed task count and a logind sleep notice, into taking or
 * dropping one inhibitor descriptor. Both are posted to the same serial queue, where followTasks
 * and prepareForSleep read and change the shared state without a lock. Call start once the object
 * is held by a shared_ptr, since the posted work needs weak or shared references to it.
 */
#include "helper/service/QFHelperSleepDelay.h"

#include "framework/core/QFLog.h"
#include "framework/platform/power/QFLogindSleep.h"
#include "helper/tasks/QFHelperTasks.h"

namespace {

const QString kSubsystem = QStringLiteral("sleep");

} // namespace

std::shared_ptr<QFHelperSleepDelay> QFHelperSleepDelay::create(std::shared_ptr<QFHelperTasks> tasks,
                                                               std::chrono::milliseconds limit) {
    return std::make_shared<QFHelperSleepDelay>(Tag{}, std::move(tasks), limit);
}

QFHelperSleepDelay::QFHelperSleepDelay(Tag, std::shared_ptr<QFHelperTasks> tasks,
                                       std::chrono::milliseconds limit)
    : m_tasks(std::move(tasks)), m_limit(limit) {}

QFHelperSleepDelay::~QFHelperSleepDelay() = default;

bool QFHelperSleepDelay::start() {
    auto logind = std::make_unique<QFLogindSleep>();
    // The watcher ends up owned by this object, so a strong reference in its callback would form a
    // cycle.
    const std::weak_ptr<QFHelperSleepDelay> weak = weak_from_this();
    const QFStatus started = logind->start([weak](bool sleeping) {
        if (const auto self = weak.lock()) {
            self->m_queue.async([self, sleeping] { self->prepareForSleep(sleeping); });
        }
    });
    if (started.failed()) {
        QFLog::warning(
            kSubsystem,
            QStringLiteral("sleep is not delayed for tasks: %1").arg(started.error().message));
        return false;
    }
    m_logind = std::move(logind);
    // Tasks that were already running get their inhibitor now, without waiting for the next count
    // change.
    tasksChanged();
    return true;
}

void QFHelperSleepDelay::tasksChanged() {
    m_queue.async([self = shared_from_this()] { self->followTasks(); });
}

void QFHelperSleepDelay::followTasks() {
    const bool running = m_tasks->count() > 0;
    if (running && !m_inhibitor.isValid() && !m_sleeping) {
        // On failure m_inhibitor stays invalid, so the next count change or wake tries again.
        QFResult<QFFileDescriptor> inhibitor = QFLogindSleep::takeDelayInhibitor(
            QStringLiteral("Ravelock Pathmoor helper"), QStringLiteral("Ending OpenVPN tasks"));
        if (!inhibitor) {
            QFLog::warning(kSubsystem, inhibitor.error().message);
            return;
        }
        m_inhibitor = std::move(inhibitor).value();
        m_holding = true;
    } else if (!running && m_inhibitor.isValid()) {
        release();
    }
}

void QFHelperSleepDelay::prepareForSleep(bool sleeping) {
    m_sleeping = sleeping;
    if (!sleeping) {
        followTasks(); // tasks that outlived the sleep hold it up again next time
        return;
    }
    if (!m_inhibitor.isValid()) {
        return; // nothing runs, nothing to wait for
    }
    // This wait blocks the queue: count changes posted meanwhile run after the release, and
    // m_sleeping then keeps them from taking a new inhibitor before the wake.
    if (!m_tasks->waitUntilNoTasks(m_limit)) {
        QFLog::notice(kSubsystem, QStringLiteral("tasks still running; letting the sleep go on"));
    }
    release();
}

void QFHelperSleepDelay::release() {
    m_inhibitor.reset();
    m_holding = false;
}
