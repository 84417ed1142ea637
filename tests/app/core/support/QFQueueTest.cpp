/*
 * Checks a queue shared between threads: a take blocks while the queue is empty, each producer's
 * items keep their order, and one item releases one taker. The tests put items in from one side
 * and take them on other threads, then use the count or the taken values to show that nothing was
 * lost or handed out twice.
 */
#include "app/core/support/QFQueue.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(QFQueueTest, ATakeOnAnEmptyQueueWaitsForTheNextItem) {
    const auto queue = QFQueue::queue();
    auto taken = std::async(std::launch::async, [&] { return queue->dequeue(); });
    // A timeout here means that the take is still blocked after 50 ms with nothing to return.
    EXPECT_EQ(taken.wait_for(50ms), std::future_status::timeout);
    queue->enqueue(QStringLiteral("vpnStateChanged"));
    EXPECT_EQ(taken.get(), QVariant(QStringLiteral("vpnStateChanged")));
    EXPECT_EQ(queue->count(), 0);
}

TEST(QFQueueTest, ItemsComeOutInOrderPerProducer) {
    const auto queue = QFQueue::queue();
    constexpr int kProducers = 4;
    constexpr int kItems = 2000;
    std::vector<std::thread> producers;
    for (int producer = 0; producer < kProducers; ++producer) {
        // The producer number is captured by copy, since the loop goes on changing its own
        // variable while the thread runs.
        producers.emplace_back([&, producer] {
            for (int item = 0; item < kItems; ++item) {
                queue->enqueue(QVariantList{producer, item});
            }
        });
    }
    std::map<int, int> next;
    for (int i = 0; i < kProducers * kItems; ++i) {
        const QVariantList item = queue->dequeue().toList();
        const int producer = item.at(0).toInt();
        // Only the order within one producer is fixed; items of different producers may mix
        // freely. A producer's first lookup in the map gives 0, its first item number.
        EXPECT_EQ(item.at(1).toInt(), next[producer]) << "producer " << producer;
        next[producer] = item.at(1).toInt() + 1;
    }
    for (auto& producer : producers) {
        producer.join();
    }
    EXPECT_EQ(queue->count(), 0);
}

TEST(QFQueueTest, TwoTakesOnOneItemLeaveTheSecondWaiting) {
    const auto queue = QFQueue::queue();
    queue->enqueue(1);
    std::atomic<int> returned{0};
    // Sized before the threads start, so each taker writes a slot of its own and the vector never
    // moves.
    std::vector<int> values(2, 0);
    std::vector<std::thread> takers;
    for (int i = 0; i < 2; ++i) {
        takers.emplace_back([&, i] {
            values[i] = queue->dequeue().toInt();
            ++returned;
        });
    }
    ASSERT_TRUE(eventually([&] { return returned.load() == 1; }));
    EXPECT_FALSE(eventually([&] { return returned.load() == 2; }, 100ms));
    // The driver's end marker: an array holding only the null object.
    queue->enqueue(QVariantList{QVariant()});
    ASSERT_TRUE(eventually([&] { return returned.load() == 2; }));
    for (auto& taker : takers) {
        taker.join();
    }
    // The marker is a list, which toInt turns into 0, so the sum is 1 + 0 whichever taker came
    // first.
    EXPECT_EQ(values[0] + values[1], 1) << "one taker got the item, the other the marker";
}

} // namespace
