/** @brief Sleep and wake from logind: PrepareForSleep on the system bus, with a delay
 *  inhibitor so that connections can go down before the machine sleeps. */
#pragma once

#include "framework/core/QFFileDescriptor.h"

#include <QDBusConnection>
#include <QObject>

#include <mutex>

/// While started it holds a "delay" inhibitor of "sleep". On PrepareForSleep(true) it emits
/// `willSleep`; whoever handles it calls `releaseInhibitor` when what must precede the sleep is
/// done (from any thread), and logind then lets the machine sleep. On PrepareForSleep(false) it
/// takes a new inhibitor and emits `didWake`.
///
/// Thread contract: lives on the main thread, where the signals are emitted; `releaseInhibitor`
/// and `holdsInhibitor` may be called from any thread.
class QFSleepWatcher : public QObject {
    Q_OBJECT

public:
    explicit QFSleepWatcher(QDBusConnection bus = QDBusConnection::systemBus());
    ~QFSleepWatcher() override;

    /// Subscribes to PrepareForSleep and takes the inhibitor; false when logind cannot be reached.
    bool start();
    void releaseInhibitor();
    bool holdsInhibitor() const;

Q_SIGNALS:
    void willSleep();
    void didWake();

private Q_SLOTS:
    void prepareForSleep(bool sleeping);

private:
    bool takeInhibitor();

    QDBusConnection m_bus;
    mutable std::mutex m_lock; // guards m_inhibitor
    QFFileDescriptor m_inhibitor;
};
