/** @brief Tests of QFLogSummary: a line of a kind at once, the rest counted once an interval. */
#include "framework/core/QFLogSummary.h"

#include "tests/support/Eventually.h"

#include <QRegularExpression>
#include <QStringList>

#include <gtest/gtest.h>

#include <mutex>

namespace {

using namespace std::chrono_literals;

class QFLogSummaryTest : public ::testing::Test {
protected:
    void SetUp() override {
        QFLog::setSink([this](QFLog::Level, const QString&, const QString& text) {
            std::scoped_lock lock(m_linesLock);
            m_lines.append(text);
        });
    }
    void TearDown() override { QFLog::setSink({}); }
    QStringList lines() const {
        std::scoped_lock lock(m_linesLock);
        return m_lines;
    }
    /// Lines written and counted, of those whose text holds `text`: a line counts one, a summary
    /// its count.
    qint64 accountedFor(const QString& text) const {
        static const QRegularExpression summary(QStringLiteral("^(\\d+) more like this in"));
        qint64 sum = 0;
        for (const QString& line : lines().filter(text)) {
            const QRegularExpressionMatch count = summary.match(line);
            sum += count.hasMatch() ? count.captured(1).toLongLong() : 1;
        }
        return sum;
    }
    /// Flushes until `summary` has nothing due any more, within a few intervals.
    static bool flushedOut(QFLogSummary& summary) {
        return eventually(
            [&] {
                summary.flush();
                return !summary.nextDue().has_value();
            },
            10s);
    }

    mutable std::mutex m_linesLock;
    QStringList m_lines;
};

TEST_F(QFLogSummaryTest, TheFirstLineOfAKindIsWrittenAndTheRestAreCounted) {
    QFLogSummary summary(QStringLiteral("test"), 300ms);
    EXPECT_FALSE(summary.nextDue().has_value());
    EXPECT_TRUE(summary.write(QFLog::Level::Warning, QStringLiteral("a"), QStringLiteral("a 0")));
    EXPECT_TRUE(summary.nextDue().has_value());
    for (int i = 1; i < 100; ++i) {
        summary.write(QFLog::Level::Warning, QStringLiteral("a"), QStringLiteral("a %1").arg(i));
    }
    EXPECT_TRUE(summary.write(QFLog::Level::Warning, QStringLiteral("b"), QStringLiteral("b 0")))
        << "another kind is its own";
    EXPECT_LE(lines().size(), 4) << lines().join(QLatin1Char('\n')).toStdString();

    ASSERT_TRUE(flushedOut(summary));
    EXPECT_EQ(accountedFor(QStringLiteral("a ")), 100)
        << lines().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(accountedFor(QStringLiteral("b ")), 1);
    EXPECT_TRUE(lines().filter(QStringLiteral("the last: a 99")).size() == 1)
        << lines().join(QLatin1Char('\n')).toStdString();

    // Quiet for an interval, the kind is forgotten: its next line is written at once.
    EXPECT_TRUE(summary.write(QFLog::Level::Warning, QStringLiteral("a"), QStringLiteral("a 100")));
}

TEST_F(QFLogSummaryTest, AKindThatKeepsComingIsSummedUpOnceAnInterval) {
    constexpr auto kInterval = 100ms;
    QFLogSummary summary(QStringLiteral("test"), kInterval);
    const auto start = std::chrono::steady_clock::now();
    int written = 0;
    while (std::chrono::steady_clock::now() - start < 10 * kInterval) {
        summary.write(QFLog::Level::Notice, QStringLiteral("k"),
                      QStringLiteral("k %1").arg(written));
        ++written;
        summary.flush();
    }
    ASSERT_TRUE(flushedOut(summary));
    EXPECT_EQ(accountedFor(QStringLiteral("k ")), written);
    // One line to start with, then at most one an interval (and the last).
    EXPECT_LE(lines().size(), 12) << lines().join(QLatin1Char('\n')).toStdString();
}

} // namespace
