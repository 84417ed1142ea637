/** @brief The hooks start-up, the windows and shutdown call; the layers above fill them. */
#pragma once

#include "framework/core/QFError.h"
#include "framework/platform/process/QFStartGroup.h"

#include <QString>

#include <memory>

class VPPConnectionUpdate;

/// The application delegate calls these at their place in start-up and shutdown. Each does
/// nothing here; the layer that builds the step overrides it (crash reports, the details window,
/// the preconfigured bundle, the move offer and watcher, the helper installation, the
/// connection manager, the status-bar menu, the notifications).
///
/// Thread contract: main thread only, except the update feed's two questions, which come from
/// the feed's threads once start-up has made the connection manager (it stays until the hooks go),
/// and `authoriseServer`, which only a worker thread may call.
class StartupHooks {
public:
    /// What the connection manager answers to a quit.
    enum class TerminateReply { Now = 1, Later = 2 };

    virtual ~StartupHooks() = default;

    /// Shows and purges a pending crash report, then enables crash capture.
    virtual void startCrashReporting() {}
    virtual void createDetailsWindow() {}
    virtual void installVPPBundle() {}
    /// Offers to move the application to where it may run; may relaunch it.
    virtual void offerMoveToApplications() {}
    /// Installs or upgrades the helper when needed; false when that failed or the user declined,
    /// and the application then quits.
    virtual bool installOrUpgradeHelper() { return true; }
    /// Whether the program was started with the client group (the installed program, untraced),
    /// which the helper demands of its clients.
    virtual bool startedWithClientGroup() { return QFStartGroup::group().has_value(); }
    /// The entry point's helper installation (command-line options); the error says why nothing
    /// was installed.
    virtual QFStatus installHelper() { return {}; }
    virtual void createConnectionManager() {}
    virtual bool hasConnectionManager() { return false; }
    virtual void setUpMenu() {}
    virtual void createNotifications() {}
    /// Connects the connections marked to connect on start.
    virtual void managerStarted() {}
    virtual void startMoveWatcher() {}
    /// Disconnects every connection (idle disconnect).
    virtual void disconnectAll() {}

    // The connection update feed.
    /// Replaces the profiles marked for automatic update with the unpacked package `folder`;
    /// true when they were replaced.
    virtual bool processUpdatedConnections(const QString& /*folder*/) { return false; }
    /// A connection is connecting or authenticating now.
    virtual bool connectionInConnectingState() { return false; }
    /// Shows the feed's credentials prompt, answering `client` (main thread).
    virtual void askForUpdateCredentials(const std::shared_ptr<VPPConnectionUpdate>& /*client*/) {}

    /// Asks the user whether a connection to `server` that the user did not start may be made;
    /// blocks the calling worker thread until the window is answered (true: allow).
    virtual bool authoriseServer(const QString& /*server*/, int /*webPort*/) { return false; }

    // Requests of the windows.
    /// Loads the status item's icons again (the icon set changed).
    virtual void loadMenuIcons() {}
    /// Refreshes the status menu and the preferences' connection list.
    virtual void refreshGUI() {}

    // Shutdown.
    virtual void removeStatusItem() {}
    virtual void closeWindows() {}
    /// The manager's answer to a quit; Later means it calls back when its last connection is down.
    virtual TerminateReply applicationTerminating() { return TerminateReply::Now; }
};
