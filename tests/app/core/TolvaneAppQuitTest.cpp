// Quitting the application while a thread of its connections still runs: the quit waits for the
// thread, so the program never ends under it; and nothing a thread asks of the user after the quit
// began, or has open when it begins, holds the quit up.
#include "app/core/TolvaneAppDelegate.h"
#include "app/core/connections/ConnectionStartupHooks.h"
#include "app/core/connections/OstrelleVPNGUIConnection.h"
#include "app/core/connections/VPNConnectionManager.h"
#include "app/core/support/QFAlerts.h"
#include "app/core/support/QFApplicationBundle.h"
#include "app/core/support/QFConnectionThreads.h"
#include "app/core/support/QFLocalizedStrings.h"
#include "app/core/support/QFUtilities.h"
#include "app/interface/prompts/QFMessageBoxPresenter.h"
#include "framework/config/preferences/QFPreferences.h"
#include "tests/app/AppTestSupport.h"
#include "tests/app/core/connections/ScriptedHelper.h"
#include "tests/support/Eventually.h"
#include "tests/support/system/files/TemporaryRoot.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QMetaObject>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>

namespace {

using namespace std::chrono_literals;

/// Passes a connection's reports on to its manager, but holds the first log line (an attempt's
/// first step, before it has set any state) until released.
class HoldingReports : public QFVPNGUIConnectionDelegate {
public:
    explicit HoldingReports(std::shared_ptr<VPNConnectionManager> manager)
        : m_manager(std::move(manager)) {}

    void release() {
        {
            const std::scoped_lock lock(m_lock);
            m_released = true;
        }
        m_changed.notify_all();
    }
    bool holding() const {
        const std::scoped_lock lock(m_lock);
        return m_holding;
    }

    void stateChanged(qint64 state, VPNGUIConnection& connection) override {
        m_manager->stateChanged(state, connection);
    }
    void logChanged(qint64 level, const QString& line, VPNGUIConnection& connection) override {
        {
            std::unique_lock lock(m_lock);
            m_holding = !m_released;
            m_changed.wait(lock, [&] { return m_released; });
            m_holding = false;
        }
        m_manager->logChanged(level, line, connection);
    }
    void trafficRateUpdate(qint64 inRate, qint64 outRate, VPNGUIConnection& connection) override {
        m_manager->trafficRateUpdate(inRate, outRate, connection);
    }

private:
    const std::shared_ptr<VPNConnectionManager> m_manager;
    mutable std::mutex m_lock; // guards m_released, m_holding
    std::condition_variable m_changed;
    bool m_released = false;
    bool m_holding = false;
};

/// The application's connection hooks; the quit's first step runs `quitStarted`, start-up's crash
/// report step runs `crashReportShown`, the steps after it and the server questions are counted
/// (a question is allowed).
class QuitRecordingHooks : public ConnectionStartupHooks {
public:
    void startCrashReporting() override {
        if (crashReportShown) {
            crashReportShown();
        }
    }
    void installVPPBundle() override {}
    void offerMoveToApplications() override {}
    bool installOrUpgradeHelper() override {
        ++laterSteps;
        return true;
    }
    void startMoveWatcher() override {}
    bool authoriseServer(const QString&, int) override {
        ++serverQuestions;
        return true;
    }
    void removeStatusItem() override {
        if (quitStarted) {
            quitStarted();
        }
    }

    std::function<void()> quitStarted;
    std::function<void()> crashReportShown;
    int laterSteps = 0;
    std::atomic<int> serverQuestions{0};
};

class TolvaneAppQuitTest : public ::testing::Test {
protected:
    void SetUp() override {
        qputenv("XDG_DATA_HOME", m_root.file(QStringLiteral("data")).toUtf8());
        qputenv("XDG_CONFIG_HOME", m_root.file(QStringLiteral("config")).toUtf8());
        QFPreferences::resetSharedPreferences();
        QFApplicationBundle::setPath(QString::fromLatin1(PATHMOOR_APP_BUNDLE));
        QFLocalizedStrings::reload();
    }
    void TearDown() override {
        expectConnectionThreadsEnded();
        QFAlerts::setPresenter(nullptr);
        QFAlerts::clearRecorded();
        m_delegate.reset();
        QFApplicationBundle::setPath({});
        QFLocalizedStrings::reload();
        QFPreferences::resetSharedPreferences();
        qunsetenv("XDG_DATA_HOME");
        qunsetenv("XDG_CONFIG_HOME");
    }

