/*
 * Runs QFVPNConnection through small subclasses whose connectionProcessing() plays the part of a
 * session, and checks which states, log lines and requests reach a recording delegate. connect()
 * starts the session on its own thread, so the tests poll the delegate or wait for that thread
 * before they read a result. A request for an answer goes from the session to the delegate, whose
 * responder may call sendString() back on the connection and so end the wait. The states appear as
 * numbers in many checks: 0 connected, 1 connecting, 2 disconnected, 3 disconnecting. A usual
 * session reports 1, then 2, with a 3 between them when it is asked to disconnect.
 */
#include "helper/connections/QFVPNConnection.h"

#include "tests/helper/connections/RecordingVPNDelegate.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <atomic>
#include <thread>

namespace {

/// A connection whose session asks once for an answer and records what the wait gave.
class WaitingConnection : public QFVPNConnection {
public:
    using QFVPNConnection::appendToLog;
    using QFVPNConnection::beginWaitForEvent;
    using QFVPNConnection::endWaitForEvent;
    using QFVPNConnection::setState;
    using QFVPNConnection::waitForEvent;

    // Atomic because the session thread writes it and the test reads it. It is stored before the
    // session sets Disconnected, so a test that has seen ended() return true reads the final
    // value.
    std::atomic<int> waitResult{-1}; // -1 not yet, 0 no answer, 1 answered
    bool answerBeforeWaiting = false;

