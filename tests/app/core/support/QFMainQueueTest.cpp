// The main-queue hop once the application's loop has ended: a thread left running at the quit
// returns from its hops instead of waiting for good for a loop that will not run again.
#include "app/core/support/QFMainQueue.h"

#include <QCoreApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

class QFMainQueueTest : public ::testing::Test {
protected:
    void TearDown() override {
        QFMainQueue::setMainLoopEnded(false);
        // A hop still waiting (the fault looked for) is served here, so its thread can end.
        for (auto& hop : m_hops) {
            while (hop.wait_for(10ms) != std::future_status::ready) {
                QCoreApplication::processEvents();
            }
        }
    }
    /// Hops from a thread of its own; the future is ready when the hop has returned.
    std::future<void>& hopFromAThread(std::atomic<bool>& ran) {
        m_hops.push_back(std::async(std::launch::async,
                                    [&ran] { QFMainQueue::performSync([&ran] { ran = true; }); }));
        return m_hops.back();
    }

    std::vector<std::future<void>> m_hops;
};

TEST_F(QFMainQueueTest, HopsAfterTheLoopEndedReturnAndRunNothing) {
    // The program's loop, begun and ended as the application's is.
    std::atomic<bool> servedInTheLoop{false};
    QTimer::singleShot(0, [&] {
        std::atomic<bool> ran{false};
        hopFromAThread(ran);
        while (!ran) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
        }
        servedInTheLoop = true;
        QCoreApplication::quit();
    });
    QCoreApplication::exec();
    ASSERT_TRUE(servedInTheLoop);

    // A hop on its way as the loop ends: served by the end, or refused if it came too late.
    std::atomic<bool> aroundTheEnd{false};
    auto& endingHop = hopFromAThread(aroundTheEnd);
    std::this_thread::sleep_for(50ms);
    QFMainQueue::setMainLoopEnded(true);
    EXPECT_EQ(endingHop.wait_for(10s), std::future_status::ready)
        << "a hop made as the loop ended still waits";

    std::atomic<bool> afterTheEnd{false};
    auto& lateHop = hopFromAThread(afterTheEnd);
    EXPECT_EQ(lateHop.wait_for(10s), std::future_status::ready)
        << "a hop made after the loop ended waits for a loop that will not run";
    EXPECT_FALSE(afterTheEnd) << "a block ran on another thread than the main one";
}

} // namespace
