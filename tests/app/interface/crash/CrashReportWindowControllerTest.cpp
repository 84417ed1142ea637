// The crash report window offscreen, sending to a loopback web server as a user would.
#include "app/interface/crash/CrashReportWindowController.h"
#include "app/core/support/QFAlerts.h"
#include "app/core/support/QFApplicationBundle.h"
#include "app/core/support/QFLocalizedStrings.h"
#include "tests/app/interface/prompts/PromptTestSupport.h"
#include "tests/support/net/LocalHttpServer.h"

#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace std::chrono_literals;

/// Once the window runs modally, does `act` on it (the window is its argument).
void whenShown(const std::function<void(CrashReportWindowController*)>& act) {
    // A zero timer fires only while an event loop runs, so the action can be queued before the
    // blocking showWindow() and still run inside it. The lambda copies act because the caller's
    // temporary std::function is gone by the time the timer fires.
    QTimer::singleShot(0, [act] {
        auto* window =
            dynamic_cast<CrashReportWindowController*>(QApplication::activeModalWidget());
        // No report window is modal yet, so the same action is queued again for a later turn of
        // the event loop.
        if (window == nullptr) {
            whenShown(act);
            return;
        }
        act(window);
    });
}

// Each test points the address preference at one path of the loopback server, queues the user's
// actions with whenShown() and then blocks in showWindow() until those actions end the window. The
// outcome, the requests the server recorded and the recorded alerts are compared only afterwards.
class CrashReportWindowControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ensureOffscreenApplication();
        // The config folder is moved before the shared preferences are reset, so that preferences
        // made from here on belong to the temporary root and not to the user running the tests.
        qputenv("XDG_CONFIG_HOME", m_root.file(QStringLiteral("config")).toUtf8());
        QFPreferences::resetSharedPreferences();
        // The window's texts come from the build's bundle.
        QFApplicationBundle::setPath(QString::fromLatin1(PATHMOOR_APP_BUNDLE));
        QFLocalizedStrings::reload();
        QFAlerts::clearRecorded();
        // One path per outcome: an accepted post, an error status, and a path the tests use for a
        // post that gets no answer in time.
        m_server.setResponse("/tools/crashreport/", {200, "thanks"});
        m_server.setResponse("/broken/", {500, "no"});
        m_server.setResponse("/slow/", {200, {}, true});
    }
    void TearDown() override {
        // The path is cleared before the reload, so that the strings of this bundle do not carry
        // over into later tests of the same process.
        QFApplicationBundle::setPath({});
        QFLocalizedStrings::reload();
        QFPreferences::resetSharedPreferences();
        qunsetenv("XDG_CONFIG_HOME");
    }
    // Has to run before Send is clicked and after SetUp(), whose reset would drop the value.
    void pointAt(const QString& path) {
        QFPreferences::userPreferences()->setObject(
            m_server.url(path), QString::fromLatin1(CrashReportSender::kAddressKey));
    }
    // The controls are found by object name, so renaming one in the window makes findChild()
    // return null here. click() runs the button's handler before it returns, which leaves the
    // window already sending when this method ends.
    static void fillAndSend(CrashReportWindowController* window) {
        window->findChild<QLineEdit*>(QStringLiteral("emailTextField"))
            ->setText(QStringLiteral("user@example.test"));
        window->findChild<QPlainTextEdit*>(QStringLiteral("commentsTextField"))
            ->setPlainText(QStringLiteral("It quit while connecting."));
        window->findChild<QPushButton*>(QStringLiteral("sendReportButton"))->click();
    }

    TemporaryRoot m_root;
    LocalHttpServer m_server;
    const QString m_report = QStringLiteral("Program: ravelock-pathmoor\nSignal: 11 SIGSEGV\n");
};

