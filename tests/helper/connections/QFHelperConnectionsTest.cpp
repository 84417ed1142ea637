/*
 * Starts VPN connections with a scripted engine and checks what the helper replies, which events
 * reach which client, and when a connection is gone. The fixture gives QFHelperConnections a
 * permission check and a factory, and the factory also keeps each connection it makes so that
 * tests can look inside it. Events travel over a socket pair from the helper's end to a recorder
 * at the client's end. Sessions run on threads of their own, so tests wait for a number of events
 * or a state before they compare. All sessions must have ended before the fixture's members are
 * destroyed.
 */
#include "helper/connections/QFHelperConnections.h"

#include "framework/config/QFOstrelleConfiguration.h"
#include "framework/core/QFLog.h"
#include "framework/ipc/QFTolvaneIPCConnection.h"
#include "helper/connections/QFVPNConnection.h"
#include "tests/support/Eventually.h"
#include "tests/support/fakes/RecordingDelegate.h"
#include "tests/support/net/SocketPairChannels.h"

#include <gtest/gtest.h>

#include <mutex>

namespace {

using namespace std::chrono_literals;

const QString kUUID = QStringLiteral("connectionUUID");
// The remote line is what makes this a valid client configuration; the text without one in
// RefusedStartsCreateNothing is turned down.
const QString kConfiguration = QStringLiteral("remote vpn.example.test\n");

// A scripted engine: asks for a token, connects on any answer, stays up until disconnected.
class ScriptedConnection : public QFVPNConnection {
public:
    using QFVPNConnection::QFVPNConnection;

    void sendString(const QString& string, const QString& reference) override {
        {
            // The answer is stored before the waiting session is woken, so it can be read as soon
            // as the session reports Connected. The inner scope releases the lock before the
            // wake-up.
            std::scoped_lock lock(m_answerLock);
            m_answer = reference + QLatin1Char('=') + string;
        }
        endWaitForEvent();
    }
    QString answer() const {
        std::scoped_lock lock(m_answerLock);
        return m_answer;
    }

protected:
    // Until an answer arrives, a session produces exactly three events: the state Connecting, one
    // log line and the request for a token. Tests wait for these three per connection before they
    // go on.
    void connectionProcessing() override {
        setState(Connecting);
        appendToLog(kLogInformation, QStringLiteral("starting"));
        // Armed before the token is asked for, since the answer may come from another thread
        // before waitForEvent is reached and would otherwise be lost.
        beginWaitForEvent();
        needString(QStringLiteral("auth_token"), QString());
        // A false result means that the wait ended without an answer; the session then goes
        // straight to Disconnected without ever being Connected.
        if (waitForEvent()) {
            setState(Connected);
            beginWaitForEvent();
            waitForEvent(); // only the end of the connection ends this wait
        }
        setState(Disconnected);
    }

private:
    // Mutable so that the const answer() can lock it.
    mutable std::mutex m_answerLock; // guards m_answer
    QString m_answer;
};

struct Event {
    QString name;
    QVariantMap content;
};

// The client's end of a channel, recording the helper's events in order.
class EventRecorder : public RecordingDelegate {
public:
    EventRecorder() {
        // The recorder only listens: an empty optional means that no reply is given to an event.
        process = [](const QString&, const QVariantMap&) { return std::optional<QVariantMap>(); };
    }
    std::vector<QString> names() const {
        std::vector<QString> result;
        for (const auto& request : requests()) {
            result.push_back(request.command);
        }
        return result;
    }
    // Stays empty until a state event arrives. That matters because Connected is 0: a plain number
    // starting at 0 would look like a connection that is already up.
    std::optional<qint64> lastState() const {
        std::optional<qint64> state;
        for (const auto& request : requests()) {
            if (request.command == QStringLiteral("vpnStateChanged")) {
                state = request.content.value(QStringLiteral("state")).toLongLong();
            }
        }
        return state;
    }
};

class QFHelperConnectionsTest : public ::testing::Test {
protected:
    // The callbacks given to m_connections capture this fixture, so the sessions must end while
    // its members still exist.
    void TearDown() override {
        // No session may outlive the test: each holds the fixture's objects.
        EXPECT_TRUE(m_connections->disconnectAllAndWait(5s));
        // m_made still holds connections that m_connections has let go of, so their session
        // threads are waited for one by one as well.
        std::scoped_lock lock(m_madeLock);
        for (const auto& made : m_made) {
            made->waitForSessionThread();
        }
    }

