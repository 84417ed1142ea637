/*
 * Tests that a serial queue runs its blocks in order without overlap, survives a block that
 * throws, and can be destroyed from inside one of its own blocks. The blocks run asynchronously,
 * so they report through atomics or a vector under a mutex, and the tests poll for the outcome
 * with a time limit.
 */
#include "framework/core/threads/QFSerialQueue.h"

#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace {

TEST(QFSerialQueueTest, RunsBlocksOneAtATimeInOrder) {
    QFSerialQueue queue(QStringLiteral("test"));
    std::mutex lock;
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    for (int i = 0; i < 200; ++i) {
        queue.async([&, i] {
            // fetch_add returns the count before this block entered, so anything but 0 means
            // another block was still between the two counter updates.
            if (running.fetch_add(1) != 0) {
                overlapped = true;
            }
            {
                std::scoped_lock guard(lock);
                order.push_back(i);
            }
            running.fetch_sub(1);
        });
    }
    ASSERT_TRUE(eventually([&] {
        std::scoped_lock guard(lock);
        return order.size() == 200;
    }));
    EXPECT_FALSE(overlapped);
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(order[static_cast<size_t>(i)], i);
    }
}

TEST(QFSerialQueueTest, AThrowingBlockDoesNotStopTheQueue) {
    QFSerialQueue queue(QStringLiteral("test"));
    std::atomic<bool> ranAfter{false};
    queue.async([] { throw std::runtime_error("boom"); });
    queue.async([&] { ranAfter = true; });
    EXPECT_TRUE(eventually([&] { return ranAfter.load(); }));
}

TEST(QFSerialQueueTest, MayBeDestroyedByItsOwnBlock) {
    // The owner of a queue can be released by the queue's last block, as a channel is.
    auto queue = std::make_shared<std::unique_ptr<QFSerialQueue>>(
        std::make_unique<QFSerialQueue>(QStringLiteral("test")));
    std::atomic<bool> destroyed{false};
    QFSerialQueue* raw = queue->get();
    // The block's own copy of the shared pointer keeps the holder alive while reset() destroys the
    // queue that is running the block.
    raw->async([queue, &destroyed] {
        queue->reset();
        destroyed = true;
    });
    EXPECT_TRUE(eventually([&] { return destroyed.load(); }));
}

} // namespace
