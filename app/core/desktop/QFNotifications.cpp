#include "app/core/desktop/QFNotifications.h"

#include "app/core/support/OutsideText.h"

#include <QDBusMessage>
#include <QVariantMap>

#include <atomic>

namespace {

std::unique_ptr<QFNotifications>& installedInstance() {
    static std::unique_ptr<QFNotifications> installed;
    return installed;
}

// Read by every post, from any thread; written only by `setInstance`.
std::atomic<QFNotifications*> g_installed{nullptr};

} // namespace

QFNotifications& QFNotifications::notifications() {
    if (QFNotifications* const installed = g_installed.load()) {
        return *installed;
    }
    // A function-local static is created once even when two threads ask first.
    static QFNotifications shared(QDBusConnection::sessionBus());
    return shared;
}

void QFNotifications::setInstance(std::unique_ptr<QFNotifications> instance) {
    g_installed = instance.get();
    installedInstance() = std::move(instance);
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
    // The texts name connections and servers, whose directional controls must not turn the words
    // around: they read as written. The body may carry markup (the notification specification's
    // "body-markup"), so every sign of markup in it is escaped; the summary is plain text already.
    notify << QStringLiteral("Ravelock Pathmoor") << 0u << QString()
           << OutsideText::forDisplay(title) << OutsideText::forDisplay(description).toHtmlEscaped()
           << QStringList() << hints << -1;
    m_bus.send(notify);
}