    void writeProfile(const QString& id, const QByteArray& text) {
        const QString path =
            m_root.file(QStringLiteral("data/TolvaneVPP/OstrelleSSL/%1/config.conf").arg(id));
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }
    /// Runs the application's event loop until the delegate quits it; false when it did not
    /// within a minute.
    static bool runUntilQuit() {
        QTimer backstop;
        backstop.setSingleShot(true);
        QObject::connect(&backstop, &QTimer::timeout, qApp, &QCoreApplication::quit);
        backstop.start(60s);
        QCoreApplication::exec();
        return backstop.isActive();
    }

    /// The application (its connection hooks, the quit's waits shortened as `timing` says) with
    /// Office's attempt under way against a helper the test plays, which has reported `state`.
    /// Fills `m_helper`, `m_hooks` and `m_connection`.
    void startAttempt(qint64 state, const TolvaneAppDelegate::Timing& timing = {}) {
        writeProfile(QStringLiteral("1"), "#tolvane name Office\nremote 127.0.0.1\n");
        m_helper = std::make_shared<ScriptedHelper>(m_root.file(QStringLiteral("helper.sock")));
        ASSERT_TRUE(m_helper->listen());
        auto owned = std::make_unique<QuitRecordingHooks>();
        m_hooks = owned.get();
        m_delegate = TolvaneAppDelegate::create(std::move(owned), timing);
        m_hooks->createConnectionManager();
        m_connection = std::dynamic_pointer_cast<OstrelleVPNGUIConnection>(
            m_hooks->connectionManager()->getConnectionById(QStringLiteral("1")));
        ASSERT_TRUE(m_connection);
        m_connection->setHelperSocketPath(m_root.file(QStringLiteral("helper.sock")));
        m_connection->connect();
        ASSERT_TRUE(eventuallyServingEvents(
            [&] { return !m_helper->requests(QStringLiteral("startOstrelleSSL")).isEmpty(); },
            10s));
        m_helper->state(state);
        ASSERT_TRUE(
            eventuallyServingEvents([&] { return m_connection->getState() == state; }, 10s));
    }

