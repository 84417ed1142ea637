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
using Use = QFDecodingBudget::Use;

// 100 bytes in all, of which frames' bytes may hold 30; reservations of up to 10 are small, and
// large decodings leave 30 to them; decodings of up to 2 are tiny, and others leave 5 to them.
QFDecodingBudget smallBudget() {
    return QFDecodingBudget({100, 30, 10, 30, 2, 5});
}

const QFDecodingBudget::Waiting kNoWait{[] { return true; }, std::nullopt};

Reservation reserved(QFDecodingBudget& budget, Use use, quint64 bytes) {
    QFResult<Reservation> reservation = budget.reserve(use, bytes, kNoWait);
    EXPECT_TRUE(reservation) << "a reservation of " << bytes << " waited";
    return reservation ? std::move(reservation).value() : Reservation();
}

bool fitsNow(QFDecodingBudget& budget, Use use, quint64 bytes) {
    QFResult<Reservation> reservation = budget.reserve(use, bytes, kNoWait);
    EXPECT_TRUE(reservation || QFDecodingBudget::isNoRoom(reservation.error()));
    return reservation.ok();
}

TEST(QFDecodingBudgetTest,
     WhatFitsIsTakenAtOnceWhatNeverFitsIsRefusedAndLargeOnesLeaveTheirShares) {
    QFDecodingBudget budget = smallBudget();
    EXPECT_EQ(budget.largest(Use::FrameBytes, 10), 30u);
    EXPECT_EQ(budget.largest(Use::FrameBytes, 11), 20u) << "large frames leave a small one room";
    EXPECT_EQ(budget.largest(Use::Decoding, 2), 70u) << "all but the frames' part";
    EXPECT_EQ(budget.largest(Use::Decoding, 10), 65u) << "but the tiny ones' share";
    EXPECT_EQ(budget.largest(Use::Decoding, 11), 40u) << "and the small decodings' share";

    std::atomic<int> asked{0};
    const QFDecodingBudget::Waiting neverStop{[&] {
                                                  ++asked;
                                                  return false;
                                              },
                                              std::nullopt};
    for (const auto& [use, bytes] : {std::pair{Use::Decoding, 41}, {Use::FrameBytes, 21}}) {
        QFResult<Reservation> tooLarge = budget.reserve(use, bytes, neverStop);
        ASSERT_FALSE(tooLarge);
        EXPECT_EQ(tooLarge.error().code, QFDecodingBudget::kNeverFits);
        EXPECT_FALSE(QFDecodingBudget::isNoRoom(tooLarge.error()));
        EXPECT_TRUE(tooLarge.error().message.contains(QString::number(bytes)));
    }
    EXPECT_EQ(asked.load(), 0) << "what could never fit is refused without waiting";

    // Frames' bytes: a large frame leaves room for a small one, and no more.
    std::optional<Reservation> largeFrame = reserved(budget, Use::FrameBytes, 20);
    EXPECT_FALSE(fitsNow(budget, Use::FrameBytes, 11));
    std::optional<Reservation> smallFrame = reserved(budget, Use::FrameBytes, 10);
    EXPECT_FALSE(fitsNow(budget, Use::FrameBytes, 1)) << "the frames' part is full";
    EXPECT_EQ(budget.frameBytesInFlight(), 30u);
    EXPECT_EQ(budget.inFlight(), 30u);

    // Decodings in their own part: a large one up to what leaves the small ones' share.
    std::optional<Reservation> largeDecoding = reserved(budget, Use::Decoding, 40);
    EXPECT_FALSE(fitsNow(budget, Use::Decoding, 11));
    std::vector<Reservation> small;
    for (int i = 0; i < 2; ++i) {
        small.push_back(reserved(budget, Use::Decoding, 10));
    }
    small.push_back(reserved(budget, Use::Decoding, 5));
    EXPECT_FALSE(fitsNow(budget, Use::Decoding, 3)) << "the tiny ones' share is theirs";
    for (int i = 0; i < 2; ++i) {
        small.push_back(reserved(budget, Use::Decoding, 2));
    }
    small.push_back(reserved(budget, Use::Decoding, 1));
    EXPECT_EQ(budget.inFlight(), 100u);
    EXPECT_FALSE(fitsNow(budget, Use::Decoding, 1)) << "the budget is full";
    EXPECT_EQ(budget.frameBytesInFlight(), 30u) << "decodings are not frames' bytes";

    // Decodings never take the frames' part: a frame is read whatever they hold.
    smallFrame.reset();
    EXPECT_FALSE(fitsNow(budget, Use::Decoding, 1));
    smallFrame = reserved(budget, Use::FrameBytes, 10);
    smallFrame.reset();
    small.clear();

    // Made smaller, a reservation gives back the difference; moved, it is held once.
    largeDecoding->shrinkTo(15);
    EXPECT_EQ(largeDecoding->bytes(), 15u);
    largeDecoding->shrinkTo(30);
    EXPECT_EQ(largeDecoding->bytes(), 15u) << "never made larger";
    EXPECT_EQ(budget.inFlight(), 35u);
    Reservation moved = std::move(*largeDecoding);
    largeDecoding.reset();
    EXPECT_EQ(budget.inFlight(), 35u);
    largeFrame.reset();
    EXPECT_EQ(budget.frameBytesInFlight(), 0u);
    moved = Reservation();
    EXPECT_EQ(budget.inFlight(), 0u);
}