TEST_F(CrashReportWindowControllerTest, SendPostsTheReportWithTheUsersWords) {
    pointAt(QStringLiteral("/tools/crashreport/"));
    CrashReportWindowController window;
    window.setData(m_report);
    whenShown(fillAndSend);
    EXPECT_EQ(window.showWindow(), CrashReportOutcome::Sent);
    ASSERT_EQ(m_server.requests().size(), 1);
    // The expected body is built with the sender's own helpers, so this checks that the window
    // passes on the address, the comments and the report, each in its place; it does not check the
    // encoding itself.
    EXPECT_EQ(m_server.requests().first().body,
              CrashReportSender::postBody(CrashReportSender::reportText(
                  QStringLiteral("user@example.test"), QStringLiteral("It quit while connecting."),
                  m_report)));
    EXPECT_TRUE(QFAlerts::shown().isEmpty());
}

TEST_F(CrashReportWindowControllerTest, AFailedPostTellsTheUserAndEndsAsFailed) {
    struct Case {
        const char* name;
        QString path;
    } const cases[] = {
        {"an error page", QStringLiteral("/broken/")},
        {"no answer in time", QStringLiteral("/slow/")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case expects exactly one alert, so the one from the case before has to go.
        QFAlerts::clearRecorded();
        pointAt(c.path);
        CrashReportWindowController window;
        // Bounds the wait on the path that does not answer; the error page comes back without
        // needing it.
        window.sender().setTimeout(500ms);
        window.setData(m_report);
        // Set before the window runs, because the alert comes up inside showWindow(), where no
        // user can answer it.
        QFAlerts::setNextAnswer({});
        whenShown(fillAndSend);
        EXPECT_EQ(window.showWindow(), CrashReportOutcome::SendFailed);
        ASSERT_EQ(QFAlerts::shown().size(), 1);
        EXPECT_TRUE(QFAlerts::shown().first().text.contains(QStringLiteral("kept")))
            << QFAlerts::shown().first().text.toStdString();
    }
}

TEST_F(CrashReportWindowControllerTest, CancelWhileSendingEndsThePostAndTheWindow) {
    pointAt(QStringLiteral("/slow/"));
    CrashReportWindowController window;
    window.setData(m_report);
    whenShown([this](CrashReportWindowController* shown) {
        fillAndSend(shown);
        EXPECT_FALSE(
            shown->findChild<QPushButton*>(QStringLiteral("sendReportButton"))->isEnabled());
        // Cancel once the request has reached the server.
        auto* poll = new QTimer(shown);
        // Polling makes this a cancel in the middle of a post, not one before the request has
        // left. The timer stops before the click so that a later tick cannot click again, and as a
        // child of the window it goes away with it.
        QObject::connect(poll, &QTimer::timeout, shown, [this, shown, poll] {
            if (!m_server.requests().isEmpty()) {
                poll->stop();
                shown->findChild<QPushButton*>(QStringLiteral("cancelButton"))->click();
            }
        });
        poll->start(5);
    });
    EXPECT_EQ(window.showWindow(), CrashReportOutcome::Cancelled);
    EXPECT_FALSE(window.sender().isSending());
    EXPECT_FALSE(window.isVisible());
    EXPECT_TRUE(QFAlerts::shown().isEmpty());
}

TEST_F(CrashReportWindowControllerTest, ViewReportShowsTheReportAlone) {
    CrashReportWindowController window;
    window.setData(m_report);
    QString seen;
    // Capturing seen by reference works because showWindow() does not return until this action has
    // cancelled the window.
    whenShown([&seen](CrashReportWindowController* shown) {
        shown->findChild<QPushButton*>(QStringLiteral("viewReportButton"))->click();
        auto* sheet = shown->findChild<QDialog*>(QStringLiteral("viewReportSheet"));
        seen = sheet->findChild<QPlainTextEdit*>(QStringLiteral("reportTextField"))->toPlainText();
        // The sheet is closed first, then the window behind it is cancelled, which lets
        // showWindow() return.
        shown->closeButtonClicked();
        shown->findChild<QPushButton*>(QStringLiteral("cancelButton"))->click();
    });
    EXPECT_EQ(window.showWindow(), CrashReportOutcome::Cancelled);
    // Equality, not containment: no contact or comment lines may be added to what the user sees.
    EXPECT_EQ(seen, m_report);
}

} // namespace
