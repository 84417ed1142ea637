/** @brief Owns every connection of the application: loads the stored vendor profiles, hands out
 *  identifiers, keeps the stored order in step and answers look-ups. */
#pragma once

#include "app/core/connections/QFVPNGUIConnectionDelegate.h"
#include "app/core/menu/MenuObjectMenus.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <QVariantList>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

class DNSSupport;
class MenuObject;
class OstrelleVPNGUIConnection;
class VPNGUIConnection;

/// Profiles live in `<data folder>/OstrelleSSL/<id>/config.conf`; the folder's name is the
/// connection's id. The manager is the delegate of every connection it makes and re-emits what
/// the connections report as signals, always delivered on the thread the manager lives on (the
/// main thread), named for what has happened.
///
/// Thread contract: look-ups and changes of the list may come from any thread; every one holds
/// the list lock (recursive, because a walk may re-enter). The list lock is taken before any lock
/// of a connection and is never held across a main-thread hop. Signals are queued to the
/// manager's own thread, so a connection's thread never waits for the main thread to Q_EMIT them.
class VPNConnectionManager : public QObject,
                             public QFVPNGUIConnectionDelegate,
                             public MenuObjectDelegate,
                             public std::enable_shared_from_this<VPNConnectionManager> {
    Q_OBJECT

public:
    /// A new manager with the stored profiles loaded and the stored order reconciled.
    static std::shared_ptr<VPNConnectionManager> manager();
    VPNConnectionManager();
    ~VPNConnectionManager() override;

    // Identifiers.
    /// The smallest positive number whose text is no id of a loaded connection.
    QString generateNewId() const;
    /// The smallest positive number whose text names no entry of the data folder's profile
    /// folders ("OpenVPN", "L2TP", "PPTP", "SSTP", "OstrelleSSL"); hidden entries do not count.
    static QString generateConnectionIdRaw();
    /// The folder that holds the vendor profiles.
    static QString ostrelleProfilesDirectory();

    // The connection tree (`MenuObject`): it exists once the menu is built; before, the stored
    // order is kept as a list (`connectionOrder`). Changes of the tree are main-thread work.
    /// Builds the tree from the reconciled order into the status submenu and the details
    /// drop-down (see `MenuObject::rootWithMenus`) and saves it. Called once, when the menu is
    /// built; returns the root.
    std::shared_ptr<MenuObject> createMenuStructure(std::shared_ptr<MenuObjectItem> rootItem,
                                                    std::shared_ptr<MenuObjectMenu> statusMenu,
                                                    std::shared_ptr<MenuObjectMenu> detailsMenu,
                                                    std::shared_ptr<MenuObjectMenus> menus);
    /// The root; none before `createMenuStructure`.
    std::shared_ptr<MenuObject> getMenuStructure() const;
    /// Stores the tree as "ConnectionOrder".
    void saveMenuStructure();
    /// Appends a folder "My Folder" to the root and saves the tree.
    void createConnectionFolder();
    /// Moves the node of object id `objectId` to `index` of `parent` (none: the root) and saves
    /// the tree. An unknown node, or a folder moved into itself or below itself, moves nothing.
    /// Moving down within the same folder counts the index before the node leaves its place.
    void moveOrderItem(qint64 objectId, const std::shared_ptr<MenuObject>& parent, qsizetype index);

    // Connections.
    /// Makes the connection of the stored profile `id` when `type` is the vendor's word (in any
    /// case) and the profile is readable; it joins the order at `position` of `parentFolder` (none:
    /// the top level; a negative or too large position appends). False when nothing was made.
    bool createConnectionWithId(const QString& id, const QString& type, qsizetype position = -1,
                                const std::shared_ptr<MenuObject>& parentFolder = nullptr);
    void removeConnectionById(const QString& id) override;
    /// The editor changed `connection`'s profile in place (running or not): its menu items take
    /// the new name when it changed, and the windows refresh. Main thread.
    void connectionEdited(VPNGUIConnection& connection, const QString& oldName);

    // Look-ups; each walk is made under the list lock.
    std::shared_ptr<VPNGUIConnection> getConnectionById(const QString& id) const;
    std::shared_ptr<VPNGUIConnection> getConnectionByDisplayName(const QString& name) const;
    QString getIdForConnection(const VPNGUIConnection& connection) const;
    bool nameInUse(const QString& name) const;
    qsizetype connectionCount() const;
    /// The connections in load and creation order (a copy).
    QList<std::shared_ptr<VPNGUIConnection>> connections() const;
    /// The first active connection, else the first connection, else none.
    std::shared_ptr<VPNGUIConnection> getFirstActiveConnection() const;
    std::shared_ptr<VPNGUIConnection> getFirstActiveConnectionOrNil() const;
    bool connectionInConnectingState() const;
    qsizetype getDNSFullConnectionCount() const;
    /// Of the connections up with full DNS, the first, replaced by any later one that connected
    /// more recently and has DNS servers.
    std::shared_ptr<VPNGUIConnection> getMostRecentDNSFullConnection() const;
    bool serverExternalAddressInUse(const QString& address, int port, int webPort) const;
    std::shared_ptr<VPNGUIConnection> getConnectionWithExternalAddress(const QString& address,
                                                                       int port, int webPort) const;

    /// The stored order as reconciled with the loaded connections (ConnectionOrderItem list).
    QVariantList connectionOrder() const;
    /// Drops malformed items (not a dictionary, without a name, children not a list) and entries
    /// that name no id of `ids`; folders stay, also when they end up empty.
    static QVariantList prunedOrder(const QVariantList& order, const QHash<QString, bool>& ids);

    // The whole set.
    /// Connects every connection whose profile asks to connect on start.
    void connectOnStart();
    /// Connects every disconnected connection (a snapshot of the list, outside the lock).
    void connectAll();
    /// Disconnects every active connection (a snapshot of the list, outside the lock).
    void disconnectAll();
    /// The status menu's toggle: connects a connection that is down, leaves one that is going
    /// down alone, disconnects any other. None does nothing.
    void connectDisconnectConnection(const std::shared_ptr<VPNGUIConnection>& connection);
    /// Suspends the first active connection, or resumes it when it is suspended.
    void suspendResume();
    /// Quitting: true when no connection is active and the application may quit now; otherwise
    /// every connection is taken down and `readyToQuit` is emitted once, when the last is down.
    /// In both cases a connection whose attempt shows itself afterwards is taken down as well.
    bool applicationTerminating();
    qint64 activeConnectionCount() const;

    // Sleep and wake.
    /// Marks every active connection for sleep and takes it down, then returns at once: a
    /// thread of its own waits until none is active (or the sleep wait limit passed) and then
    /// calls `down` there.
    void willSleep(std::function<void()> down);
    /// Clears the sleep marks and, when "ReconnectOnWake" is set, connects the marked connections.
    void didWakeFromSleep();
    // Network and DNS changes (the watchers' signals, main thread).
    /// Checks the reachability of the connections on a thread of its own: an active connection
    /// whose server is no longer reachable is taken down (not as the user's choice, so it is
    /// retried), one waiting for the network is connected when its server is reachable again.
    /// The checks run on a snapshot of the list, outside the list lock.
    void networkChanged();
    /// Passes the change to the DNS watcher, off the main thread (a registration waits for the
    /// helper).
    void dnsChanged();
    /// The DNS watcher told of full-DNS connections going up and down.
    void setDNSSupport(std::shared_ptr<DNSSupport> dnsSupport);
    /// The network-change check itself, on the caller's thread.
    void checkReachabilityOfConnections();

    // Folder imports and update packages.
    /// Imports every profile below `folder` into the tree under `node` (none: the root), marked
    /// for automatic update, recreating sub-folders as tree folders: the items stand at the start
    /// of `node` in name order, and the tree is stored. A "*.tolv" folder is one bundle. Referenced
    /// files are taken only from inside the profile's own folder (or the update backup), as for any
    /// profile from elsewhere. Needs the tree (`createMenuStructure`); main thread.
    void importFolder(const QString& folder, const std::shared_ptr<MenuObject>& node = nullptr);
    /// Replaces every connection marked for automatic update ("autoupdate" "true") with the
    /// profiles of the unpacked update package `folder`: the connected ones are taken down (and
    /// waited for, within the disconnect wait limit), each is copied to
    /// `<data folder>/AutoUpdateBackup/<id>` and deleted from the tree with any folder it alone
    /// filled, and the package is imported into the root (`importFolder`, on the main thread).
    /// True when the profiles were replaced; false, with nothing touched, when there is no tree,
    /// the package holds no profile, or the backup folder cannot be made. Any thread but the main
    /// thread (it waits for connections and for the main-thread hop).
    bool processUpdatedConnections(const QString& folder);
    /// How long an update run waits for its connections to go down (ten seconds).
    void setDisconnectWaitLimit(std::chrono::milliseconds limit) { m_disconnectWaitLimit = limit; }

    /// Ten seconds in production; tests shorten it.
    void setSleepWaitLimit(std::chrono::milliseconds limit) { m_sleepWaitLimit = limit; }
    /// How long a dropped connection waits before it connects again (a second; tests shorten it).
    void setReconnectDelay(std::chrono::milliseconds delay) { m_reconnectDelay = delay; }

    // What the connections report (their own threads).
    void stateChanged(qint64 state, VPNGUIConnection& connection) override;
    void logChanged(qint64 level, const QString& line, VPNGUIConnection& connection) override;
    void trafficRateUpdate(qint64 inRate, qint64 outRate, VPNGUIConnection& connection) override;
    /// Answered from the keychain ("KeyChainSupport", not for a proxy's request), else by the
    /// user-name prompt (`ConnectionPrompts`), which answers the connection directly.
    void needUsernamePassword(const QString& reference, VPNGUIConnection& connection,
                              const QString& prefilledUsername,
                              const QString& prefilledPassword) override;
    /// Tells the user (an alert) that the server refused the login; a refused pair from the
    /// keychain is deleted from it.
    void usernamePasswordAuthFailed(VPNGUIConnection& connection) override;

    // What the connection tree asks (main thread).
    std::optional<QString> connectionDisplayName(const QString& id) const override;
    void disconnectIfActiveById(const QString& id) override;
    void deleteConnectionCredentials(const QString& type, const QString& id) override;

    /// True for the references of a proxy's own login ("HTTP Proxy", "SOCKS Proxy",
    /// "http_proxy"): the connection's VPN user name and password are never an answer to them.
    static bool isProxyRequest(const QString& reference);

Q_SIGNALS:
    void connectionStateChanged(const QString& id, qint64 state);
    void connectionLogChanged(const QString& id, qint64 level, const QString& line);
    void connectionTrafficUpdated(const QString& id, qint64 inRate, qint64 outRate);
    void connectionsChanged();
    /// The number of active connections changed.
    void activeConnectionCountChanged(qint64 count);
    /// Quitting waited for the connections, and the last one is now down. Emitted once.
    void readyToQuit();

private:
    void loadConnections();
    void loadOstrelleConnections();
    std::shared_ptr<OstrelleVPNGUIConnection> makeConnection(const QString& id) const;
    void addConnection(const QString& id, std::shared_ptr<VPNGUIConnection> connection);
    void saveConnectionOrder(const QVariantList& order);
    QString idForConnectionLocked(const VPNGUIConnection& connection) const;
    void notifyUser(qint64 state, VPNGUIConnection& connection);
    /// Retitles the connection's status item ("CONNECT" or "DISCONNECT") and its drop-down item
    /// (the display name), queued to the main thread.
    void updateMenuItemForConnection(const QString& id, qint64 state, const QString& name);
    /// A connection that dropped after having been up connects again on a thread of its own,
    /// unless the drop was chosen (manual, sleep) or its server was not reachable.
    void reconnectConnection(const std::shared_ptr<VPNGUIConnection>& connection);
    void importFolderAtDepth(const QString& folder, const std::shared_ptr<MenuObject>& node,
                             int depth);
    void importProfileOfFolder(const QString& profile, const std::shared_ptr<MenuObject>& node);

    mutable std::recursive_mutex m_listLock; // guards every field below
    QList<std::shared_ptr<VPNGUIConnection>> m_connectionList;
    QHash<QString, std::shared_ptr<VPNGUIConnection>> m_idToConnection;
    QVariantList m_connectionOrder;
    std::shared_ptr<MenuObject> m_menuStructure;
    std::shared_ptr<DNSSupport> m_dnsSupport;
    qint64 m_activeConnections = 0;
    bool m_applicationTerminating = false;
    bool m_quitReplied = false;
    std::atomic<std::chrono::milliseconds> m_reconnectDelay{std::chrono::milliseconds(1000)};
    std::atomic<std::chrono::milliseconds> m_sleepWaitLimit{std::chrono::milliseconds(10'000)};
    std::atomic<std::chrono::milliseconds> m_disconnectWaitLimit{std::chrono::milliseconds(10'000)};
};
