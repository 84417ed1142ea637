#include "framework/ipc/QFDecodingBudget.h"

#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Reservation = QFDecodingBudget::Reservation;

// 100 bytes in all; decodings of up to 10 are small, and 30 are kept for them.
QFDecodingBudget smallBudget() {
    return {100, 10, 30};
}

Reservation reserved(QFDecodingBudget& budget, quint64 cost) {
    QFResult<Reservation> reservation = budget.reserve(cost, [] { return true; });
    EXPECT_TRUE(reservation) << "a reservation of " << cost << " waited";
    return reservation ? std::move(reservation).value() : Reservation();
}

TEST(QFDecodingBudgetTest, WhatFitsIsTakenAtOnceWhatNeverFitsIsRefusedAndLargeOnesLeaveTheShare) {
    QFDecodingBudget budget = smallBudget();
    EXPECT_EQ(budget.largestCost(10), 100u);
    EXPECT_EQ(budget.largestCost(11), 70u);

    std::atomic<int> asked{0};
    const auto neverStop = [&] {
        ++asked;
        return false;
    };
    QFResult<Reservation> tooLarge = budget.reserve(71, neverStop);
    ASSERT_FALSE(tooLarge);
    EXPECT_TRUE(tooLarge.error().message.contains(QStringLiteral("71")));
    EXPECT_EQ(asked.load(), 0) << "a cost that could never fit is refused without waiting";

    std::optional<Reservation> large = reserved(budget, 70);
    EXPECT_EQ(budget.inFlight(), 70u);
    EXPECT_FALSE(budget.reserve(11, [] { return true; })) << "beyond the large ones' part";
    // The small ones' share is theirs whatever the large ones hold.
    std::vector<Reservation> small;
    for (int i = 0; i < 3; ++i) {
        small.push_back(reserved(budget, 10));
    }
    EXPECT_EQ(budget.inFlight(), 100u);
    EXPECT_FALSE(budget.reserve(1, [] { return true; })) << "the budget is full";

    large.reset();
    EXPECT_EQ(budget.inFlight(), 30u);
    Reservation moved = reserved(budget, 40);
    Reservation taken = std::move(moved);
    EXPECT_EQ(budget.inFlight(), 70u) << "a moved reservation is held once";
    small.clear();
    taken = Reservation();
    EXPECT_EQ(budget.inFlight(), 0u);
}

TEST(QFDecodingBudgetTest, AWaitingDecodingTakesTheRoomAReleaseLeavesOrStopsWhenItsCallerSays) {
    QFDecodingBudget budget = smallBudget();
    std::optional<Reservation> holder = reserved(budget, 60);

    std::atomic<bool> done{false};
    std::thread waiter([&] {
        QFResult<Reservation> reservation = budget.reserve(50, [] { return false; });
        EXPECT_TRUE(reservation);
        done = true;
    });
    EXPECT_FALSE(eventually([&] { return done.load(); }, 200ms)) << "60 and 50 do not fit in 70";
    holder.reset();
    EXPECT_TRUE(eventually([&] { return done.load(); }, 10s));
    waiter.join();
    EXPECT_EQ(budget.inFlight(), 0u);

    holder = reserved(budget, 60);
    std::atomic<bool> stop{false};
    std::optional<QFResult<Reservation>> stopped;
    std::thread stopping([&] { stopped.emplace(budget.reserve(50, [&] { return stop.load(); })); });
    stop = true;
    stopping.join();
    ASSERT_TRUE(stopped.has_value());
    EXPECT_FALSE(*stopped);
    EXPECT_EQ(budget.inFlight(), 60u) << "a wait that ended took nothing";
}

// Threads reserving and releasing at random: the total held never goes beyond the budget, nobody
// waits for ever, and all of it comes back.
TEST(QFDecodingBudgetTest, ManyThreadsNeverHoldMoreThanTheBudget) {
    QFDecodingBudget budget = smallBudget();
    std::atomic<quint64> mostHeld{0};
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t));
            std::uniform_int_distribution<quint64> cost(1, 70);
            for (int i = 0; i < 2000; ++i) {
                QFResult<Reservation> reservation = budget.reserve(cost(random));
                ASSERT_TRUE(reservation);
                quint64 held = budget.inFlight();
                quint64 most = mostHeld.load();
                while (held > most && !mostHeld.compare_exchange_weak(most, held)) {
                }
            }
            ++finished;
        });
    }
    EXPECT_TRUE(eventually([&] { return finished.load() == 8; }, 60s));
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_LE(mostHeld.load(), 100u);
    EXPECT_EQ(budget.inFlight(), 0u);
}

} // namespace
