// Notifications reach a recording notification service of the test's own, on a private bus.
#include "app/core/desktop/QFNotifications.h"
#include "tests/app/AppTestSupport.h"
#include "tests/app/core/desktop/RecordingNotificationService.h"
#include "tests/support/system/bus/PrivateSystemBus.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMetaType>
#include <QTextDocumentFragment>

#include <gtest/gtest.h>

#include <memory>

namespace {

/// A private bus with a recording notification service on one connection and the posts on
/// another.
class QFNotificationsTest : public ::testing::Test {
protected:
    // The order matters: the bus must be up before either connection, and the recorder must own
    // the service name before a test posts to it. On a skip m_bus stays null, which TearDown
    // relies on.
    void SetUp() override {
        if (!PrivateSystemBus::available()) {
            GTEST_SKIP() << "needs dbus-daemon";
        }
        m_bus = std::make_unique<PrivateSystemBus>();
        ASSERT_TRUE(m_bus->started());
        // The two connections need different names, because Qt hands back the existing connection
        // when a name is already in use.
        m_service = QDBusConnection::connectToBus(m_bus->address(), kServiceName);
        m_poster = QDBusConnection::connectToBus(m_bus->address(), kPosterName);
        ASSERT_TRUE(m_service.isConnected());
        ASSERT_TRUE(m_poster.isConnected());
        ASSERT_TRUE(m_recorder.registerOn(m_service));
    }
    // Runs after a skipped or failed SetUp too, hence the test for m_bus: without a bus there is
    // nothing to unregister or disconnect.
    void TearDown() override {
        if (m_bus) {
            // The recorder is the last member and so is destroyed first. Taking it off its path
            // here keeps the connection from holding on to an object that is gone.
            m_service.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
            QDBusConnection::disconnectFromBus(kServiceName);
            QDBusConnection::disconnectFromBus(kPosterName);
        }
    }

