#include "app/core/desktop/QFNotifications.h"

#include <QDBusMessage>
#include <QVariantMap>

QFNotifications& QFNotifications::notifications() {
    // A function-local static is created once even when two threads ask first.
    static QFNotifications shared(QDBusConnection::sessionBus());
    return shared;
}

QFNotifications::QFNotifications(QDBusConnection bus) : m_bus(std::move(bus)) {}

void QFNotifications::sendMessageWithTitle(const QString& title, const QString& description,
                                           const QString& /*name*/) {
    sendNotificationCentreMessageWithTitle(title, description);
}

void QFNotifications::sendNotificationCentreMessageWithTitle(const QString& title,
                                                             const QString& description) {
    QDBusMessage notify = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"),
        QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    const QVariantMap hints{{QStringLiteral("suppress-sound"), true}};
    notify << QStringLiteral("Ravelock Pathmoor") << 0u << QString() << title << description
           << QStringList() << hints << -1;
    m_bus.send(notify);
}