    TemporaryRoot m_root;
    std::shared_ptr<TolvaneAppDelegate> m_delegate;
    std::shared_ptr<ScriptedHelper> m_helper;
    QuitRecordingHooks* m_hooks = nullptr; // owned by m_delegate
    std::shared_ptr<OstrelleVPNGUIConnection> m_connection;
};

// An attempt that began just before the quit has set no state yet, so the manager counts no
// connection up and answers "now". The quit must still wait for the attempt's thread (which the
// manager takes down as soon as it shows), or the program ends under it.
TEST_F(TolvaneAppQuitTest, AnAttemptThatBeganJustBeforeTheQuitEndsBeforeTheApplication) {
    writeProfile(QStringLiteral("1"), "#tolvane name Office\nremote 127.0.0.1\n");
    auto owned = std::make_unique<QuitRecordingHooks>();
    QuitRecordingHooks* hooks = owned.get();
    m_delegate = TolvaneAppDelegate::create(std::move(owned));
    hooks->createConnectionManager();
    const auto manager = hooks->connectionManager();
    const auto connection = std::dynamic_pointer_cast<OstrelleVPNGUIConnection>(
        manager->getConnectionById(QStringLiteral("1")));
    ASSERT_TRUE(connection);
    connection->setHelperSocketPath(m_root.file(QStringLiteral("no-helper.sock")));
    const auto reports = std::make_shared<HoldingReports>(manager);
    connection->setDelegate(reports);
    // The attempt goes on once the main thread serves its events again after the quit began.
    hooks->quitStarted = [reports] {
        QMetaObject::invokeMethod(
            qApp, [reports] { reports->release(); }, Qt::QueuedConnection);
    };

    connection->connect();
    ASSERT_TRUE(eventually([&] { return reports->holding(); }));
    m_delegate->terminate();
    const bool quit = runUntilQuit();

    EXPECT_TRUE(quit) << "the application did not quit";
    EXPECT_FALSE(connection->getConnectionHasStarted())
        << "the attempt's thread still ran when the application quit";
    EXPECT_EQ(connection->getState(), VPNGUIConnection::Disconnected);
    EXPECT_EQ(QFConnectionThreads::running(), 0);
    reports->release();
    EXPECT_TRUE(eventuallyServingEvents([&] { return !connection->getConnectionHasStarted(); }));
}

/// The titles of the message boxes that came on screen while it lived; `firstShown` runs once, as
/// soon as the first one is on screen (inside the loop that the box runs).
class ShownMessageBoxes {
public:
    explicit ShownMessageBoxes(std::function<void()> firstShown = {})
        : m_firstShown(std::move(firstShown)) {
        QObject::connect(&m_poll, &QTimer::timeout, [this] {
            for (QWidget* window : QApplication::topLevelWidgets()) {
                auto* box = qobject_cast<QMessageBox*>(window);
                if (box != nullptr && box->isVisible() && !m_titles.contains(box->text())) {
                    m_titles.append(box->text());
                    if (m_firstShown) {
                        std::exchange(m_firstShown, nullptr)();
                    }
                }
            }
        });
        m_poll.start(10);
    }
    QStringList titles() const { return m_titles; }

private:
    std::function<void()> m_firstShown;
    QTimer m_poll;
    QStringList m_titles;
};

// The issue's own case: the helper reports a refused login (AUTH_FAILED) after the quit began, as
// when the server's refusal crosses the user's Quit. Its alert would wait for an answer that no
// one gives after a quit, and the connection's thread with it, so the connection never went down
// and the quit never ended.
TEST_F(TolvaneAppQuitTest, ARefusalReportedAfterTheQuitBeganIsNotShownAndTheQuitEnds) {
    QFAlerts::setPresenter(std::make_unique<QFMessageBoxPresenter>());
    ASSERT_NO_FATAL_FAILURE(startAttempt(VPNGUIConnection::Authenticating));
    const auto helper = m_helper;
    const auto connection = m_connection;

    m_hooks->quitStarted = [&] {
        helper->send(QStringLiteral("vpnLogChanged"),
                     {{QStringLiteral("logLevel"), 3},
                      {QStringLiteral("logLine"), QStringLiteral("AUTH_FAILED")}});
    };
    // The engine goes down on the disconnect the quit sends, and says so.
    QTimer engine;
    QObject::connect(&engine, &QTimer::timeout, [&] {
        if (!helper->requests(QStringLiteral("disconnect")).isEmpty()) {
            engine.stop();
            helper->state(VPNGUIConnection::Disconnecting);
            helper->state(VPNGUIConnection::Disconnected);
        }
    });
    engine.start(10);
    const ShownMessageBoxes boxes;
    m_delegate->terminate();
    const bool quit = runUntilQuit();

    EXPECT_TRUE(quit) << "the application did not quit";
    EXPECT_EQ(boxes.titles(), QStringList()) << "an alert came on screen after the quit";
    const QList<QFAlertRequest> asked = QFAlerts::shown();
    ASSERT_EQ(asked.size(), 1) << "the refusal was not handled after the quit began";
    EXPECT_EQ(asked.constFirst().title,
              QFLocalizedStrings::textNamingConnection(QStringLiteral("AUTHFAILED"),
                                                       QStringLiteral("Office")));
    EXPECT_EQ(connection->getState(), VPNGUIConnection::Disconnected);
}

// An alert already open when the quit begins (a signal ends the session, say) is closed by it,
// answered as the user's dismissal would be: its second button, which is the choice that changes
// nothing ("Quit" beside "Install"). The thread that asked goes on at once.
TEST_F(TolvaneAppQuitTest, AnAlertOpenWhenTheQuitBeginsIsClosedAndAnsweredAsDismissed) {
    // As in the application: only its quit ends it, not the last window's closing (the alert's).
    QApplication::setQuitOnLastWindowClosed(false);
    QFAlerts::setPresenter(std::make_unique<QFMessageBoxPresenter>());
    m_delegate = TolvaneAppDelegate::create(std::make_unique<QuitRecordingHooks>());
    std::atomic<int> answer{0};
    ASSERT_TRUE(QFConnectionThreads::start([&answer] {
        answer = QFUtilities::displayAlertWithTitle(
            QStringLiteral("Helper Tool Installation"), QStringLiteral("Install it now?"),
            QStringLiteral("Install"), QStringLiteral("Quit"));
    }));
    const ShownMessageBoxes boxes([&] { m_delegate->terminate(); });
    bool threadEndedBeforeTheLoop = false;
    const QObject receiver;
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, &receiver,
                     [&] { threadEndedBeforeTheLoop = QFConnectionThreads::running() == 0; });
    const bool quit = runUntilQuit();

