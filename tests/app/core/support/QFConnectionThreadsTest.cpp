// The connections' threads: counted until they and what they hold are gone, waited for while the
// main thread serves their hops, their sleeps cut short by the wait, and none started during it.
#include "app/core/support/QFConnectionThreads.h"
#include "app/core/support/QFMainQueue.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace {

using namespace std::chrono_literals;

/// Holds the threads that pass it until the test opens it.
class ThreadGate {
public:
    void open() {
        {
            const std::scoped_lock lock(m_lock);
            m_open = true;
        }
        m_opened.notify_all();
    }
    void pass() {
        std::unique_lock lock(m_lock);
        m_opened.wait(lock, [&] { return m_open; });
    }

private:
    std::mutex m_lock; // guards m_open
    std::condition_variable m_opened;
    bool m_open = false;
};

TEST(QFConnectionThreadsTest, TheWaitServesTheHopsAndEndsWhenWhatTheThreadHeldIsGone) {
    auto held = std::make_shared<int>(7);
    const std::weak_ptr<int> watched = held;
    ThreadGate gate;
    std::atomic<bool> hopped{false};
    ASSERT_TRUE(QFConnectionThreads::start([held = std::move(held), &gate, &hopped] {
        gate.pass();
        QFMainQueue::performSync([&] { hopped = true; });
    }));
    EXPECT_EQ(QFConnectionThreads::running(), 1);
    gate.open();

    EXPECT_TRUE(QFConnectionThreads::waitForAll(60s));
    EXPECT_TRUE(hopped) << "the hop to the waiting main thread was not served";
    EXPECT_TRUE(watched.expired()) << "what the thread held outlived the wait";
    EXPECT_EQ(QFConnectionThreads::running(), 0);
}

TEST(QFConnectionThreadsTest, TheWaitCutsSleepsShortAndStartsNothingWhileItRuns) {
    std::atomic<int> sleptWhole{-1};
    std::atomic<int> startedDuringTheWait{-1};
    ASSERT_TRUE(QFConnectionThreads::start([&] {
        sleptWhole = QFConnectionThreads::sleepFor(1h) ? 1 : 0;
        startedDuringTheWait = QFConnectionThreads::start([] {}) ? 1 : 0;
    }));

    EXPECT_TRUE(QFConnectionThreads::waitForAll(60s));
    EXPECT_EQ(sleptWhole, 0);
    EXPECT_EQ(startedDuringTheWait, 0);

    // Once the wait is over, threads start and sleep as before.
    ASSERT_TRUE(
        QFConnectionThreads::start([&] { sleptWhole = QFConnectionThreads::sleepFor(1ms); }));
    EXPECT_TRUE(eventually([] { return QFConnectionThreads::running() == 0; }, 60s));
    EXPECT_EQ(sleptWhole, 1);
}

TEST(QFConnectionThreadsTest, ASleepEndsOnceItsStopHoldsAndItIsWoken) {
    std::atomic<bool> stop{false};
    std::atomic<int> sleptWhole{-1};
    ASSERT_TRUE(QFConnectionThreads::start([&] {
        sleptWhole = QFConnectionThreads::sleepFor(1h, [&] { return stop.load(); }) ? 1 : 0;
    }));
    stop = true;
    QFConnectionThreads::wake();
    // Not through `waitForAll`, which would cut the sleep short by itself.
    EXPECT_TRUE(eventually([] { return QFConnectionThreads::running() == 0; }, 60s));
    EXPECT_EQ(sleptWhole, 0);
}

TEST(QFConnectionThreadsTest, AThreadStillRunningAtTheLimitIsReportedAndStillCounted) {
    ThreadGate gate;
    ASSERT_TRUE(QFConnectionThreads::start([&] { gate.pass(); }));
    EXPECT_FALSE(QFConnectionThreads::waitForAll(50ms));
    EXPECT_EQ(QFConnectionThreads::running(), 1);
    gate.open();
    EXPECT_TRUE(QFConnectionThreads::waitForAll(60s));
    EXPECT_EQ(QFConnectionThreads::running(), 0);
}

} // namespace
