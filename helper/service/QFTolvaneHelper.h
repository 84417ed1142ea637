/** @brief The helper's central object: serves the command channel, dispatches, starts and stops. */
#pragma once

#include "framework/ipc/QFTolvaneIPCDelegate.h"
#include "framework/ipc/admission/QFClientGroup.h"
#include "helper/ostrelle/QFOstrelleTiming.h"
#include "helper/service/QFIdleTimer.h"

#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

class QFCrashReporter;
class QFHelperConnections;
class QFHelperSleepDelay;
class QFHelperTasks;
class QFHelperInstallation;
class QFInterfaceDNS;
class QFTolvaneIPCServer;

/// Threads of the helper (who starts each, what it owns, which lock guards what):
/// - Main thread (`main`): builds this object, enables the crash reporter (its handler runs on
///   the main thread's alternate signal stack only), cleans up leftovers, then blocks in
///   `startService` until a stop ends the process.
/// - Signal thread (`main`, detached): the only thread taking SIGTERM/SIGINT (blocked in all
///   others); runs `stopService`.
/// - Accept thread (the listener, `QFTolvaneIPCServer::startServer`): accepts clients and checks
///   the caps; each client is then judged on a thread of its own, with a deadline, before its
///   channel reads; the listener's locks guard its fields.
/// - Per channel (`QFTolvaneIPCConnection`): a reader thread that only demultiplexes; a request
///   queue running that channel's commands one at a time through `processCommand` (channels run
///   in parallel); a cancel queue delivering `clientDisconnected` once.
/// - Idle timer thread (`m_idleTimer`): calls `idleTimeoutExpired`; `m_idleLock` makes "count
///   clients and connections, then arm or cancel" one step.
/// - Per connection (`QFVPNConnection::connect`): a session thread running the engine's stages
///   and its packet pump (one poll over TLS, tunnel and an eventfd); it reports to
///   `QFHelperConnections` (`m_connectionsLock` guards the list) which forwards to the client.
/// - Per task (`QFInteractiveTask`): a task thread reading the child's output, a start/stop queue,
///   and a detached kill countdown per termination; `QFHelperTasks` runs one folder-keeper thread
///   while tasks run (`m_tasksLock` guards the list and the keeper).
/// - Sleep (`QFHelperSleepDelay`): a thread watching logind's sleep notices and a serial queue
///   that takes and releases the delay inhibitor; a sleep notice waits there for the tasks.
/// - Shared command state: `QFInterfaceDNS` (service order, reflect, registered locks) and
///   `QFRootServices` (`m_crashReportLock`) are entered from many request queues at once.
/// No lock is held while calling into another object's delegate, a channel or a child.
///
/// One per process, alive until the process exits. It is the delegate of the listener: requests
/// arrive on each channel's request queue (one at a time per channel, channels in parallel),
/// connects and disconnects on the listener's and channels' threads, signals on the signal thread.
class QFTolvaneHelper : public QFTolvaneIPCDelegate,
                        public std::enable_shared_from_this<QFTolvaneHelper> {
    struct Tag {};

public:
    struct Options {
        QString socketPath;                             ///< where to listen without systemd
        std::chrono::milliseconds idleTimeout{120'000}; ///< exit this long after the last client
        /// A requirement that also gives full access, beside the allowed clients of the own
        /// Info.plist: for development tools, which no installed helper serves. Empty: none.
        QString developmentClientRequirement{};
        /// The group (name or number) clients must have connected with: the installed
        /// application's set-group-ID group, unless a helper started by hand names another.
        QString clientGroup = QString::fromLatin1(QFClientGroup::kName);
        /// How long a stop waits for the running connections to end.
        std::chrono::milliseconds disconnectLimit{10'000};
        /// Ends the process at the end of the stop; tests watch it instead.
        std::function<void(int status)> exitProcess = [](int status) { ::_exit(status); };
        /// What the uninstall and the self-update run to have systemd forget and stop the helper.
        QString systemctlPath = QStringLiteral("/usr/bin/systemctl");
        /// The vendor engine's limits for its exchanges with a server.
        QFOstrelleTiming engineTiming{};
    };

    /// A command handler: the reply, or nothing for {"status": "OK"}.
    using Handler = std::function<std::optional<QVariantMap>(
        const QVariantMap& content, const std::shared_ptr<QFTolvaneIPCConnection>& client)>;

    static std::shared_ptr<QFTolvaneHelper> create(Options options);
    QFTolvaneHelper(Tag, Options options);
    ~QFTolvaneHelper() override;

    /// Arms the idle countdown and serves the channel on the calling thread until the service
    /// stops; returns only when `Options::exitProcess` does.
    void startService();
    /// The idle countdown's end, and a termination or interrupt signal (systemctl stop, the
    /// system's shutdown), whatever the clients do: admits nobody new and from its first step on
    /// serves no command (each is answered with an error; the channels stay open, so clients still
    /// hear their connections end), ends the tasks and disconnects every connection beside them
    /// (waiting for both, bounded well inside the unit's stop timeout), waits a moment for the
    /// commands under way when it began (a DNS registration stops waiting for its tunnel to
    /// become primary), takes back what is still left as the start-up clean-up does, stops the
    /// listener, waits a moment for the channels to write their last replies and end, and ends
    /// the process with status 0. Runs once: a later or
    /// concurrent call (a second signal, the idle countdown, the listener's thread released by the
    /// stop) waits for the running stop, which ends the process; it returns only when
    /// `Options::exitProcess` does.
    void stopService();

    bool validateCommand(const QVariant& command, const QVariant& content) override;
    std::optional<QVariantMap>
    processCommand(const QString& command, const QVariantMap& content,
                   const std::shared_ptr<QFTolvaneIPCConnection>& client) override;
    void clientConnected(const std::shared_ptr<QFTolvaneIPCConnection>& client) override;
    void clientDisconnected(const std::shared_ptr<QFTolvaneIPCConnection>& client) override;

    /// The commands a handler answers; each is a table entry marked handled, and the other way
    /// round (the table test checks both).
    QStringList handledCommands() const;

    bool exiting() const { return m_exiting.load(); }
    void setExiting(bool exiting) { m_exiting.store(exiting); }
    bool updating() const { return m_updating.load(); }
    void setUpdating(bool updating) { m_updating.store(updating); }
    bool uninstalling() const { return m_uninstalling.load(); }
    void setUninstalling(bool uninstalling) { m_uninstalling.store(uninstalling); }

private:
    /// Creates and enables the crash reporter; a failure is logged and the helper runs without
    /// crash capture.
    void setupCrashReporting();
    void registerHandlers();
    void registerConnectionHandlers();
    void registerRootServiceHandlers();
    void registerInstallationHandlers();
    void idleTimeoutExpired();
    /// `processCommand` once the command may be carried out.
    std::optional<QVariantMap> carryOut(const QString& command, const QVariantMap& content,
                                        const std::shared_ptr<QFTolvaneIPCConnection>& client);
    /// Blocks until no command is being carried out, or `limit` has passed; false then.
    bool waitForCommandsToEnd(std::chrono::milliseconds limit);
    /// Arms the idle countdown when no client and no connection is left, cancels it otherwise.
    void updateIdleTimer();

    const Options m_options;
    std::shared_ptr<QFTolvaneIPCServer> m_ipc;
    std::shared_ptr<QFHelperConnections> m_connections;
    std::shared_ptr<QFHelperTasks> m_tasks;
    /// Holds up the system's sleep while tasks run; started with the service.
    std::shared_ptr<QFHelperSleepDelay> m_sleepDelay;
    /// One per process: it holds the resolver backend and the lock of the service order.
    std::shared_ptr<QFInterfaceDNS> m_interfaceDNS;
    std::shared_ptr<QFCrashReporter> m_crashReporter;     // set at construction, constant after
    std::shared_ptr<QFHelperInstallation> m_installation; // set at construction, constant after
    std::map<QString, Handler> m_handlers;                // filled at construction, read-only after
    std::mutex m_idleLock; // makes "count clients and connections, then arm or cancel" one step
    QFIdleTimer m_idleTimer;
    std::atomic<bool> m_stopStarted{false};
    // Lock-free on the commands' way: a command counts itself in, then looks at m_serving; the
    // stop clears m_serving, then looks at the count, so one of them always sees the other.
    std::atomic<bool> m_serving{true};     // false once a stop has begun: no command is carried out
    std::atomic<int> m_commandsRunning{0}; // commands between their start and their reply
    std::mutex m_commandsLock; // pairs the last command's end with the stop's wait for it
    std::condition_variable m_commandsEnded;
    std::mutex m_stopLock; // guards m_stopFinished
    std::condition_variable m_stopFinishedChanged;
    bool m_stopFinished = false;
    std::atomic<bool> m_exiting{false};
    std::atomic<bool> m_updating{false};
    std::atomic<bool> m_uninstalling{false};
};
