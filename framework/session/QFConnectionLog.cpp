/** @brief A connection's own log: its latest lines, each stamped with the local time. */
#include "framework/session/QFConnectionLog.h"

#include <QDateTime>

void QFConnectionLog::append(const QString& text) {
    const QString time =
        QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    const std::scoped_lock lock(m_linesLock);
    m_lines.append(time + QStringLiteral(": ") + text);
    while (m_lines.size() > m_limit) {
        m_lines.removeFirst();
    }
}

QStringList QFConnectionLog::lines() const {
    const std::scoped_lock lock(m_linesLock);
    return m_lines;
}

void QFConnectionLog::clear() {
    const std::scoped_lock lock(m_linesLock);
    m_lines.clear();
}
