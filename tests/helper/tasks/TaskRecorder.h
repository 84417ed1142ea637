/** @brief A task delegate that records every output piece and the end, in the order they came. */
#pragma once

#include "helper/tasks/QFInteractiveTask.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>

/// Thread contract: the task calls it on its own threads; the test reads copies on any thread.
class TaskRecorder : public QFInteractiveTaskDelegate {
public:
    /// The event that stands for the task's end.
    static QString end() { return QStringLiteral("<end>"); }

    void interactiveTaskOutput(const QString& output,
                               const std::shared_ptr<QFInteractiveTask>&) override {
        std::scoped_lock lock(m_lock);
        m_events.push_back(output);
    }
    void interactiveTaskTerminated(const std::shared_ptr<QFInteractiveTask>&) override {
        std::scoped_lock lock(m_lock);
        m_events.push_back(end());
        ++m_ends;
    }
    QStringList events() const {
        std::scoped_lock lock(m_lock);
        return m_events;
    }
    int ends() const {
        std::scoped_lock lock(m_lock);
        return m_ends;
    }
    bool heard(const QString& event) const { return events().contains(event); }
    /// Everything delivered before the end, joined.
    QString outputBeforeEnd() const {
        QString joined;
        for (const QString& event : events()) {
            if (event == end()) {
                break;
            }
            joined += event;
        }
        return joined;
    }

private:
    mutable std::mutex m_lock; // guards m_events, m_ends
    QStringList m_events;
    int m_ends = 0;
};
