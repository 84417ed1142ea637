/** @brief The helper's running VPN connections: started for a client, found by UUID, reported as
 *  events to the client that started them. */
#pragma once

#include "helper/connections/QFVPNConnectionDelegate.h"

#include <QString>
#include <QVariantMap>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class QFOstrelleConfiguration;
class QFTolvaneIPCConnection;
class QFVPNConnection;

/// Each connection is tied to the channel of the client that started it: its reports go to that
/// channel as events, and the channel is closed when the connection has ended. Any client that
/// names a connection's UUID reaches it. A client whose channel goes away takes its connections
/// with it: nobody would be left to answer them, and the tunnel must not outlive its owner.
///
/// Thread contract: commands arrive on channel threads, reports on each connection's session
/// thread (and on the commanding thread for the state 3 of a disconnect). The list has its own
/// lock, which is never held while calling into a connection or a channel.
class QFHelperConnections : public QFVPNConnectionDelegate,
                            public std::enable_shared_from_this<QFHelperConnections> {
    struct Tag {};

public:
    using PermissionCheck = std::function<bool()>;
    using Factory = std::function<std::shared_ptr<QFVPNConnection>(
        std::unique_ptr<QFOstrelleConfiguration> configuration)>;

    /// `permissionsValid` tells whether the helper files are installed with the right owner and
    /// modes; `factory` makes the engine: the service wires the vendor engine's
    /// (`QFOstrelleConnection::factory`), tests a scripted one or shorter limits. The list knows
    /// no engine itself, so engines depend on it and never the reverse.
    static std::shared_ptr<QFHelperConnections> create(PermissionCheck permissionsValid,
                                                       Factory factory);
    QFHelperConnections(Tag, PermissionCheck permissionsValid, Factory factory);

    /// The reply of "startOstrelleSSL". `configDir` is not used.
    QVariantMap startOstrelleSSL(const QString& configuration, const QString& configDir,
                                 const std::shared_ptr<QFTolvaneIPCConnection>& client);
    void sendUsername(const QString& username, const QString& password, const QString& reference,
                      const QString& uuid);
    void sendPassword(const QString& password, const QString& reference, const QString& uuid);
    void sendString(const QString& string, const QString& reference, const QString& uuid);
    void disconnectConnection(const QString& uuid);
    void suspendConnection(const QString& uuid);
    void resumeConnection(const QString& uuid);

    /// Disconnects every connection the client started.
    void clientDisconnected(const std::shared_ptr<QFTolvaneIPCConnection>& client);
    /// Disconnects every connection and waits until all have ended or `limit` has passed; true
    /// when none is left. The helper is stopping: from now on every start is refused.
    bool disconnectAllAndWait(std::chrono::milliseconds limit);
    int count() const;
    /// Called (outside any lock) after a connection has left the list.
    void setConnectionEnded(std::function<void()> ended);
    /// Called (outside any lock, on the session thread) when a connection's tunnel is about to
    /// lose its routes, with the tunnel's interface name.
    void setTunnelEnding(std::function<void(const QString& interfaceName)> ending);

    void stateChanged(qint64 state, QFVPNConnection& connection) override;
    void logChanged(qint64 level, const QString& line, QFVPNConnection& connection) override;
    void trafficRateUpdate(qint64 inRate, qint64 outRate, QFVPNConnection& connection) override;
    void needUsernamePassword(const QString& reference, QFVPNConnection& connection) override;
    void needPassword(const QString& reference, QFVPNConnection& connection) override;
    void needString(const QString& reference, const QString& data,
                    QFVPNConnection& connection) override;
    void usernamePasswordAuthFailed(QFVPNConnection& connection) override;
    void tunnelEnding(const QString& interfaceName, QFVPNConnection& connection) override;

private:
    struct Entry {
        std::shared_ptr<QFVPNConnection> connection;
        std::shared_ptr<QFTolvaneIPCConnection> client;
    };

    std::shared_ptr<QFVPNConnection> find(const QString& uuid) const;
    std::shared_ptr<QFTolvaneIPCConnection> clientOf(const QFVPNConnection& connection) const;
    /// Logs an answer that names no running connection.
    static void answerDropped(const QString& reference, const QString& uuid);
    void sendEvent(const QFVPNConnection& connection, const QString& event, QVariantMap content);

    const PermissionCheck m_permissionsValid;
    const Factory m_factory;

    mutable std::mutex m_connectionsLock; // guards m_connections, m_endingsUnderWay,
                                          // m_connectionEnded, m_tunnelEnding, m_closed
    std::condition_variable m_connectionLeft;
    std::vector<Entry> m_connections;
    bool m_closed = false;     // set by disconnectAllAndWait: no start is taken after it
    int m_endingsUnderWay = 0; // left the list, consequences not yet done
    std::function<void()> m_connectionEnded;
    std::function<void(const QString&)> m_tunnelEnding;
};
