// The helper's hold on sleep, against a logind stand-in on a private system bus: an inhibitor
// exactly while tasks run, released before the sleep once they ended or the limit passed, and
// taken again after the wake.
#include "helper/service/QFHelperSleepDelay.h"

#include "helper/tasks/QFHelperTasks.h"
#include "helper/tasks/QFInteractiveTask.h"
#include "tests/support/Eventually.h"
#include "tests/support/system/bus/LogindStandIn.h"
#include "tests/support/system/bus/PrivateSystemBus.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

class QFHelperSleepDelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!PrivateSystemBus::available()) {
            GTEST_SKIP() << "needs dbus-daemon";
        }
        ASSERT_TRUE(m_bus.started());
        m_logind = std::make_unique<LogindStandIn>();
        ASSERT_TRUE(m_logind->started());
    }

    void TearDown() override {
        if (m_tasks) {
            m_tasks->terminateAllAndWait(1, 10s);
        }
    }

    std::shared_ptr<QFHelperSleepDelay> startDelay(std::chrono::milliseconds limit) {
        auto delay = QFHelperSleepDelay::create(m_tasks, limit);
        m_tasks->setCountObserver([weak = std::weak_ptr(delay)](int) {
            if (const auto held = weak.lock()) {
                held->tasksChanged();
            }
        });
        EXPECT_TRUE(delay->start());
        return delay;
    }

    std::shared_ptr<QFInteractiveTask> startTask() {
        auto task = QFInteractiveTask::create(QStringLiteral("/bin/sleep"), {QStringLiteral("60")});
        m_tasks->startTask(task, {});
        return task;
    }

    PrivateSystemBus m_bus;
    std::unique_ptr<LogindStandIn> m_logind;
    std::shared_ptr<QFHelperTasks> m_tasks = QFHelperTasks::create();
};

TEST_F(QFHelperSleepDelayTest, InhibitorIsHeldExactlyWhileTasksRun) {
    const auto delay = startDelay(20s);
    // No task: nothing holds up a sleep, and a sleep notice passes at once.
    m_logind->prepareForSleep(true);
    m_logind->prepareForSleep(false);
    EXPECT_FALSE(eventually([&] { return m_logind->inhibitorCount() > 0; }, 300ms));

    const auto task = startTask();
    ASSERT_TRUE(eventually([&] { return m_logind->inhibitorCount() == 1; }));
    const QStringList request = m_logind->request(0);
    EXPECT_EQ(request.value(0), QStringLiteral("sleep"));
    EXPECT_EQ(request.value(3), QStringLiteral("delay"));
    // The stand-in counts the request before the helper has its reply and the descriptor in it.
    EXPECT_TRUE(eventually([&] { return delay->holdsInhibitor(); }));

    task->terminateTaskWithTimeout(1);
    EXPECT_TRUE(eventually([&] { return m_logind->released(0); }, 10s));
    EXPECT_FALSE(delay->holdsInhibitor());
    EXPECT_EQ(m_logind->inhibitorCount(), 1);
}

TEST_F(QFHelperSleepDelayTest, SleepWaitsForTasksThatEndAndGoesOnAfterTheLimit) {
    const auto delay = startDelay(20s);
    const auto task = startTask();
    ASSERT_TRUE(eventually([&] { return m_logind->inhibitorCount() == 1; }));

    // The sleep is held while the task runs; it goes on as soon as the task has ended.
    m_logind->prepareForSleep(true);
    EXPECT_FALSE(eventually([&] { return m_logind->released(0); }, 500ms));
    const auto ending = std::chrono::steady_clock::now();
    task->terminateTaskWithTimeout(1);
    ASSERT_TRUE(eventually([&] { return m_logind->released(0); }, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - ending, 10s) << "well before the 20 s limit";
    m_logind->prepareForSleep(false);
    EXPECT_FALSE(eventually([&] { return m_logind->inhibitorCount() > 1; }, 300ms))
        << "no task after the wake: no new inhibitor";
}

TEST_F(QFHelperSleepDelayTest, TaskThatKeepsRunningHoldsTheSleepOnlyUntilTheLimit) {
    const auto delay = startDelay(300ms);
    const auto task = startTask();
    ASSERT_TRUE(eventually([&] { return m_logind->inhibitorCount() == 1; }));
    m_logind->prepareForSleep(true);
    EXPECT_TRUE(eventually([&] { return m_logind->released(0); }, 5s));
    EXPECT_EQ(m_tasks->count(), 1) << "the task itself is not ended";

    // After the wake the running task holds up the next sleep again.
    m_logind->prepareForSleep(false);
    EXPECT_TRUE(eventually([&] { return m_logind->inhibitorCount() == 2; }));
    EXPECT_FALSE(m_logind->released(1));
}

} // namespace