    struct Client {
        std::shared_ptr<EventRecorder> recorder = std::make_shared<EventRecorder>();
        std::shared_ptr<QFTolvaneIPCConnection> applicationEnd; // receives the events
        std::shared_ptr<QFTolvaneIPCConnection> helperEnd;      // what the helper writes to
    };

    // The recorder becomes the delegate of the channel, and the client keeps both ends, so neither
    // is released while a test uses it.
    Client makeClient() {
        Client client;
        const SocketPairChannels channels = SocketPairChannels::make(client.recorder);
        client.applicationEnd = channels.applicationEnd;
        client.helperEnd = channels.helperEnd;
        return client;
    }

    // Returns null for an unknown UUID. The returned shared pointer keeps the connection usable
    // after the lock is released.
    std::shared_ptr<ScriptedConnection> connectionNamed(const QString& uuid) {
        std::scoped_lock lock(m_madeLock);
        for (const auto& made : m_made) {
            if (made->getUUID() == uuid) {
                return made;
            }
        }
        return nullptr;
    }

    // Starts with the valid configuration and returns the new UUID. On success "output" is an
    // empty list, while a refusal puts its message there.
    QString start(const Client& client) {
        const QVariantMap reply = m_connections->startOstrelleSSL(
            kConfiguration, QStringLiteral("/unused"), client.helperEnd);
        EXPECT_EQ(reply.value(QStringLiteral("status")), QStringLiteral("OK"));
        EXPECT_EQ(reply.value(QStringLiteral("output")), QVariant(QVariantList{}));
        return reply.value(kUUID).toString();
    }

