/** @brief The host's network changes: the current location, the global IPv4 state and the global
 *  DNS state of the key store, told on the main thread. */
#pragma once

#include "framework/core/QFError.h"

#include <QObject>
#include <QString>

#include <memory>

class QFDynamicStore;

/// Watches the store keys "Setup:" (the current set, entry "CurrentSet"), "State:/Network/Global/
/// IPv4" (synthesised from the kernel's addresses and routes) and "State:/Network/Global/DNS".
/// Their changes are emitted on the thread the object lives on (the main thread), in the order
/// the store reported the keys. Between `setSleeping(true)` and `setSleeping(false)` changes are
/// dropped; waking emits nothing.
///
/// Thread contract: lives on the main thread; `setSleeping` and the signals there. The store's
/// watcher thread only queues the changed keys to it.
class NetworkEvents : public QObject {
    Q_OBJECT

public:
    NetworkEvents();
    ~NetworkEvents() override;

    /// Reads the current location and starts watching the three keys.
    [[nodiscard]] QFStatus startWatching();
    void setSleeping(bool sleeping) { m_sleeping = sleeping; }
    /// The current set's identifier; null when it cannot be read.
    QString getLocation() const;
    /// Handles keys the store reported changed (the watcher queues them here).
    void notificationOfChangedKeys(const QStringList& keys);

Q_SIGNALS:
    void networkChanged();
    void dnsChanged();
    /// The current set changed; a set that cannot be read counts as a change every time.
    void networkLocationChanged();

private:
    std::unique_ptr<QFDynamicStore> m_dynamicStore;
    QString m_lastLocation;
    bool m_sleeping = false;
};