// A frame's bytes are held from its length on, whether its peer sends them or not: however the
// frames' part is filled, by frames of one size or of all, a tiny frame (an everyday command) finds
// its share, and what large frames leave beside it is a small frame's.
TEST(QFDecodingBudgetTest, FramesOfEveryOtherSizeLeaveTinyOnesTheirShare) {
    // As smallBudget, and frames of up to 1 are tiny: others leave them 4 of the frames' 30.
    QFDecodingBudget budget({100, 30, 10, 30, 2, 5, 1, 4});
    EXPECT_EQ(budget.largest(Use::FrameBytes, 1), 30u);
    EXPECT_EQ(budget.largest(Use::FrameBytes, 10), 26u) << "small frames leave the tiny share";
    EXPECT_EQ(budget.largest(Use::FrameBytes, 11), 16u) << "large ones a small frame beside it";
    struct Case {
        const char* name;
        std::vector<quint64> held; // frames that hold their room, in turn as far as they fit
    };
    const Case cases[] = {
        {"small frames", std::vector<quint64>(5, 10)},
        {"large frames", std::vector<quint64>(3, 16)},
        {"a large frame, then small ones", {16, 10, 10, 10}},
        {"small frames of every size", {9, 8, 7, 6, 5, 4, 3, 2}},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        std::vector<Reservation> held;
        for (const quint64 bytes : testCase.held) {
            QFResult<Reservation> taken = budget.reserve(Use::FrameBytes, bytes, kNoWait);
            if (taken) {
                held.push_back(std::move(taken).value());
            }
        }
        EXPECT_LE(budget.frameBytesInFlight(), 26u);
        std::vector<Reservation> tiny;
        for (int i = 0; i < 4; ++i) {
            tiny.push_back(reserved(budget, Use::FrameBytes, 1));
        }
    }
    EXPECT_EQ(budget.inFlight(), 0u);
}

