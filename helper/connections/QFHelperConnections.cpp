/*
 * Keeps the list of running connections, each paired with the channel of its client, and routes
 * traffic both ways: commands find a connection by UUID, reports find the channel by the
 * connection's address. A start adds the entry, and the Disconnected report removes it. Commands
 * and events are sent after m_connectionsLock is released, because a connection may report back on
 * the commanding thread and that report takes the same non-recursive mutex. Stopping relies on
 * m_closed to refuse new entries and on m_endingsUnderWay to wait for endings whose entry is
 * already gone.
 */
#include "helper/connections/QFHelperConnections.h"

#include "framework/config/QFOstrelleConfiguration.h"
#include "framework/core/QFLog.h"
#include "framework/ipc/QFTolvaneIPCConnection.h"
#include "helper/connections/QFVPNConnection.h"
#include "helper/system/QFHelperReply.h"

namespace {

const QString kSubsystem = QStringLiteral("helper.connections");
const QString kUUID = QStringLiteral("connectionUUID");
const QString kReference = QStringLiteral("reference");
const QString kStopping = QStringLiteral("The helper is stopping");

QVariantMap errorReply(const QString& message) {
    return QFHelperReply::error(QStringList{message});
}

} // namespace

std::shared_ptr<QFHelperConnections> QFHelperConnections::create(PermissionCheck permissionsValid,
                                                                 Factory factory) {
    // The constructor is public for make_shared, while the private Tag steers callers to this
    // function. The object must be owned by a shared_ptr, or shared_from_this() in
    // startOstrelleSSL throws.
    return std::make_shared<QFHelperConnections>(Tag{}, std::move(permissionsValid),
                                                 std::move(factory));
}

QFHelperConnections::QFHelperConnections(Tag, PermissionCheck permissionsValid, Factory factory)
    : m_permissionsValid(std::move(permissionsValid)), m_factory(std::move(factory)) {}

QVariantMap
QFHelperConnections::startOstrelleSSL(const QString& configuration, const QString& /*configDir*/,
                                      const std::shared_ptr<QFTolvaneIPCConnection>& client) {
    // Asked again at every start, before the configuration is parsed or an engine is made.
    if (!m_permissionsValid()) {
        return errorReply(
            QStringLiteral("Helper tool permissions are incorrect. Please try reinstalling."));
    }
    auto parsed = QFVPNConfiguration::configurationWithData<QFOstrelleConfiguration>(configuration,
                                                                                     QString());
    // A configuration without a "remote" command names no server to connect to, so it is refused
    // as not being a client configuration even when it parses.
    if (!parsed || !parsed->getCommand(QStringLiteral("remote"))) {
        return errorReply(QStringLiteral(
            "The configuration file is not a valid Ostrelle SSL client configuration file"));
    }
    const std::shared_ptr<QFVPNConnection> connection = m_factory(std::move(parsed));
    // Set before connect(), so that the first reports already have a receiver.
    connection->setDelegate(shared_from_this());
    {
        std::scoped_lock lock(m_connectionsLock);
        // Tested under the same lock that adds the entry. A start therefore either sees the stop
        // and is refused, or is listed in time for disconnectAllAndWait to collect it. A refused
        // connection is dropped without ever having been connected.
        if (m_closed) {
            return errorReply(kStopping);
        }
        // Listed before connect(): an early event needs the entry to find its client, and an early
        // Disconnected report needs it to be removed.
        m_connections.push_back({connection, client});
    }
    QFLog::notice(kSubsystem, QStringLiteral("starting connection %1").arg(connection->getUUID()));
    // Its first events may reach the client before this reply does.
    connection->connect();
    if (client && client->invalidated()) {
        // The client went away before this request was processed, and its departure may have
        // been handled before the connection was listed.
        connection->disconnect();
    }
    // OK means the start was taken, not that the tunnel is up; that follows in vpnStateChanged
    // events. The client needs the UUID to address its later commands and to match events.
    return QFHelperReply::ok(
        {{QFHelperReply::kOutput, QVariantList{}}, {kUUID, connection->getUUID()}});
}

// Returns a shared pointer, so the connection stays valid for the caller's use after the lock is
// released, even if it ends and leaves the list meanwhile. An unknown UUID gives null.
std::shared_ptr<QFVPNConnection> QFHelperConnections::find(const QString& uuid) const {
    std::scoped_lock lock(m_connectionsLock);
    for (const Entry& entry : m_connections) {
        if (entry.connection->getUUID() == uuid) {
            return entry.connection;
        }
    }
    return nullptr;
}

