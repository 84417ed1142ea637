/** @brief A connection's own log: its latest lines, each stamped with the local time. */
#pragma once

#include <QString>
#include <QStringList>

#include <mutex>

/// Kept apart from the programs' system log; what the details window shows and the helper
/// reports. Thread contract: any thread; one lock guards the lines and nothing is called while
/// it is held.
class QFConnectionLog {
public:
    /// Keeps the latest `limit` lines.
    explicit QFConnectionLog(qsizetype limit) : m_limit(limit) {}

    /// Appends "yyyy-MM-dd HH:mm:ss: <text>", dropping the oldest line beyond the limit.
    void append(const QString& text);
    /// A copy of the lines, oldest first.
    QStringList lines() const;
    void clear();

private:
    const qsizetype m_limit;
    mutable std::mutex m_linesLock; // guards m_lines
    QStringList m_lines;
};
