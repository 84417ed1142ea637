// Notifications reach a recording notification service of the test's own, on a private bus.
#include "app/core/desktop/QFNotifications.h"
#include "tests/app/AppTestSupport.h"
#include "tests/app/core/desktop/RecordingNotificationService.h"
#include "tests/support/system/PrivateSystemBus.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMetaType>
#include <QTextDocumentFragment>

#include <gtest/gtest.h>

namespace {

TEST(QFNotificationsTest, EachPostIsDeliveredSilentlyWhateverItsName) {
    if (!PrivateSystemBus::available()) {
        GTEST_SKIP() << "needs dbus-daemon";
    }
    PrivateSystemBus bus;
    ASSERT_TRUE(bus.started());
    QDBusConnection service =
        QDBusConnection::connectToBus(bus.address(), QStringLiteral("notification-service"));
    QDBusConnection poster =
        QDBusConnection::connectToBus(bus.address(), QStringLiteral("notification-poster"));
    ASSERT_TRUE(service.isConnected());
    ASSERT_TRUE(poster.isConnected());
    RecordingNotificationService recorder;
    ASSERT_TRUE(recorder.registerOn(service));

    QFNotifications notifications(poster);
    notifications.sendMessageWithTitle(QStringLiteral("Connected"), QStringLiteral("Office is up"),
                                       QStringLiteral("GROWLCONNECTED"));
    notifications.sendMessageWithTitle(QStringLiteral("Connected"), QStringLiteral("Office is up"),
                                       QStringLiteral("another name"));
    ASSERT_TRUE(eventuallyServingEvents([&] { return recorder.calls().size() == 2; }));

    for (const QVariantList& call : recorder.calls()) {
        ASSERT_EQ(call.size(), 8);
        EXPECT_EQ(call.at(0).toString(), QStringLiteral("Ravelock Pathmoor"));
        EXPECT_EQ(call.at(3).toString(), QStringLiteral("Connected"));
        EXPECT_EQ(call.at(4).toString(), QStringLiteral("Office is up"));
        const QVariantMap hints = qdbus_cast<QVariantMap>(call.at(6));
        EXPECT_TRUE(hints.value(QStringLiteral("suppress-sound")).toBool());
    }
    // Hints aside (compared above), the two posts are the same.
    EXPECT_EQ(recorder.calls().at(0).mid(0, 6), recorder.calls().at(1).mid(0, 6));
    service.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
    QDBusConnection::disconnectFromBus(QStringLiteral("notification-service"));
    QDBusConnection::disconnectFromBus(QStringLiteral("notification-poster"));
}

// Notification services read the body as markup (the notification specification's "body-markup");
// texts that name connections and servers must read as the text itself: "<West>" stays visible.
TEST(QFNotificationsTest, BodiesSayTheirTextWhateverSignsOfMarkupItHolds) {
    if (!PrivateSystemBus::available()) {
        GTEST_SKIP() << "needs dbus-daemon";
    }
    PrivateSystemBus bus;
    ASSERT_TRUE(bus.started());
    QDBusConnection service =
        QDBusConnection::connectToBus(bus.address(), QStringLiteral("markup-service"));
    QDBusConnection poster =
        QDBusConnection::connectToBus(bus.address(), QStringLiteral("markup-poster"));
    RecordingNotificationService recorder;
    ASSERT_TRUE(recorder.registerOn(service));
    const QString bodies[] = {
        QStringLiteral("<West> is up"),      QStringLiteral("R&D is up"),
        QStringLiteral("<b>Lab</b> is up"),  QStringLiteral("&amp; and &lt; as written"),
        QStringLiteral("\"quoted\" 'name'"), QStringLiteral("<img src=\"x.png\"/>"),
    };
    QFNotifications notifications(poster);
    for (const QString& body : bodies) {
        notifications.sendMessageWithTitle(QStringLiteral("Connected"), body,
                                           QStringLiteral("connected"));
    }
    ASSERT_TRUE(eventuallyServingEvents([&] { return recorder.calls().size() == 6; }));
    for (qsizetype i = 0; i < 6; ++i) {
        const QString sent = recorder.calls().at(i).at(4).toString();
        EXPECT_EQ(QTextDocumentFragment::fromHtml(sent).toPlainText(), bodies[i])
            << sent.toStdString();
    }
    service.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
    QDBusConnection::disconnectFromBus(QStringLiteral("markup-service"));
    QDBusConnection::disconnectFromBus(QStringLiteral("markup-poster"));
}

// A connection's name reads as written in the title and the text: a right-to-left override
// (U+202E) in it once showed the name, and the words after it, reversed in the notification.
TEST(QFNotificationsTest, NamesWithDirectionalControlsReadAsWritten) {
    if (!PrivateSystemBus::available()) {
        GTEST_SKIP() << "needs dbus-daemon";
    }
    PrivateSystemBus bus;
    ASSERT_TRUE(bus.started());
    QDBusConnection service =
        QDBusConnection::connectToBus(bus.address(), QStringLiteral("bidi-service"));
    QDBusConnection poster =
        QDBusConnection::connectToBus(bus.address(), QStringLiteral("bidi-poster"));
    RecordingNotificationService recorder;
    ASSERT_TRUE(recorder.registerOn(service));
    struct Case {
        QString name;
        QString shown;
    };
    const Case cases[] = {
        {QStringLiteral("Office\u202Egpj.exe"), QStringLiteral("Officegpj.exe")},
        {QStringLiteral("\u202DLab\u202C <West>"), QStringLiteral("Lab <West>")},
        {QStringLiteral("\u2067Lab \u2066North"), QStringLiteral("Lab North")},
        {QStringLiteral("\u05DE\u05E9\u05E8\u05D3 & Co"),
         QStringLiteral("\u2068\u05DE\u05E9\u05E8\u05D3 & Co Connected\u2069")},
    };
    QFNotifications notifications(poster);
    for (const Case& c : cases) {
        notifications.sendMessageWithTitle(c.name + QStringLiteral(" Connected"),
                                           c.name + QStringLiteral(" Connected"),
                                           QStringLiteral("connected"));
    }
    ASSERT_TRUE(eventuallyServingEvents([&] { return recorder.calls().size() == 4; }));
    for (qsizetype i = 0; i < 4; ++i) {
        const QString shown = cases[i].shown.endsWith(u'\u2069')
                                  ? cases[i].shown
                                  : cases[i].shown + QStringLiteral(" Connected");
        EXPECT_EQ(recorder.calls().at(i).at(3).toString().toStdString(), shown.toStdString());
        EXPECT_EQ(QTextDocumentFragment::fromHtml(recorder.calls().at(i).at(4).toString())
                      .toPlainText()
                      .toStdString(),
                  shown.toStdString());
    }
    service.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
    QDBusConnection::disconnectFromBus(QStringLiteral("bidi-service"));
    QDBusConnection::disconnectFromBus(QStringLiteral("bidi-poster"));
}

} // namespace