    // Stores the answer before ending the wait, so that the session finds it in place when it
    // wakes. The reference is ignored, as this session asks for one thing only.
    void sendString(const QString& string, const QString&) override {
        answer = string;
        endWaitForEvent();
    }
    // Has no lock of its own: the test reads it after ended() has returned true, by which time the
    // session is past its wait.
    QString answer;

protected:
    void connectionProcessing() override {
        setState(Connecting);
        // Has to come before needString(): a responder calls sendString() from inside that call,
        // so endWaitForEvent() can run before waitForEvent() is reached. With the wait opened
        // here, that early answer belongs to it.
        beginWaitForEvent();
        needString(QStringLiteral("auth_token"), QStringLiteral(""));
        // True means an answer came. A disconnect and a passed time limit both give false, so both
        // are recorded as 0.
        waitResult = waitForEvent() ? 1 : 0;
        setState(Disconnected);
    }
};

// Holds a strong reference to both objects for the length of a test, so that neither relies on the
// other to stay alive.
struct Fixture {
    std::shared_ptr<WaitingConnection> connection = std::make_shared<WaitingConnection>();
    std::shared_ptr<RecordingVPNDelegate> delegate = std::make_shared<RecordingVPNDelegate>();
    Fixture() { connection->setDelegate(delegate); }
};

TEST(QFVPNConnectionTest, NewConnectionHasItsInitialValues) {
    QFVPNConnection connection;
    // Upper-case digits without braces, unlike the text QUuid::toString() gives by default, which
    // is lower-case and in braces.
    EXPECT_TRUE(
        QRegularExpression(
            QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"))
            .match(connection.getUUID())
            .hasMatch());
    EXPECT_EQ(connection.getState(), QFVPNConnection::Disconnected);
    EXPECT_FALSE(connection.isActive());
    EXPECT_EQ(connection.vpnProtocol(), QStringLiteral("generic"));
    EXPECT_EQ(connection.vpnProtocolDisplayName(), QStringLiteral("Generic Protocol"));
    EXPECT_EQ(connection.getTimeConnected(), 0);
    EXPECT_NE(QFVPNConnection().getUUID(), connection.getUUID());
}

TEST(QFVPNConnectionTest, StateNames) {
    // Plain numbers instead of the enumerators, so that a change in the enum's order fails here.
    const std::pair<qint64, const char*> names[] = {{0, "Connected"},
                                                    {1, "Connecting"},
                                                    {2, "Disconnected"},
                                                    {3, "Disconnecting"},
                                                    {4, "Authentication"}};
    for (const auto& [state, name] : names) {
        EXPECT_EQ(QFVPNConnection::stateString(state), QString::fromLatin1(name));
    }
    // A number outside the known states gives a null string, not just an empty one.
    EXPECT_TRUE(QFVPNConnection::stateString(7).isNull());
    EXPECT_EQ(QFVPNConnection::dnsModeString(1), QStringLiteral("Split"));
}

TEST(QFVPNConnectionTest, LogKeepsTheLatestThousandStampedLinesAndReportsBareText) {
    Fixture f;
    for (int i = 1; i <= 1001; ++i) {
        f.connection->appendToLog(0, QStringLiteral("line %1").arg(i));
    }
    const QStringList stored = f.connection->logLines();
    ASSERT_EQ(stored.size(), 1000);
    const QRegularExpression stamped(
        QStringLiteral("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}: line 2$"));
    EXPECT_TRUE(stamped.match(stored.first()).hasMatch()) << stored.first().toStdString();
    EXPECT_TRUE(stored.last().endsWith(QStringLiteral(": line 1001")));
    // The time stamp belongs to the stored line; the delegate gets the text as it was passed in.
    EXPECT_EQ(f.delegate->lines().last(), QStringLiteral("line 1001"));
}

TEST(QFVPNConnectionTest, SetStateReportsEvenAnUnchangedState) {
    Fixture f;
    f.connection->setState(1);
    f.connection->setState(1);
    EXPECT_EQ(f.delegate->states(), (QList<qint64>{1, 1}));
}

TEST(QFVPNConnectionTest, TimeConnectedCountsFromTheStateBecomingConnected) {
    Fixture f;
    f.connection->setState(QFVPNConnection::Connecting);
    EXPECT_EQ(f.connection->getTimeConnected(), 0);
    f.connection->setState(QFVPNConnection::Connected);
    // Seconds since the state became connected, not since 1970.
    EXPECT_GE(f.connection->getTimeConnected(), 0);
    // Five seconds leave room for a slow machine, while a time counted from 1970 would be over a
    // billion.
    EXPECT_LE(f.connection->getTimeConnected(), 5);
    f.connection->setState(QFVPNConnection::Disconnecting);
    EXPECT_EQ(f.connection->getTimeConnected(), 0);
}

TEST(QFVPNConnectionTest, DisconnectIsIgnoredWhenDisconnectedAndReportsThreeOnce) {
    Fixture f;
    // In state 2 the call neither reports a state nor marks the connection as manually
    // disconnected.
    f.connection->disconnect();
    EXPECT_TRUE(f.delegate->states().isEmpty());
    EXPECT_FALSE(f.connection->manuallyDisconnected());

    f.connection->setState(1);
    f.connection->disconnect();
    // The first call has already moved the state to 3, so this one adds no report. No session runs
    // in this test, hence no 2 follows in the list.
    f.connection->disconnect();
    EXPECT_EQ(f.delegate->states(), (QList<qint64>{1, 3}));
    EXPECT_TRUE(f.connection->manuallyDisconnected());
}

TEST(QFVPNConnectionTest, AnAnswerEndsTheWait) {
    Fixture f;
    f.delegate->setResponder([](const RecordingVPNDelegate::Request&, QFVPNConnection& c) {
        // Answering from within the request, before the session starts to wait, still counts.
        c.sendString(QStringLiteral("token"), QStringLiteral("auth_token"));
    });
    f.connection->connect();
    ASSERT_TRUE(eventually([&] { return f.delegate->ended(); }));
    EXPECT_EQ(f.connection->waitResult, 1);
    EXPECT_EQ(f.connection->answer, QStringLiteral("token"));
}

TEST(QFVPNConnectionTest, DisconnectWakesAWaitingSessionWithoutAnAnswer) {
    Fixture f;
    f.connection->connect();
    // The request is sent after the wait is opened, so once it is recorded the disconnect below
    // meets an open wait. No responder is set, so nothing answers.
    ASSERT_TRUE(eventually([&] { return !f.delegate->requests().isEmpty(); }));
    f.connection->disconnect();
    ASSERT_TRUE(eventually([&] { return f.delegate->ended(); }));
    EXPECT_EQ(f.connection->waitResult, 0);
    // 1 and 2 come from the session, 3 from disconnect().
    EXPECT_EQ(f.delegate->states(), (QList<qint64>{1, 3, 2}));
}

TEST(QFVPNConnectionTest, AnAnswerThatNeverComesEndsTheWaitAtTheLimit) {
    // The client dropped it, or named no connection: the session must not wait for ever.
    Fixture f;
    // Short enough for a quick test; the ten seconds allowed below are only for a slow machine.
    f.connection->setAnswerLimit(std::chrono::milliseconds(300));
    f.connection->connect();
    ASSERT_TRUE(eventually([&] { return f.delegate->ended(); }, std::chrono::seconds(10)));
    EXPECT_EQ(f.connection->waitResult, 0);
}

TEST(QFVPNConnectionTest, ADisconnectBeforeTheSessionReportsIsKeptAndEndsItsFirstWait) {
    // The helper lists a connection before its thread runs, so a client that leaves at once can
    // ask it to go while it still reads state 2.
    Fixture f;
    // Reports nothing, as the state is 2, but the request is kept for the session started next.
    // That session reports 1, gets no answer from its wait and reports 2, without a 3 between.
    f.connection->disconnect();
    f.connection->connect();
    ASSERT_TRUE(eventually([&] { return f.delegate->ended(); }));
    EXPECT_EQ(f.connection->waitResult, 0);
    EXPECT_EQ(f.delegate->states(), (QList<qint64>{1, 2}));
}

TEST(QFVPNConnectionTest, ConnectStartsOneSessionOnlyAndOnlyWhenDisconnected) {
    Fixture f;
    f.delegate->setResponder([](const RecordingVPNDelegate::Request&, QFVPNConnection& c) {
        c.sendString(QStringLiteral("x"), QStringLiteral("auth_token"));
    });
    f.connection->connect();
    f.connection->connect();
    ASSERT_TRUE(eventually([&] { return f.delegate->ended(); }));
    // ended() turns true with the final report, when the session thread may still be on its way
    // out. Waiting for it makes the count below final for that session.
    f.connection->waitForSessionThread();
    EXPECT_EQ(f.delegate->requests().size(), 1);
}

TEST(QFVPNConnectionTest, OwnerMayDropTheConnectionFromTheFinalReport) {
    // The helper removes the connection from its list when it hears state 2, on the session
    // thread: the object must outlive that.
    struct DroppingDelegate : RecordingVPNDelegate {
        // The owner's reference, as the helper's list holds one.
        std::shared_ptr<QFVPNConnection> held;
        std::atomic<bool> dropped{false};
        void stateChanged(qint64 state, QFVPNConnection& c) override {
            RecordingVPNDelegate::stateChanged(state, c);
            if (state == QFVPNConnection::Disconnected) {
                // Runs inside the connection's own report, with the connection's code still on the
                // stack below it.
                held.reset();
                // Set after the reset, so the test sees it only when the reference has been given
                // up and the reset has returned.
                dropped = true;
            }
        }
    };
    auto delegate = std::make_shared<DroppingDelegate>();
    delegate->setResponder([](const RecordingVPNDelegate::Request&, QFVPNConnection& c) {
        c.sendString(QStringLiteral("x"), QStringLiteral("auth_token"));
    });
    auto connection = std::make_shared<WaitingConnection>();
    connection->setDelegate(delegate);
    // Handed over before connect(), because from then on the session thread may reset this member.
    delegate->held = connection;
    connection->connect();
    // Leaves the delegate's reference as the last one on the owner's side, so that the reset in
    // the final report is the one that counts.
    connection.reset();
    ASSERT_TRUE(eventually([&] { return delegate->dropped.load(); }));
}

/// A session that ends on its own as soon as it sees the connection going down, without waiting
/// to be woken: the engines' loops do so between their short polls.
class PollingConnection : public QFVPNConnection {
public:
    // Tells the test that Connected has been reported and the loop is about to run, so that
    // disconnect() meets a polling session.
    std::atomic<bool> polling{false};

protected:
    void connectionProcessing() override {
        setState(Connected);
        polling = true;
        // Leaves as soon as disconnect() has changed the state to 3, even if the report of that 3
        // is still under way.
        while (getState() == Connected) {
            std::this_thread::yield();
        }
        setState(Disconnected);
    }
};

/// Records each state when its report is finished; the report of state 3 is slow.
class SlowDisconnectingDelegate : public RecordingVPNDelegate {
public:
    void stateChanged(qint64 state, QFVPNConnection& connection) override {
        // The pause comes before the recording, so a report of state 2 that did not wait for this
        // one would be recorded first and the order in the list would show it.
        if (state == QFVPNConnection::Disconnecting) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200)); // a slow client channel
        }
        RecordingVPNDelegate::stateChanged(state, connection);
    }
};

TEST(QFVPNConnectionTest, DisconnectedIsReportedAfterDisconnectingEvenWhenTheSessionEndsFirst) {
    const auto connection = std::make_shared<PollingConnection>();
    const auto delegate = std::make_shared<SlowDisconnectingDelegate>();
    connection->setDelegate(delegate);
    connection->connect();
    ASSERT_TRUE(eventually([&] { return connection->polling.load(); }));
    connection->disconnect();
    // The session's last report is finished once its thread is, so the list can be compared
    // without polling.
    connection->waitForSessionThread();
    EXPECT_EQ(delegate->states(),
              (QList<qint64>{QFVPNConnection::Connected, QFVPNConnection::Disconnecting,
                             QFVPNConnection::Disconnected}));
}

} // namespace
