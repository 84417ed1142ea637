// Quitting the application while a thread of its connections still runs: the quit waits for the
// thread, so the program never ends under it.
#include "app/core/TolvaneAppDelegate.h"
#include "app/core/connections/OstrelleVPNGUIConnection.h"
#include "app/core/connections/TolvaneAppConnectionParts.h"
#include "app/core/connections/VPNConnectionManager.h"
#include "app/core/support/QFApplicationBundle.h"
#include "app/core/support/QFConnectionThreads.h"
#include "app/core/support/QFLocalizedStrings.h"
#include "framework/config/preferences/QFPreferences.h"
#include "tests/app/AppTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/system/TemporaryRoot.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QTimer>

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>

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

/// The application's connection parts; the quit's first step runs `quitStarted`.
class QuitRecordingParts : public TolvaneAppConnectionParts {
public:
    void startCrashReporting() override {}
    void installVPPBundle() override {}
    void offerMoveToApplications() override {}
    bool installOrUpgradeHelper() override { return true; }
    void startMoveWatcher() override {}
    void removeStatusItem() override {
        if (quitStarted) {
            quitStarted();
        }
    }

    std::function<void()> quitStarted;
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

    TemporaryRoot m_root;
    std::shared_ptr<TolvaneAppDelegate> m_delegate;
};

// An attempt that began just before the quit has set no state yet, so the manager counts no
// connection up and answers "now". The quit must still wait for the attempt's thread (which the
// manager takes down as soon as it shows), or the program ends under it.
TEST_F(TolvaneAppQuitTest, AnAttemptThatBeganJustBeforeTheQuitEndsBeforeTheApplication) {
    writeProfile(QStringLiteral("1"), "#tolvane name Office\nremote 127.0.0.1\n");
    auto owned = std::make_unique<QuitRecordingParts>();
    QuitRecordingParts* parts = owned.get();
    m_delegate = TolvaneAppDelegate::create(std::move(owned));
    parts->createConnectionManager();
    const auto manager = parts->connectionManager();
    const auto connection = std::dynamic_pointer_cast<OstrelleVPNGUIConnection>(
        manager->getConnectionById(QStringLiteral("1")));
    ASSERT_TRUE(connection);
    connection->setHelperSocketPath(m_root.file(QStringLiteral("no-helper.sock")));
    const auto reports = std::make_shared<HoldingReports>(manager);
    connection->setDelegate(reports);
    // The attempt goes on once the main thread serves its events again after the quit began.
    parts->quitStarted = [reports] {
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

} // namespace