void QFHelperConnections::answerDropped(const QString& reference, const QString& uuid) {
    // The asking connection's wait ends by its own time limit; this line says why it came.
    QFLog::warning(
        kSubsystem,
        QStringLiteral("answer to \"%1\" dropped: no connection \"%2\"").arg(reference, uuid));
}

// Null means either that the connection has left the list or that it was started without a client;
// sendEvent drops the event in both cases.
std::shared_ptr<QFTolvaneIPCConnection>
QFHelperConnections::clientOf(const QFVPNConnection& connection) const {
    std::scoped_lock lock(m_connectionsLock);
    for (const Entry& entry : m_connections) {
        if (entry.connection.get() == &connection) {
            return entry.client;
        }
    }
    return nullptr;
}

// The reference is the one sent with the question in needUsernamePassword; it is passed through
// unchanged so the connection can match the answer to it.
void QFHelperConnections::sendUsername(const QString& username, const QString& password,
                                       const QString& reference, const QString& uuid) {
    if (const auto connection = find(uuid)) {
        connection->sendUsername(username, password, reference);
    } else {
        answerDropped(reference, uuid);
    }
}

void QFHelperConnections::sendPassword(const QString& password, const QString& reference,
                                       const QString& uuid) {
    if (const auto connection = find(uuid)) {
        connection->sendPassword(password, reference);
    } else {
        answerDropped(reference, uuid);
    }
}

void QFHelperConnections::sendString(const QString& string, const QString& reference,
                                     const QString& uuid) {
    if (const auto connection = find(uuid)) {
        connection->sendString(string, reference);
    } else {
        answerDropped(reference, uuid);
    }
}

// An unknown UUID is ignored without a log line, here and in suspend and resume, since the
// connection may simply have ended before the command arrived.
void QFHelperConnections::disconnectConnection(const QString& uuid) {
    if (const auto connection = find(uuid)) {
        connection->disconnect();
    }
}

void QFHelperConnections::suspendConnection(const QString& uuid) {
    if (const auto connection = find(uuid)) {
        connection->suspend();
    }
}

void QFHelperConnections::resumeConnection(const QString& uuid) {
    if (const auto connection = find(uuid)) {
        connection->resume();
    }
}

void QFHelperConnections::clientDisconnected(
    const std::shared_ptr<QFTolvaneIPCConnection>& client) {
    std::vector<std::shared_ptr<QFVPNConnection>> owned;
    {
        std::scoped_lock lock(m_connectionsLock);
        for (const Entry& entry : m_connections) {
            // The null test keeps a null argument from matching the entries that were started
            // without a client.
            if (client && entry.client == client) {
                owned.push_back(entry.connection);
            }
        }
    }
    // Works on the collected copy, outside the lock: disconnect() can lead to stateChanged, which
    // locks the list and may erase from it while this loop runs.
    for (const auto& connection : owned) {
        QFLog::notice(kSubsystem,
                      QStringLiteral("client gone; disconnecting %1").arg(connection->getUUID()));
        connection->disconnect();
    }
}

bool QFHelperConnections::disconnectAllAndWait(std::chrono::milliseconds limit) {
    std::vector<std::shared_ptr<QFVPNConnection>> all;
    {
        // Closing and collecting happen in one locked step, so no start can slip in between and be
        // missed by the loop below. m_closed stays set even when the wait times out.
        std::scoped_lock lock(m_connectionsLock);
        m_closed = true;
        for (const Entry& entry : m_connections) {
            all.push_back(entry.connection);
        }
    }
    for (const auto& connection : all) {
        connection->disconnect();
    }
    std::unique_lock lock(m_connectionsLock);
    // The condition is tested before waiting, so an empty list returns at once, and the lock is
    // released during the wait so that stateChanged can remove entries. An empty list alone is not
    // enough: the last entry leaves before its channel is closed and its callback has run. On
    // timeout the result is the condition's value at that moment.
    return m_connectionLeft.wait_for(
        lock, limit, [this] { return m_connections.empty() && m_endingsUnderWay == 0; });
}

int QFHelperConnections::count() const {
    std::scoped_lock lock(m_connectionsLock);
    return static_cast<int>(m_connections.size());
}

// An ending that has already copied the previous callback still calls that one after this returns.
void QFHelperConnections::setConnectionEnded(std::function<void()> ended) {
    std::scoped_lock lock(m_connectionsLock);
    m_connectionEnded = std::move(ended);
}

