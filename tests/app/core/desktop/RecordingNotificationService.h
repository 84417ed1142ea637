/** @brief A notification service of the test's own: plays org.freedesktop.Notifications on a
 *  private bus and records what the application posts. */
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QList>
#include <QVariantList>

#include <mutex>

/// Records every Notify and answers an id. Register it on a bus connection of the test's own
/// (`registerOn`); the calls arrive on that connection's thread.
class RecordingNotificationService : public QDBusVirtualObject {
public:
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.member() != QStringLiteral("Notify")) {
            return false;
        }
        qsizetype count = 0;
        {
            const std::scoped_lock lock(m_lock);
            m_calls.append(message.arguments());
            count = m_calls.size();
        }
        connection.send(message.createReply(QVariantList{quint32(count)}));
        return true;
    }
    /// Takes the service's name and object path on `service`.
    bool registerOn(QDBusConnection service) {
        return service.registerVirtualObject(QStringLiteral("/org/freedesktop/Notifications"),
                                             this) &&
               service.registerService(QStringLiteral("org.freedesktop.Notifications"));
    }
    /// Each Notify's arguments, oldest first.
    QList<QVariantList> calls() {
        const std::scoped_lock lock(m_lock);
        return m_calls;
    }
    /// The titles (argument 3) and texts (argument 4) posted, oldest first.
    QList<std::pair<QString, QString>> messages() {
        QList<std::pair<QString, QString>> shown;
        for (const QVariantList& call : calls()) {
            shown.append({call.value(3).toString(), call.value(4).toString()});
        }
        return shown;
    }

private:
    std::mutex m_lock; // guards m_calls
    QList<QVariantList> m_calls;
};
