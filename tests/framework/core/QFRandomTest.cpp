/** @brief Tests of QFRandom: ranges, bad ranges and byte counts. */
#include "framework/core/QFRandom.h"

#include <gtest/gtest.h>

#include <QSet>

namespace {

// Draws from QFRandom's static calls and checks bounds, picks and lengths. Wrong or empty input
// has a fixed answer instead of a failure: -1 for a range, no value for a list, no bytes for a
// negative count.
TEST(QFRandomTest, RangesStayInBoundsAndReportBadRangesAsMinusOne) {
    EXPECT_EQ(QFRandom::randomInRange(0), 0);
    EXPECT_EQ(QFRandom::randomInRange(-5), -1);
    EXPECT_EQ(QFRandom::randomInRange(1), 0);
    EXPECT_EQ(QFRandom::randomInRange(-1, 4), -1);
    EXPECT_EQ(QFRandom::randomInRange(5, 4), -1);
    EXPECT_EQ(QFRandom::randomInRange(7, 7), 7);
    // The upper bound is exclusive, so 10 to 14 yields 10, 11, 12 and 13, which makes four
    // distinct values.
    QSet<qint64> seen;
    for (int i = 0; i < 2000; ++i) {
        const qint64 value = QFRandom::randomInRange(10, 14);
        ASSERT_GE(value, 10);
        ASSERT_LT(value, 14);
        seen.insert(value);
    }
    EXPECT_EQ(seen.size(), 4);
}

TEST(QFRandomTest, RandomObjectInArray) {
    EXPECT_FALSE(QFRandom::randomObjectInArray(QList<int>()).has_value());
    EXPECT_EQ(QFRandom::randomObjectInArray(QList<int>{42}), 42);
    QSet<int> seen;
    for (int i = 0; i < 500; ++i) {
        seen.insert(*QFRandom::randomObjectInArray(QList<int>{1, 2, 3}));
    }
    EXPECT_EQ(seen.size(), 3);
}

TEST(QFRandomTest, ByteCounts) {
    EXPECT_EQ(QFRandom::randomBytes(0).size(), 0);
    EXPECT_EQ(QFRandom::randomBytes(-3).size(), 0);
    EXPECT_EQ(QFRandom::randomBytes(33).size(), 33);
    const QByteArray secure = QFRandom::secureRandomBytes(64);
    EXPECT_EQ(secure.size(), 64);
    // Two 64-byte draws can match only by a negligible chance.
    EXPECT_NE(secure, QFRandom::secureRandomBytes(64));
    EXPECT_NE(secure, QByteArray(64, '\0'));
}

} // namespace
