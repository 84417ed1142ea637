/*
 * Thins out repeated log lines by keeping one record per kind: when its interval began and ends,
 * and how many lines were held back since. `write` either passes a line on or counts it, and
 * `flush`, called about when `nextDue` says, reports the counts and drops idle kinds. Both decide
 * under the lock, collect the lines in a local list and hand them to QFLog after unlocking,
 * because a sink that logged back through the same object would otherwise block on the mutex.
 */
#include "framework/core/QFLogSummary.h"

#include <vector>

QFLogSummary::QFLogSummary(QString subsystem, std::chrono::milliseconds interval)
    : m_subsystem(std::move(subsystem)), m_interval(interval) {}

// Intervals already running keep their end, since `until` was computed when they began.
void QFLogSummary::setInterval(std::chrono::milliseconds interval) {
    std::scoped_lock lock(m_kindsLock);
    m_interval = interval;
}

QString QFLogSummary::summary(const Kind& kind, Clock::time_point now) {
    const auto seconds = std::chrono::duration<double>(now - kind.since).count();
    return QStringLiteral("%1 more like this in %2 s, the last: %3")
        .arg(kind.counted)
        .arg(seconds, 0, 'f', 1)
        .arg(kind.last);
}

bool QFLogSummary::write(QFLog::Level level, const QString& kind, const QString& line) {
    const Clock::time_point now = Clock::now();
    std::vector<Line> lines;
    {
        std::scoped_lock lock(m_kindsLock);
        const auto [entry, added] = m_kinds.try_emplace(kind);
        Kind& seen = entry->second;
        if (!added && now < seen.until) {
            ++seen.counted;
            seen.last = line;
            seen.level = level;
            return false;
        }
        if (!added && seen.counted > 0) {
            // It kept coming past its interval, which nobody has flushed yet: summed up, and
            // counted in the next.
            lines.push_back({seen.level, summary(seen, now)});
            // This line is not written itself but opens the new count. With a 1000 ms interval, a
            // first line at 0, three more by 900 and one at 1500, "3 more like this in 1.5 s" is
            // written and the new interval starts at 1.
            seen = Kind{now, now + m_interval, 1, line, level};
        } else {
            lines.push_back({level, line});
            seen = Kind{now, now + m_interval, 0, QString(), level};
        }
    }
    for (const Line& written : lines) {
        QFLog::write(written.level, m_subsystem, written.text);
    }
    // A summary also leaves one entry in the list, so the text tells whether it was the caller's
    // line that went out.
    return lines.size() == 1 && lines.front().text == line;
}

void QFLogSummary::flush() {
    const Clock::time_point now = Clock::now();
    std::vector<Line> lines;
    {
        std::scoped_lock lock(m_kindsLock);
        for (auto entry = m_kinds.begin(); entry != m_kinds.end();) {
            Kind& seen = entry->second;
            if (now < seen.until) {
                ++entry;
            } else if (seen.counted == 0) {
                // `erase` returns the following entry, so this branch must not advance again.
                entry = m_kinds.erase(entry);
            } else {
                lines.push_back({seen.level, summary(seen, now)});
                // Starting at zero means that one more interval without a line makes a later
                // `flush` forget the kind.
                seen = Kind{now, now + m_interval, 0, QString(), seen.level};
                ++entry;
            }
        }
    }
    for (const Line& written : lines) {
        QFLog::write(written.level, m_subsystem, written.text);
    }
}

std::optional<QFLogSummary::Clock::time_point> QFLogSummary::nextDue() const {
    std::scoped_lock lock(m_kindsLock);
    std::optional<Clock::time_point> next;
    // Kinds with nothing counted matter too, as `flush` has to come by to forget them.
    for (const auto& [name, seen] : m_kinds) {
        if (!next || seen.until < *next) {
            next = seen.until;
        }
    }
    return next;
}
