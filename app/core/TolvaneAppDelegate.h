/** @brief The application delegate: start-up, shutdown, the global helper channel, idle disconnect
 *  and the backup pause. */
#pragma once

#include "app/core/StartupHooks.h"
#include "framework/core/threads/QFSerialQueue.h"
#include "framework/ipc/QFTolvaneIPCDelegate.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

class QFTolvaneIPCConnection;
class VPPConnectionUpdate;

/// The one hub every part of the application reaches (`shared()`). It runs start-up in its fixed
/// order, owns the global channel to the helper for the whole run (losing it ends the
/// application after an alert), quits through `applicationShouldTerminate`, disconnects all
/// after the configured idle time, and pauses backups while connections are up. At the end of
/// start-up it makes the connection update feed's client, which checks at once, every hour and
/// five seconds after a connection comes up, and applies packages through the manager.
///
/// Thread contract: made, started and terminated on the main thread. `getTolvaneIPC` from any
/// thread. `updateActiveConnectionsWithCount` from any thread. The channel's callbacks arrive on
/// the channel's queues. `processUpdatedConnections` and `connectionInConnectingState` from the
/// update feed's threads; `authoriseServer` from worker threads.
class TolvaneAppDelegate : public QObject,
                           public QFTolvaneIPCDelegate,
                           public std::enable_shared_from_this<TolvaneAppDelegate> {
public:
    /// Waits of the helper connection; tests shorten them.
    struct Timing {
        int connectAttempts = 12;
        std::chrono::milliseconds pingLimit{10'000};
        std::chrono::milliseconds retryDelay{500};
        std::chrono::milliseconds idleCheckInterval{60'000};
        /// How long a minute of the `IdleTime` setting lasts.
        std::chrono::milliseconds idleMinute{60'000};
        /// From a connection coming up to the update feed's check.
        std::chrono::milliseconds updateCheckAfterConnect{5000};
        /// From the quit's start to its going on without the connections that are still not
        /// down: beyond the engine's longest way down (its logout after a disconnect).
        std::chrono::milliseconds quitDisconnectLimit{20'000};
        /// How long the quit then waits for the connections' threads.
        std::chrono::milliseconds quitThreadsLimit{10'000};
        /// How long a connection's script that starts after the quit began (one on its way
        /// down) may run before it is ended; one running when the quit begins is ended at once.
        std::chrono::milliseconds quitScriptAllowance{1'500};
    };

    /// The delegate becomes the application's (`shared()`) until it is destroyed.
    static std::shared_ptr<TolvaneAppDelegate> create(std::unique_ptr<StartupHooks> hooks,
                                                      Timing timing);
    static std::shared_ptr<TolvaneAppDelegate> create(std::unique_ptr<StartupHooks> hooks);
    static std::shared_ptr<TolvaneAppDelegate> shared();

    TolvaneAppDelegate(std::unique_ptr<StartupHooks> hooks, Timing timing);
    ~TolvaneAppDelegate() override;

    /// The start-up sequence. Ends early (and has asked the application to quit) when the system
    /// is too new, the helper installation fails or the helper cannot be reached.
    void applicationDidFinishLaunching();
    /// Shutdown: nothing asks the user any more (alerts open are closed, later ones not shown),
    /// status item and windows go, then the manager decides. Quits the event loop at once when
    /// the answer is Now; after a Later answer, once the connections are down, and at the latest
    /// after `Timing::quitDisconnectLimit`. A quit under way is not begun again (Later).
    StartupHooks::TerminateReply applicationShouldTerminate();
    /// The manager's call after a Later answer, once its last connection is down. Waits (a
    /// bounded time, serving events) for the connections' threads and closes the global channel
    /// before it quits the event loop, so no thread of theirs outlives the program. Runs once.
    void replyToApplicationShouldTerminate(bool shouldTerminate);
    /// Asks for a quit from any thread; shutdown then runs on the main thread.
    void terminate();
    /// Any thread: a quit was asked while start-up may hold the main loop, where the quit runs.
    /// The attempts to reach the helper end at once (a helper that does not answer holds each for
    /// its ping limit), without the alert of a failed connection.
    void interruptStartUp();
    /// The quit has begun: start-up goes no further, and nothing more is asked of the user.
    bool quitHasBegun() const { return m_quitHasBegun; }

    /// The global channel; null before start-up has connected.
    std::shared_ptr<QFTolvaneIPCConnection> getTolvaneIPC() const;
    /// The global channel for a request: when the helper went away and the application has not
    /// ended yet (the lost-helper alert is up, or the last connections are still going down), a
    /// new channel to the helper that serves now takes the lost one's place, so a connection's DNS
    /// is still registered and removed. Its loss is not reported again. Blocks while the new
    /// channel's ping waits; the lost channel (or null) when none can be made. Main thread.
    std::shared_ptr<QFTolvaneIPCConnection> getTolvaneIPCForRequest();
    bool appHasLaunched() const { return m_appHasLaunched; }

    void startIdleDisconnectTimer();
    void stopIdleDisconnectTimer();
    bool idleDisconnectTimerActive() const { return m_idleTimer.isActive(); }
    /// One tick of the idle timer.
    void idleTimerUpdate();

    /// Pauses backups through the helper while `activeCount` > 0 (with DisableTimeMachine on)
    /// and restarts the ones it paused when the count falls to 0, when the setting is off, and at
    /// quit. Runs on one serial queue and always acts on the latest count, so a slow earlier run
    /// never leaves backups paused with nothing up.
    void updateActiveConnectionsWithCount(qint64 activeCount);
    /// Applies the backup setting again to the latest count of active connections (the setting
    /// changed).
    void updateActiveConnections();
    /// The windows' requests, forwarded to the interface layer's hooks: main thread.
    void loadMenuIcons() { m_hooks->loadMenuIcons(); }
    void refreshGUI() { m_hooks->refreshGUI(); }
    /// Waits until every backup-pause run queued so far has finished (tests, shutdown).
    void waitForBackupPauseRuns();
    /// This application has paused backups and must restart them.
    bool backupsPaused() const { return m_disabledTimeMachine; }

    // The connection update feed.
    /// Forwarded to the manager; false before it exists.
    bool processUpdatedConnections(const QString& folder);
    bool connectionInConnectingState();
    /// A connection reached Connected: the feed checks a little later (main thread).
    void connectionUpdateVpnHasConnected();
    /// The feed's client; none before start-up finished.
    std::shared_ptr<VPPConnectionUpdate> connectionUpdate() const { return m_connectionUpdate; }

    /// Asks the user, in the server authorisation window, whether a connection to `server` that
    /// the user did not start may be made; true when allowed. Blocks until answered, so only a
    /// worker thread may ask: on the main thread the answer is a refusal.
    bool authoriseServer(const QString& server, int webPort);

    // The global channel's requests: accepted and answered {"status": "OK"}; its end quits.
    bool validateCommand(const QVariant&, const QVariant&) override { return true; }
    std::optional<QVariantMap>
    processCommand(const QString&, const QVariantMap&,
                   const std::shared_ptr<QFTolvaneIPCConnection>&) override {
        return std::nullopt;
    }
    void clientConnected(const std::shared_ptr<QFTolvaneIPCConnection>&) override {}
    void clientDisconnected(const std::shared_ptr<QFTolvaneIPCConnection>& client) override;

private:
    /// From now on a settings change the file cannot take is told to the user.
    static void tellFailedSettingsWrites();
    bool refuseTooNewSystem();
    void loadVendorPresets();
    bool connectToHelper();
    void checkHelperTools();
    void updateBackupPause();
    void quitWithAlert(const QString& titleKey, const QString& textKey);
    void startConnectionUpdate();

    const std::unique_ptr<StartupHooks> m_hooks;
    const Timing m_timing;

    mutable std::mutex m_channelLock; // guards m_tolvaneIPC and m_connectingToHelper
    std::shared_ptr<QFTolvaneIPCConnection> m_tolvaneIPC;
    bool m_connectingToHelper = false;

    std::mutex m_startUpLock; // with m_startUpInterrupted, ends the wait between attempts
    std::condition_variable m_startUpInterruptedChanged;
    std::atomic<bool> m_startUpInterrupted{false};

    bool m_appHasLaunched = false; // main thread
    std::atomic<bool> m_quitHasBegun{false};
    bool m_quitReplied = false; // main thread
    int m_quitDeferrals = 0;    // main thread
    QTimer m_quitLimit;         // main thread
    std::atomic<bool> m_terminating{false};
    QTimer m_idleTimer;                                      // main thread
    std::shared_ptr<VPPConnectionUpdate> m_connectionUpdate; // main thread

    std::atomic<qint64> m_latestActiveCount{0};
    std::atomic<bool> m_disabledTimeMachine{false}; // changed only on m_backupQueue
    QFSerialQueue m_backupQueue;
};
