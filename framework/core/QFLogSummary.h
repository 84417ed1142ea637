/** @brief Log lines that may come thousands of times a second, summed up instead of repeated. */
#pragma once

#include "framework/core/QFLog.h"

#include <QString>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>

/// A peer that tries again and again (a client refused at a cap, reconnecting at once) would fill
/// the system log with one line per try. The first line of each kind is written at once; the
/// others of that kind within the interval are counted, and one line says how many there were
/// and what the last of them was. A kind that keeps coming is summed up once per interval; a kind
/// quiet for an interval is forgotten, and its next line is written at once again.
///
/// Thread contract: every member may be called from any thread; lines are written outside the
/// lock.
class QFLogSummary {
public:
    using Clock = std::chrono::steady_clock;

    QFLogSummary(QString subsystem, std::chrono::milliseconds interval);
    QFLogSummary(const QFLogSummary&) = delete;
    QFLogSummary& operator=(const QFLogSummary&) = delete;

    /// Writes `line` at `level`, or counts it when a line of `kind` was written within the
    /// interval. True when it was written: a count of its kind may be due from then on, earlier
    /// than `nextDue` said before (the count is written at the level of the last line counted).
    bool write(QFLog::Level level, const QString& kind, const QString& line);
    /// Writes the count of each kind whose interval has passed, and forgets the quiet ones.
    void flush();
    /// When `flush` next has something to do; none when no kind is remembered.
    std::optional<Clock::time_point> nextDue() const;
    void setInterval(std::chrono::milliseconds interval);

private:
    struct Kind {
        Clock::time_point since; // when its interval started
        Clock::time_point until; // when it ends
        qint64 counted = 0;      // lines not written since
        QString last;            // the last of them
        QFLog::Level level = QFLog::Level::Info;
    };
    struct Line {
        QFLog::Level level;
        QString text;
    };
    /// The line that sums up `kind`'s counted lines at `now`.
    static QString summary(const Kind& kind, Clock::time_point now);

    const QString m_subsystem;
    mutable std::mutex m_kindsLock; // guards m_kinds, m_interval
    std::map<QString, Kind> m_kinds;
    std::chrono::milliseconds m_interval;
};
