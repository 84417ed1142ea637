/** @brief The upgrade of a helper of the earlier generation, over a real legacy socket channel. */
#include "app/core/install/QFLegacyHelperChannel.h"

#include "app/core/legacyipc/QFTolvaneLegacyIPC.h"
#include "tests/app/core/install/BlessingFixture.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace {

using namespace std::chrono_literals;

/// The earlier helper's side of the legacy socket: records every request, offers automatic
/// update, runs `onUpdate` and `onUninstall` for those requests, and, while `holdUpdate` is set,
/// answers "updateHelper" only when `release` is called (a helper that never answers).
class EarlierHelper : public QFTolvaneLegacyIPCDelegate {
public:
    // Nothing is turned away here, whoever sends it, so no request is missing from the recorded
    // list because of validation.
    bool validateCommand(const QString&, const QVariantMap&,
                         const std::shared_ptr<QFTolvaneLegacyIPC>&) override {
        return true;
    }
    // Records the request and picks its action under the lock, then runs that action with the lock
    // released: `commands()` and `content()` take the same non-recursive mutex, and a callback
    // that swaps the installation may take a while.
    std::optional<QVariantMap> processCommand(const QString& command, const QVariantMap& content,
                                              int,
                                              const std::shared_ptr<QFTolvaneLegacyIPC>&) override {
        std::function<void()> action;
        {
            std::unique_lock lock(m_lock);
            // Recorded before the wait below, so a held "updateHelper" already shows in
            // `commands()` while its sender is still without an answer.
            m_requests.append(QVariantMap{{QStringLiteral("command"), command},
                                          {QStringLiteral("content"), content}});
            if (command == QStringLiteral("updateHelper")) {
                // The wait gives up the mutex while it blocks, so an "uninstallHelper" on another
                // connection can still be recorded. With `holdUpdate` false it passes at once, and
                // `m_release` is not reset, so after `release()` no later update is held either.
                m_released.wait(lock, [this] { return !holdUpdate || m_release; });
                action = onUpdate;
            } else if (command == QStringLiteral("uninstallHelper")) {
                action = onUninstall;
            }
        }
        // A test that sets no callback leaves an empty function, and calling that would throw.
        if (action) {
            action();
        }
        if (command == QStringLiteral("automaticUpdateSupport")) {
            return QVariantMap{{QStringLiteral("status"), QStringLiteral("OK")},
                               {QStringLiteral("updateSupport"), true}};
        }
        return std::nullopt;
    }
    // Names in order of arrival, copied under the lock because requests come in on the server's
    // threads while the test reads.
    QStringList commands() const {
        const std::scoped_lock lock(m_lock);
        QStringList names;
        for (const QVariantMap& request : m_requests) {
            names.append(request.value(QStringLiteral("command")).toString());
        }
        return names;
    }
    // An index past the end yields an empty map, so a request that never came fails the caller's
    // comparison instead of crashing the test.
    QVariantMap content(qsizetype index) const {
        const std::scoped_lock lock(m_lock);
        return m_requests.value(index).value(QStringLiteral("content")).toMap();
    }
    void release() {
        {
            // The flag changes under the mutex: otherwise a handler that has just tested it, but
            // does not sleep yet, could miss the notification and stay blocked.
            const std::scoped_lock lock(m_lock);
            m_release = true;
        }
        m_released.notify_all();
    }

    // Set before the server starts.
    bool holdUpdate = false;
    std::function<void()> onUpdate;
    std::function<void()> onUninstall;

private:
    mutable std::mutex m_lock; // guards m_requests, m_release
    std::condition_variable m_released;
    QList<QVariantMap> m_requests;
    bool m_release = false;
};

// Puts an `EarlierHelper` behind a real legacy server, next to the installation and the recording
// blesser of the base fixture. A test sets the callbacks first, then calls `serveLegacy()`, then
// lets the blessing object upgrade over the socket.
class QFLegacyHelperChannelTest : public QFBlessTolvaneHelperTest {
protected:
    void TearDown() override {
        // Must come first: a handler still held in "updateHelper" would keep its server thread
        // from ending, and the wait below would fail after five seconds. Releasing twice, or with
        // nobody waiting, does no harm.
        m_earlier->release();
        // Null in a test that never calls `serveLegacy()`.
        if (m_legacyServer) {
            m_legacyServer->shutdown();
            EXPECT_TRUE(m_legacyServer->waitUntilThreadsEnded(5s));
        }
        QFBlessTolvaneHelperTest::TearDown();
    }

    /// The earlier helper serving on the legacy socket of the paths table.
    void serveLegacy() {
        const QString path = QFTolvaneLegacyIPC::defaultSocketPath();
        // Binding a socket does not create the folders above it.
        QDir().mkpath(QFileInfo(path).absolutePath());
        m_legacyServer = QFTolvaneLegacyIPC::create(path, false);
        m_legacyServer->setDelegate(m_earlier);
        m_legacyServer->startServerOnThread();
        // The server comes up on its own thread, so a client that started before the socket file
        // exists could find nobody there.
        ASSERT_TRUE(eventually([&] { return QFile::exists(path); }));
    }

