/** @brief The start-up and shutdown steps of the connection manager. */
#pragma once

#include "app/core/TolvaneAppParts.h"
#include "app/core/import/ConnectionFileOpener.h"

#include <memory>

class QFSleepWatcher;
class VPNConnectionManager;

/// Creates the manager when start-up reaches it, connects the profiles marked to connect on
/// start, disconnects everything on idle, and holds a quit until the last connection is down.
/// Files opened before the manager exists are imported once it has started.
/// Later parts (menu, windows) extend this class and reach the manager through
/// `connectionManager`.
///
/// Thread contract: main thread only.
class TolvaneAppConnectionParts : public TolvaneAppParts {
public:
    TolvaneAppConnectionParts();
    ~TolvaneAppConnectionParts() override;
    bool installOrUpgradeHelper() override;
    void installHelper() override;
    void createConnectionManager() override;
    bool hasConnectionManager() override { return m_manager != nullptr; }
    void managerStarted() override;
    void disconnectAll() override;
    TerminateReply applicationTerminating() override;

    /// None before start-up created it.
    std::shared_ptr<VPNConnectionManager> connectionManager() const { return m_manager; }
    /// Opens connection files; it keeps them until the manager has started.
    ConnectionFileOpener& fileOpener() { return m_fileOpener; }

private:
    std::shared_ptr<VPNConnectionManager> m_manager;
    std::shared_ptr<QFSleepWatcher> m_sleepWatcher;
    ConnectionFileOpener m_fileOpener;
};
