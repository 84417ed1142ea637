/** @brief The start-up and shutdown hooks the connection layer fills. */
#pragma once

#include "app/core/StartupHooks.h"
#include "app/core/import/ConnectionFileOpener.h"

#include <memory>

class ApplicationMoveWatcher;
class DNSSupport;
class NetworkEvents;
class QFSleepWatcher;
class ScriptingService;
class VPNConnectionManager;

/// Creates the manager (with its watchers: sleep and wake, network and DNS changes, and the
/// scripting service on the session bus) when start-up reaches it, connects the profiles marked to
/// connect on start, disconnects everything on idle, and holds a quit until the last connection is
/// down; a connection that comes up tells the update feed, and every change of the number of active
/// connections goes to the backup pause. It also runs the crash report offer, the
/// preconfigured bundle, the move offer and the move watcher at their places in start-up. Files
/// opened before the manager exists are imported once it has started. The interface layer's hooks
/// (menu, windows) extend this class and reach the manager through `connectionManager`.
///
/// Thread contract: main thread only.
class ConnectionStartupHooks : public StartupHooks {
public:
    ConnectionStartupHooks();
    ~ConnectionStartupHooks() override;
    /// Offers an earlier crash's report, then captures crashes of this run.
    void startCrashReporting() override;
    /// Imports a preconfigured bundle once.
    void installVPPBundle() override;
    /// Offers to move the application into ~/Applications when it runs from elsewhere.
    void offerMoveToApplications() override;
    bool installOrUpgradeHelper() override;
    QFStatus installHelper() override;
    void createConnectionManager() override;
    bool hasConnectionManager() override { return m_manager != nullptr; }
    void managerStarted() override;
    /// Warns when the application's folder moves while it runs.
    void startMoveWatcher() override;
    void disconnectAll() override;
    TerminateReply applicationTerminating() override;
    bool processUpdatedConnections(const QString& folder) override;
    bool connectionInConnectingState() override;

    /// None before start-up created it.
    std::shared_ptr<VPNConnectionManager> connectionManager() const { return m_manager; }
    /// Opens connection files; it keeps them until the manager has started.
    ConnectionFileOpener& fileOpener() { return m_fileOpener; }

private:
    std::shared_ptr<VPNConnectionManager> m_manager;
    std::shared_ptr<QFSleepWatcher> m_sleepWatcher;
    std::unique_ptr<ScriptingService> m_scripting; // answers for m_manager: goes first
    std::unique_ptr<ApplicationMoveWatcher> m_moveWatcher;
    std::unique_ptr<NetworkEvents> m_networkEvents;
    ConnectionFileOpener m_fileOpener;
};