    std::shared_ptr<EarlierHelper> m_earlier = std::make_shared<EarlierHelper>();
    std::shared_ptr<QFTolvaneLegacyIPC> m_legacyServer;
};

TEST_F(QFLegacyHelperChannelTest, TheUpdateRequestReachesTheEarlierHelper) {
    install(Installed{.version = 58, .legacySocket = true});
    // It starts the application's copy, which installs a helper of the current generation.
    m_earlier->onUpdate = [this] {
        uninstall();
        install(Installed{});
        serve([](const QString&) { return std::nullopt; });
    };
    serveLegacy();
    QFBlessTolvaneHelper blessing = helper();
    blessing.setLegacyChannelFactory(QFLegacyHelperChannel::factory());
    ASSERT_EQ(blessing.helperNeedsInstallOrUpgrade(),
              QFBlessTolvaneHelper::kHelperNeedsLegacyUpgrade);

    EXPECT_TRUE(blessing.upgradeLegacyHelper());
    EXPECT_EQ(m_earlier->commands(), (QStringList{QStringLiteral("automaticUpdateSupport"),
                                                  QStringLiteral("updateHelper")}));
    EXPECT_EQ(m_earlier->content(1).value(QStringLiteral("appBundlePath")), m_bundle.path());
    // The earlier helper did the replacement itself, so the blesser was never asked.
    EXPECT_TRUE(m_blesser->blessed().isEmpty());
    EXPECT_FALSE(blessing.upgradeTimeout());
    // Polled, because the server notices a closed connection on its own threads, some time after
    // the upgrade has returned.
    EXPECT_TRUE(eventually([this] { return m_legacyServer->clientCount() == 0; }))
        << "the upgrade leaves no legacy connection open";
}

TEST_F(QFLegacyHelperChannelTest, AnEarlierHelperThatNeverAnswersIsBlessedOverAfterTheWatchdog) {
    install(Installed{.version = 58, .legacySocket = true});
    m_earlier->holdUpdate = true;
    m_earlier->onUninstall = [this] { uninstall(); };
    serveLegacy();
    // The blessing must find the old units gone: "uninstallHelper" came on a new legacy channel.
    m_blesser->setOnBless(
        [this] { EXPECT_FALSE(QFile::exists(QFPaths::path(QFPaths::Key::HelperServiceUnit))); });
    QFBlessTolvaneHelper blessing = helper();
    blessing.setLegacyChannelFactory(QFLegacyHelperChannel::factory());
    ASSERT_EQ(blessing.helperNeedsInstallOrUpgrade(),
              QFBlessTolvaneHelper::kHelperNeedsLegacyUpgrade);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(blessing.upgradeLegacyHelper());
    // Ten ticks make 200 ms; the limit of five seconds leaves room for a slow machine and still
    // catches an upgrade that waits for the held answer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "ten watchdog ticks of 20 ms";
    EXPECT_TRUE(blessing.upgradeTimeout());
    EXPECT_TRUE(
        log().contains(QStringLiteral("Attempting manual upgrade of helper due to timeout...")));
    // The third request arrives while the second is still unanswered.
    EXPECT_EQ(m_earlier->commands(),
              (QStringList{QStringLiteral("automaticUpdateSupport"), QStringLiteral("updateHelper"),
                           QStringLiteral("uninstallHelper")}));
    EXPECT_EQ(m_blesser->blessed().size(), 1);
    // The held request ends once answered; then no connection of the upgrade is left.
    m_earlier->release();
    EXPECT_TRUE(eventually([this] { return m_legacyServer->clientCount() == 0; }));
}

TEST_F(QFLegacyHelperChannelTest, ALegacySocketNobodyServesIsBlessedOver) {
    install(Installed{.version = 58, .legacySocket = true});
    // No server was started, yet the state below is still the legacy one: it follows from what is
    // installed, not from an answer on the socket.
    QFBlessTolvaneHelper blessing = helper();
    blessing.setLegacyChannelFactory(QFLegacyHelperChannel::factory());
    ASSERT_EQ(blessing.helperNeedsInstallOrUpgrade(),
              QFBlessTolvaneHelper::kHelperNeedsLegacyUpgrade);
    EXPECT_TRUE(blessing.upgradeLegacyHelper());
    // A channel that cannot be opened leads to the blessing directly, without using up the
    // watchdog. The log text checked next differs from the timeout's, which goes on with "due to
    // timeout" after "helper".
    EXPECT_FALSE(blessing.upgradeTimeout());
    EXPECT_TRUE(log().contains(QStringLiteral("Attempting manual upgrade of helper...")));
    EXPECT_EQ(m_blesser->blessed().size(), 1);
}

} // namespace
