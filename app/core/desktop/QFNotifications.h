/** @brief Tells the user that a connection came up or went down, through the desktop's
 *  notification service (org.freedesktop.Notifications on the session bus). */
#pragma once

#include <QDBusConnection>
#include <QString>

#include <memory>

/// Posts are fire-and-forget: nothing waits for the service, and a desktop without one loses
/// the message silently. Every notification is silent (no sound) and shown even while the
/// application is in front. Titles and texts are shown as written (`OutsideText::forDisplay`): the
/// text, which notification services read as markup, goes with its "&", "<" and ">" (and quotes)
/// escaped.
///
/// Thread contract: `notifications` and the posts may be called from any thread (the bus
/// connection is thread-safe; the instance holds no mutable state); `setInstance` on the main
/// thread while nothing posts.
class QFNotifications {
public:
    /// The shared instance: on the session bus, created on first use, unless a test installed
    /// its own.
    static QFNotifications& notifications();
    /// Tests: the application's posts go through `instance` from now on; null goes back to the
    /// session bus.
    static void setInstance(std::unique_ptr<QFNotifications> instance);
    /// An instance posting on `bus` (tests use a bus of their own).
    explicit QFNotifications(QDBusConnection bus);

    /// `name` names the kind of message for the caller; it does not change the notification.
    void sendMessageWithTitle(const QString& title, const QString& description,
                              const QString& name);
    void sendNotificationCentreMessageWithTitle(const QString& title, const QString& description);

private:
    const QDBusConnection m_bus;
};