    static inline const QString kServiceName = QStringLiteral("notification-service");
    static inline const QString kPosterName = QStringLiteral("notification-poster");
    std::unique_ptr<PrivateSystemBus> m_bus;
    // QDBusConnection has no default constructor, so both start as unconnected placeholders that
    // SetUp replaces.
    QDBusConnection m_service{QString()};
    QDBusConnection m_poster{QString()};
    RecordingNotificationService m_recorder;
};

// Posts the same title and text under two different names and expects two deliveries that agree,
// each asking the service for silence.
TEST_F(QFNotificationsTest, EachPostIsDeliveredSilentlyWhateverItsName) {
    QFNotifications notifications(m_poster);
    notifications.sendMessageWithTitle(QStringLiteral("Connected"), QStringLiteral("Office is up"),
                                       QStringLiteral("GROWLCONNECTED"));
    notifications.sendMessageWithTitle(QStringLiteral("Connected"), QStringLiteral("Office is up"),
                                       QStringLiteral("another name"));
    // The recorder is called from this thread's event loop, so waiting has to serve events or no
    // call would ever arrive. The assertion also guarantees the entries that at(0) and at(1) read
    // below.
    ASSERT_TRUE(eventuallyServingEvents([&] { return m_recorder.calls().size() == 2; }));

    for (const QVariantList& call : m_recorder.calls()) {
        // Notify's arguments go by position: 0 is the application name, 3 the title, 4 the text, 6
        // the hints. The size is asserted first, since at() must not go past the end.
        ASSERT_EQ(call.size(), 8);
        EXPECT_EQ(call.at(0).toString(), QStringLiteral("Ravelock Pathmoor"));
        EXPECT_EQ(call.at(3).toString(), QStringLiteral("Connected"));
        EXPECT_EQ(call.at(4).toString(), QStringLiteral("Office is up"));
        // The hints arrive as a map still in D-Bus form inside the variant, so they have to be
        // unpacked before a key can be read. That is also why the comparison after the loop takes
        // only arguments 0 to 5.
        const QVariantMap hints = qdbus_cast<QVariantMap>(call.at(6));
        EXPECT_TRUE(hints.value(QStringLiteral("suppress-sound")).toBool());
    }
    // Hints aside (compared above), the two posts are the same.
    EXPECT_EQ(m_recorder.calls().at(0).mid(0, 6), m_recorder.calls().at(1).mid(0, 6));
}

// Notification services read the body as markup (the notification specification's "body-markup");
// texts that name connections and servers must read as the text itself: "<West>" stays visible.
TEST_F(QFNotificationsTest, BodiesSayTheirTextWhateverSignsOfMarkupItHolds) {
    // Covers what a markup reader would swallow or change: text that looks like a tag, a lone
    // ampersand, entities meant literally, quotes, and an element without any text of its own.
    const QString bodies[] = {
        QStringLiteral("<West> is up"),      QStringLiteral("R&D is up"),
        QStringLiteral("<b>Lab</b> is up"),  QStringLiteral("&amp; and &lt; as written"),
        QStringLiteral("\"quoted\" 'name'"), QStringLiteral("<img src=\"x.png\"/>"),
    };
    QFNotifications notifications(m_poster);
    for (const QString& body : bodies) {
        notifications.sendMessageWithTitle(QStringLiteral("Connected"), body,
                                           QStringLiteral("connected"));
    }
    // Six is the number of bodies above. The calls are recorded in the order of posting, so index
    // i pairs a call with its body.
    ASSERT_TRUE(eventuallyServingEvents([&] { return m_recorder.calls().size() == 6; }));
    for (qsizetype i = 0; i < 6; ++i) {
        const QString sent = m_recorder.calls().at(i).at(4).toString();
        // Reads the body the way a service would and compares the visible text, which leaves the
        // form of escaping open. "<West> is up" must arrive as something like "&lt;West&gt; is
        // up"; sent raw, "<West>" would be taken for a tag and vanish.
        EXPECT_EQ(QTextDocumentFragment::fromHtml(sent).toPlainText(), bodies[i])
            << sent.toStdString();
    }
}

// A connection's name reads as written in the title and the text: a right-to-left override
// (U+202E) in it once showed the name, and the words after it, reversed in the notification.
TEST_F(QFNotificationsTest, NamesWithDirectionalControlsReadAsWritten) {
    // The name as given, and what must be seen of it. A shown text that ends in U+2069 is already
    // the complete message; the others still lack the " Connected" that is posted with them.
    struct Case {
        QString name;
        QString shown;
    };
    // In the first three the directional controls are dropped and the rest is kept: "Office",
    // U+202E, "gpj.exe" becomes "Officegpj.exe". The last has right-to-left letters and no
    // controls, so the whole message is kept and enclosed in an isolate, U+2068 to U+2069.
    const Case cases[] = {
        {QStringLiteral("Office\u202Egpj.exe"), QStringLiteral("Officegpj.exe")},
        {QStringLiteral("\u202DLab\u202C <West>"), QStringLiteral("Lab <West>")},
        {QStringLiteral("\u2067Lab \u2066North"), QStringLiteral("Lab North")},
        {QStringLiteral("\u05DE\u05E9\u05E8\u05D3 & Co"),
         QStringLiteral("\u2068\u05DE\u05E9\u05E8\u05D3 & Co Connected\u2069")},
    };
    QFNotifications notifications(m_poster);
    for (const Case& c : cases) {
        notifications.sendMessageWithTitle(c.name + QStringLiteral(" Connected"),
                                           c.name + QStringLiteral(" Connected"),
                                           QStringLiteral("connected"));
    }
    ASSERT_TRUE(eventuallyServingEvents([&] { return m_recorder.calls().size() == 4; }));
    for (qsizetype i = 0; i < 4; ++i) {
        // For the first case this gives "Officegpj.exe Connected". The last is taken as it stands,
        // since its closing U+2069 comes after the word "Connected".
        const QString shown = cases[i].shown.endsWith(u'\u2069')
                                  ? cases[i].shown
                                  : cases[i].shown + QStringLiteral(" Connected");
        // The title is compared as sent, whereas the text below is first read as markup, because
        // only the text is escaped.
        EXPECT_EQ(m_recorder.calls().at(i).at(3).toString().toStdString(), shown.toStdString());
        EXPECT_EQ(QTextDocumentFragment::fromHtml(m_recorder.calls().at(i).at(4).toString())
                      .toPlainText()
                      .toStdString(),
                  shown.toStdString());
    }
}

} // namespace
