/*
 * Turns changed store keys into Qt signals. The store's callback queues the key list to the thread
 * of the object, where the handler walks the list and emits the signal that belongs to each key. A
 * setup change is first compared with the location read last, so it is passed on only when the
 * current set differs or cannot be read.
 */
#include "app/core/desktop/NetworkEvents.h"

#include "framework/platform/store/QFDynamicStore.h"

#include <QMetaObject>
#include <QPointer>
#include <QVariantMap>

namespace {

const QString kSetupKey = QStringLiteral("Setup:");
const QString kIPv4Key = QStringLiteral("State:/Network/Global/IPv4");
const QString kDNSKey = QStringLiteral("State:/Network/Global/DNS");

} // namespace

NetworkEvents::NetworkEvents()
    : m_dynamicStore(std::make_unique<QFDynamicStore>(QStringLiteral("network events"))) {}

NetworkEvents::~NetworkEvents() = default;

QFStatus NetworkEvents::startWatching() {
    // Read before watching starts, so that the first setup change has a location to be compared
    // with.
    m_lastLocation = getLocation();
    const QPointer<NetworkEvents> self(this);
    return m_dynamicStore->setNotificationKeys(
        {kSetupKey, kIPv4Key, kDNSKey}, {}, [self](const QStringList& keys) {
            // The watcher thread must not wait for the main thread, which may be destroying us.
            QMetaObject::invokeMethod(
                self.data(),
                [self, keys] {
                    if (self) {
                        self->notificationOfChangedKeys(keys);
                    }
                },
                Qt::QueuedConnection);
        });
}

QString NetworkEvents::getLocation() const {
    const QVariant setup = m_dynamicStore->value(kSetupKey);
    // A value of an unexpected type ends as a null string, which the handler takes for an
    // unreadable location.
    if (setup.typeId() != QMetaType::QVariantMap) {
        return {};
    }
    const QVariant current = setup.toMap().value(QStringLiteral("CurrentSet"));
    return current.typeId() == QMetaType::QString ? current.toString() : QString();
}

void NetworkEvents::notificationOfChangedKeys(const QStringList& keys) {
    for (const QString& key : keys) {
        // Tested for each key and not once for the list, because a directly connected slot may
        // call setSleeping(true); the remaining keys are then dropped.
        if (m_sleeping) {
            return;
        }
        if (key == kIPv4Key) {
            Q_EMIT networkChanged();
        } else if (key == kDNSKey) {
            Q_EMIT dnsChanged();
        } else if (key == kSetupKey) {
            const QString location = getLocation();
            // Null needs its own test because two null strings compare equal, and a second
            // unreadable location in a row would otherwise go unreported.
            if (location.isNull() || location != m_lastLocation) {
                m_lastLocation = location;
                Q_EMIT networkLocationChanged();
            }
        }
    }
}