void QFHelperConnections::setTunnelEnding(std::function<void(const QString&)> ending) {
    std::scoped_lock lock(m_connectionsLock);
    m_tunnelEnding = std::move(ending);
}

// The callback is copied under the lock and called outside it, so it may call back into this class
// without a deadlock. It runs synchronously: the connection goes on only when it has returned.
void QFHelperConnections::tunnelEnding(const QString& interfaceName, QFVPNConnection&) {
    std::function<void(const QString&)> ending;
    {
        std::scoped_lock lock(m_connectionsLock);
        ending = m_tunnelEnding;
    }
    if (ending) {
        ending(interfaceName);
    }
}

// The content is taken by value so that the UUID can be added here, in one place for every event;
// a client with several connections tells them apart by it.
void QFHelperConnections::sendEvent(const QFVPNConnection& connection, const QString& event,
                                    QVariantMap content) {
    const auto client = clientOf(connection);
    if (!client) {
        return;
    }
    content.insert(kUUID, connection.getUUID());
    client->sendMessageAndDontWait(event, content);
}

void QFHelperConnections::stateChanged(qint64 state, QFVPNConnection& connection) {
    // Must come before the entry is erased: afterwards clientOf finds no channel, and the client
    // would never hear of the Disconnected state.
    sendEvent(connection, QStringLiteral("vpnStateChanged"), {{QStringLiteral("state"), state}});
    if (state != QFVPNConnection::Disconnected) {
        return;
    }
    // Dropped from the list before the channel closes, so that the helper, hearing the client
    // go, already counts one connection less.
    std::shared_ptr<QFTolvaneIPCConnection> client;
    std::function<void()> ended;
    {
        std::scoped_lock lock(m_connectionsLock);
        for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
            if (it->connection.get() == &connection) {
                // Copied out first, since erase destroys the entry. The list's reference to the
                // connection goes with it, so whoever reports must keep the connection alive until
                // this method returns.
                client = it->client;
                m_connections.erase(it);
                // Raised in the same locked step as the erase. With one connection left, the list
                // goes from 1 to 0 as the counter goes from 0 to 1, so a waiting stop never sees
                // both at zero too early.
                ++m_endingsUnderWay;
                break;
            }
        }
        ended = m_connectionEnded;
    }
    QFLog::notice(kSubsystem, QStringLiteral("connection %1 ended").arg(connection.getUUID()));
    // Called without the lock, because closing the channel may bring the call back here through
    // clientDisconnected, which takes it.
    if (client) {
        client->disconnect();
    }
    if (ended) {
        ended();
    }
    {
        // Lowered under the lock so that a stop that has just tested its condition, but is not yet
        // asleep, cannot miss the notification below.
        std::scoped_lock lock(m_connectionsLock);
        --m_endingsUnderWay;
    }
    m_connectionLeft.notify_all(); // a stop waiting for the list sees every consequence done
}

void QFHelperConnections::logChanged(qint64 level, const QString& line,
                                     QFVPNConnection& connection) {
    sendEvent(connection, QStringLiteral("vpnLogChanged"),
              {{QStringLiteral("logLevel"), level}, {QStringLiteral("logLine"), line}});
}

void QFHelperConnections::trafficRateUpdate(qint64 inRate, qint64 outRate,
                                            QFVPNConnection& connection) {
    sendEvent(connection, QStringLiteral("vpnTrafficRateUpdate"),
              {{QStringLiteral("inRate"), inRate}, {QStringLiteral("outRate"), outRate}});
}

// The reference identifies the question; the client returns it with the UUID in sendUsername.
void QFHelperConnections::needUsernamePassword(const QString& reference,
                                               QFVPNConnection& connection) {
    sendEvent(connection, QStringLiteral("vpnNeedUsernamePassword"), {{kReference, reference}});
}

void QFHelperConnections::needPassword(const QString& reference, QFVPNConnection& connection) {
    sendEvent(connection, QStringLiteral("vpnNeedPassword"), {{kReference, reference}});
}

void QFHelperConnections::needString(const QString& reference, const QString& data,
                                     QFVPNConnection& connection) {
    sendEvent(connection, QStringLiteral("vpnNeedString"),
              {{kReference, reference}, {QStringLiteral("data"), data}});
}

// Has no content of its own; the client receives just the UUID that sendEvent adds.
void QFHelperConnections::usernamePasswordAuthFailed(QFVPNConnection& connection) {
    sendEvent(connection, QStringLiteral("vpnUsernamePasswordAuthFailed"), {});
}
