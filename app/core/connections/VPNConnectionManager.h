/** @brief Owns every connection of the application: loads the stored vendor profiles, hands out
 *  identifiers, keeps the stored order in step and answers look-ups. */
#pragma once

#include "app/core/connections/QFVPNGUIConnectionDelegate.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <QVariantList>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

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

    // Connections.
    /// Makes the connection of the stored profile `id` when `type` is the vendor's word (in any
    /// case) and the profile is readable; it joins the order at `position` of the top level (a
    /// negative or too large position appends). False when nothing was made.
    bool createConnectionWithId(const QString& id, const QString& type, qsizetype position = -1);
    void removeConnectionById(const QString& id);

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
    /// Quitting: true when no connection is active and the application may quit now; otherwise
    /// every connection is taken down and `readyToQuit` is emitted once, when the last is down.
    bool applicationTerminating();
    qint64 activeConnectionCount() const;

    // Sleep and wake.
    /// Marks every active connection for sleep and takes it down, then returns at once: a
    /// thread of its own waits until none is active (or the sleep wait limit passed) and then
    /// calls `down` there.
    void willSleep(std::function<void()> down);
    /// Clears the sleep marks and, when "ReconnectOnWake" is set, connects the marked connections.
    void didWakeFromSleep();
    /// Ten seconds in production; tests shorten it.
    void setSleepWaitLimit(std::chrono::milliseconds limit) { m_sleepWaitLimit = limit; }
    /// How long a dropped connection waits before it connects again (a second; tests shorten it).
    void setReconnectDelay(std::chrono::milliseconds delay) { m_reconnectDelay = delay; }

    // What the connections report (their own threads).
    void stateChanged(qint64 state, VPNGUIConnection& connection) override;
    void logChanged(qint64 level, const QString& line, VPNGUIConnection& connection) override;
    void trafficRateUpdate(qint64 inRate, qint64 outRate, VPNGUIConnection& connection) override;
    /// Re-emitted as `credentialsRequested`; the prompt answers the connection directly.
    void needUsernamePassword(const QString& reference, VPNGUIConnection& connection,
                              const QString& prefilledUsername,
                              const QString& prefilledPassword) override;
    /// Tells the user (an alert) that the server refused the login.
    void usernamePasswordAuthFailed(VPNGUIConnection& connection) override;

    /// True for the references of a proxy's own login ("HTTP Proxy", "SOCKS Proxy",
    /// "http_proxy"): the connection's VPN user name and password are never an answer to them.
    static bool isProxyRequest(const QString& reference);

Q_SIGNALS:
    void connectionStateChanged(const QString& id, qint64 state);
    void connectionLogChanged(const QString& id, qint64 level, const QString& line);
    void connectionTrafficUpdated(const QString& id, qint64 inRate, qint64 outRate);
    /// A connection asked for a user name and password; `proxyRequest` says that the request is
    /// a proxy's, which the connection's own stored credentials must not answer.
    void credentialsRequested(const QString& id, const QString& reference, bool proxyRequest,
                              const QString& prefilledUsername, const QString& prefilledPassword);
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
    /// A connection that dropped after having been up connects again on a thread of its own,
    /// unless the drop was chosen (manual, sleep) or its server was not reachable.
    void reconnectConnection(const std::shared_ptr<VPNGUIConnection>& connection);

    mutable std::recursive_mutex m_listLock; // guards every field below
    QList<std::shared_ptr<VPNGUIConnection>> m_connectionList;
    QHash<QString, std::shared_ptr<VPNGUIConnection>> m_idToConnection;
    QVariantList m_connectionOrder;
    qint64 m_activeConnections = 0;
    bool m_applicationTerminating = false;
    bool m_quitReplied = false;
    std::atomic<std::chrono::milliseconds> m_reconnectDelay{std::chrono::milliseconds(1000)};
    std::atomic<std::chrono::milliseconds> m_sleepWaitLimit{std::chrono::milliseconds(10'000)};
};