    EXPECT_TRUE(quit) << "the application did not quit";
    EXPECT_EQ(boxes.titles(), QStringList{QStringLiteral("Helper Tool Installation")});
    EXPECT_EQ(answer, kAlertSecondButton);
    EXPECT_TRUE(threadEndedBeforeTheLoop) << "the alert's thread still waited when the quit ended";
    QApplication::setQuitOnLastWindowClosed(true);
}

// A helper that never reports the connection down (its engine stuck on a server that does not
// answer the logout, say): the quit goes on without it after its limit, and the helper ends the
// connection when the program's channels go.
TEST_F(TolvaneAppQuitTest, AConnectionThatNeverGoesDownHoldsTheQuitNoLongerThanItsLimit) {
    TolvaneAppDelegate::Timing timing;
    timing.quitDisconnectLimit = 500ms;
    timing.quitThreadsLimit = 500ms;
    ASSERT_NO_FATAL_FAILURE(startAttempt(VPNGUIConnection::Connecting, timing));
    const auto helper = m_helper;
    const auto connection = m_connection;

    m_delegate->terminate();
    const bool quit = runUntilQuit();

    EXPECT_TRUE(quit) << "the application did not quit";
    EXPECT_FALSE(helper->requests(QStringLiteral("disconnect")).isEmpty());
    EXPECT_NE(connection->getState(), VPNGUIConnection::Disconnected);
    // What the helper does once the program's channel has gone, for the test's own end.
    helper->state(VPNGUIConnection::Disconnected);
    EXPECT_TRUE(eventuallyServingEvents([&] { return !connection->getConnectionHasStarted(); }));
}

// The session ends (SIGTERM) while a window of start-up waits for the user (the crash report's,
// the helper installation's): its loop serves the quit, and start-up goes no further once the
// window is done, or it would connect to the helper and put its menu up after the quit.
TEST_F(TolvaneAppQuitTest, AQuitWhileAStartUpWindowWaitsEndsStartUpThere) {
    TolvaneAppDelegate::Timing timing;
    timing.connectAttempts = 1;
    timing.pingLimit = 100ms;
    timing.retryDelay = 10ms;
    auto owned = std::make_unique<QuitRecordingHooks>();
    QuitRecordingHooks* hooks = owned.get();
    m_delegate = TolvaneAppDelegate::create(std::move(owned), timing);
    hooks->crashReportShown = [&] {
        m_delegate->terminate();
        QCoreApplication::processEvents(); // the window's own loop
    };
    QTimer::singleShot(0, m_delegate.get(), [&] { m_delegate->applicationDidFinishLaunching(); });
    const bool quit = runUntilQuit();

    EXPECT_TRUE(quit) << "the application did not quit";
    EXPECT_TRUE(m_delegate->quitHasBegun());
    EXPECT_EQ(hooks->laterSteps, 0) << "start-up went on after the quit";
    EXPECT_FALSE(hooks->hasConnectionManager());
    EXPECT_FALSE(m_delegate->appHasLaunched());
}

// A connection the update feed asks to make, to a server the user did not start, is a question in
// a window: after the quit began no one would answer it, and it is refused without a window.
TEST_F(TolvaneAppQuitTest, NoServerIsAuthorisedAfterTheQuitBegan) {
    auto owned = std::make_unique<QuitRecordingHooks>();
    QuitRecordingHooks* hooks = owned.get();
    m_delegate = TolvaneAppDelegate::create(std::move(owned));
    const auto ask = [&] {
        std::atomic<int> allowed{-1};
        EXPECT_TRUE(QFConnectionThreads::start([&] {
            allowed = m_delegate->authoriseServer(QStringLiteral("vpn.example.test"), 443) ? 1 : 0;
        }));
        EXPECT_TRUE(eventuallyServingEvents([&] { return allowed != -1; }));
        return allowed == 1;
    };
    EXPECT_TRUE(ask()) << "asked before the quit";
    EXPECT_EQ(hooks->serverQuestions, 1);
    m_delegate->terminate();
    ASSERT_TRUE(eventuallyServingEvents([&] { return m_delegate->quitHasBegun(); }));
    EXPECT_FALSE(ask());
    EXPECT_EQ(hooks->serverQuestions, 1) << "a window asked after the quit";
}

} // namespace