    // Read through the callback at the time of a start, so a test can switch it between two
    // starts.
    bool m_permissionsValid = true;
    std::mutex m_madeLock; // guards m_made
    std::vector<std::shared_ptr<ScriptedConnection>> m_made;
    // Declared last and therefore destroyed first, while the flag, the lock and the list that its
    // callbacks use still exist.
    std::shared_ptr<QFHelperConnections> m_connections = QFHelperConnections::create(
        [this] { return m_permissionsValid; },
        [this](std::unique_ptr<QFOstrelleConfiguration> configuration) {
            auto connection = std::make_shared<ScriptedConnection>(std::move(configuration));
            std::scoped_lock lock(m_madeLock);
            m_made.push_back(connection);
            return connection;
        });
};

TEST_F(QFHelperConnectionsTest, ConnectionReportsToItsClientFromStartToEnd) {
    Client client = makeClient();
    const QString uuid = start(client);
    ASSERT_FALSE(uuid.isEmpty());
    EXPECT_EQ(m_connections->count(), 1);

    // Waits until the script has reached its token request, so the snapshot taken next holds all
    // three events.
    ASSERT_TRUE(eventually([&] { return client.recorder->names().size() == 3; }));
    const auto events = client.recorder->requests();
    EXPECT_EQ(events[0].command, QStringLiteral("vpnStateChanged"));
    // State 1 is Connecting.
    EXPECT_EQ(events[0].content, (QVariantMap{{kUUID, uuid}, {QStringLiteral("state"), 1}}));
    EXPECT_EQ(events[1].command, QStringLiteral("vpnLogChanged"));
    EXPECT_EQ(events[1].content,
              (QVariantMap{{kUUID, uuid},
                           {QStringLiteral("logLevel"), 0},
                           {QStringLiteral("logLine"), QStringLiteral("starting")}}));
    EXPECT_EQ(events[2].command, QStringLiteral("vpnNeedString"));
    EXPECT_EQ(events[2].content.value(QStringLiteral("reference")), QStringLiteral("auth_token"));

    m_connections->sendString(QStringLiteral("token"), QStringLiteral("auth_token"), uuid);
    // State 0 is Connected, reached only after the answer has woken the session.
    ASSERT_TRUE(eventually([&] { return client.recorder->lastState() == 0; }));
    EXPECT_EQ(connectionNamed(uuid)->answer(), QStringLiteral("auth_token=token"));

    m_connections->disconnectConnection(uuid);
    // State 2 is Disconnected.
    ASSERT_TRUE(eventually([&] { return client.recorder->lastState() == 2; }));
    EXPECT_TRUE(eventually([&] { return client.recorder->disconnected.load() == 1; }))
        << "the client's channel is closed once its connection has ended";
    // Needs no waiting: by the time the client sees its channel close, the connection must already
    // be out of the count.
    EXPECT_EQ(m_connections->count(), 0);
    const auto names = client.recorder->names();
    // No log line or request may follow the final state change.
    EXPECT_EQ(names.back(), QStringLiteral("vpnStateChanged"));
}

TEST_F(QFHelperConnectionsTest, RefusedStartsCreateNothing) {
    Client client = makeClient();
    // The text has a port but no remote, so it is refused while the permissions are still in
    // order.
    const QVariantMap noRemote =
        m_connections->startOstrelleSSL(QStringLiteral("port 443\n"), QString(), client.helperEnd);
    EXPECT_EQ(noRemote, (QVariantMap{{QStringLiteral("status"), QStringLiteral("ERROR")},
                                     {QStringLiteral("output"),
                                      QStringList{QStringLiteral(
                                          "The configuration file is not a valid Ostrelle SSL "
                                          "client configuration file")}}}));
    m_permissionsValid = false;
    // Uses the valid configuration, so only the permissions can be the reason for this refusal.
    const QVariantMap badPermissions =
        m_connections->startOstrelleSSL(kConfiguration, QString(), client.helperEnd);
    EXPECT_EQ(badPermissions.value(QStringLiteral("output")),
              QVariant(QStringList{QStringLiteral(
                  "Helper tool permissions are incorrect. Please try reinstalling.")}));
    EXPECT_EQ(m_connections->count(), 0);
    std::scoped_lock lock(m_madeLock);
    // The factory was not called for either refusal.
    EXPECT_TRUE(m_made.empty());
}

TEST_F(QFHelperConnectionsTest, AnyClientReachesAConnectionByItsUUID) {
    Client owner = makeClient();
    Client other = makeClient();
    const QString uuid = start(owner);
    ASSERT_TRUE(eventually([&] { return owner.recorder->names().size() == 3; }));
    // An unknown UUID must leave the running connection alone; the count further down confirms it.
    m_connections->disconnectConnection(QStringLiteral("no such connection"));
    // An answer for no connection is dropped, and said to be.
    QStringList log;
    // The sink writes to the local list, so it is installed for this one call and removed before
    // the list goes out of scope.
    QFLog::setSink([&](QFLog::Level, const QString&, const QString& text) { log.append(text); });
    m_connections->sendString(QStringLiteral("token"), QStringLiteral("auth_token"), QString());
    QFLog::setSink({});
    EXPECT_EQ(log.filter(QStringLiteral("dropped")).size(), 1)
        << log.join(QLatin1Char('\n')).toStdString();
    m_connections->suspendConnection(uuid); // not the vendor engine: ignored
    EXPECT_EQ(m_connections->count(), 1);
    // Only the UUID is passed, with nothing to say which client asks, so one client can end the
    // connection of another.
    m_connections->disconnectConnection(uuid); // as asked by the other client
    EXPECT_TRUE(eventually([&] { return owner.recorder->lastState() == 2; }));
    EXPECT_TRUE(other.recorder->requests().empty()) << "events go to the owner only";
}

TEST_F(QFHelperConnectionsTest, AClientThatGoesAwayTakesItsConnectionsWithIt) {
    Client leaving = makeClient();
    Client staying = makeClient();
    const QString gone = start(leaving);
    const QString kept = start(staying);
    ASSERT_TRUE(eventually([&] { return staying.recorder->names().size() == 3; }));
    // The client is recognised by the same helper end that was passed when its connection was
    // started.
    m_connections->clientDisconnected(leaving.helperEnd);
    ASSERT_TRUE(eventually([&] { return m_connections->count() == 1; }));
    EXPECT_EQ(connectionNamed(gone)->getState(), QFVPNConnection::Disconnected);
    // The remaining connection never got a token, so it is still connecting, which counts as
    // active.
    EXPECT_TRUE(connectionNamed(kept)->isActive());
}

TEST_F(QFHelperConnectionsTest, StopDisconnectsEveryConnectionAndWaits) {
    Client client = makeClient();
    start(client);
    start(client);
    // Two connections with three opening events each make six, so both sessions are waiting for
    // their token when the stop arrives.
    ASSERT_TRUE(eventually([&] { return client.recorder->names().size() == 6; }));
    // Atomic because the callback may run on the session threads.
    std::atomic<int> ended{0};
    m_connections->setConnectionEnded([&] { ended.fetch_add(1); });
    EXPECT_TRUE(m_connections->disconnectAllAndWait(5s));
    EXPECT_EQ(m_connections->count(), 0);
    EXPECT_EQ(ended.load(), 2);
    // The callback refers to the local counter, so it is removed before the test returns and
    // TearDown disconnects again.
    m_connections->setConnectionEnded({});
}

} // namespace