TEST(QFDecodingBudgetTest, AWaitTakesTheRoomAReleaseLeavesOrEndsWhenItsCallerOrItsPatienceSays) {
    QFDecodingBudget budget = smallBudget();
    {
        SCOPED_TRACE("a release makes room");
        std::optional<Reservation> holder = reserved(budget, Use::Decoding, 40);
        std::atomic<bool> done{false};
        std::thread waiter([&] {
            EXPECT_TRUE(budget.reserve(Use::Decoding, 35));
            done = true;
        });
        EXPECT_FALSE(eventually([&] { return done.load(); }, 200ms)) << "40 and 35 exceed 70";
        holder.reset();
        EXPECT_TRUE(eventually([&] { return done.load(); }, 10s));
        waiter.join();
        EXPECT_EQ(budget.inFlight(), 0u);
    }
    Reservation holder = reserved(budget, Use::Decoding, 40);
    {
        SCOPED_TRACE("the caller ends the wait");
        std::atomic<bool> stop{false};
        std::optional<QFResult<Reservation>> stopped;
        std::thread stopping([&] {
            stopped.emplace(
                budget.reserve(Use::Decoding, 35, {[&] { return stop.load(); }, std::nullopt}));
        });
        stop = true;
        stopping.join();
        ASSERT_TRUE(stopped.has_value());
        ASSERT_FALSE(*stopped);
        EXPECT_TRUE(QFDecodingBudget::isNoRoom(stopped->error()));
        EXPECT_EQ(budget.inFlight(), 40u) << "a wait that ended took nothing";
    }
    {
        SCOPED_TRACE("patience runs out while nothing is given back, not while something is");
        const auto waitFor = [&](std::chrono::milliseconds patience) {
            return budget.reserve(Use::Decoding, 35, {{}, patience});
        };
        EXPECT_FALSE(waitFor(100ms)) << "nothing given back for 100 ms";

        std::atomic<bool> giving{true};
        std::thread giver([&] {
            // Small reservations come and go beside the holder all the time, never enough.
            while (giving.load()) {
                Reservation passing = reserved(budget, Use::Decoding, 1);
                std::this_thread::sleep_for(10ms);
            }
        });
        std::atomic<bool> done{false};
        std::optional<QFResult<Reservation>> patient;
        std::thread waiter([&] {
            patient.emplace(waitFor(100ms));
            done = true;
        });
        EXPECT_FALSE(eventually([&] { return done.load(); }, 500ms))
            << "room given back, however little, renews the patience";
        holder = Reservation();
        EXPECT_TRUE(eventually([&] { return done.load(); }, 10s));
        giving = false;
        giver.join();
        waiter.join();
        ASSERT_TRUE(patient.has_value());
        EXPECT_TRUE(*patient);
    }
}

// Threads reserving frames' bytes and decodings at random: neither the total nor the frames'
// bytes ever go beyond their part, nobody waits for ever, and all of it comes back.
TEST(QFDecodingBudgetTest, ManyThreadsNeverHoldMoreThanTheBudget) {
    QFDecodingBudget budget = smallBudget();
    std::atomic<quint64> mostHeld{0};
    std::atomic<quint64> mostFrames{0};
    const auto keepMost = [](std::atomic<quint64>& most, quint64 now) {
        quint64 seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
    };
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t));
            std::uniform_int_distribution<quint64> frame(1, 20);
            std::uniform_int_distribution<quint64> decoding(1, 40);
            for (int i = 0; i < 2000; ++i) {
                // As a channel does: a frame's bytes, then its decoding beside them.
                QFResult<Reservation> bytes = budget.reserve(Use::FrameBytes, frame(random));
                ASSERT_TRUE(bytes);
                QFResult<Reservation> decoded = budget.reserve(Use::Decoding, decoding(random));
                ASSERT_TRUE(decoded);
                keepMost(mostHeld, budget.inFlight());
                keepMost(mostFrames, budget.frameBytesInFlight());
            }
            ++finished;
        });
    }
    EXPECT_TRUE(eventually([&] { return finished.load() == 8; }, 60s));
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_LE(mostHeld.load(), 100u);
    EXPECT_LE(mostFrames.load(), 30u);
    EXPECT_EQ(budget.inFlight(), 0u);
    EXPECT_EQ(budget.frameBytesInFlight(), 0u);
}

} // namespace
