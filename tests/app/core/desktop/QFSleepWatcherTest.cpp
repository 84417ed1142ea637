// Sleep and wake through a logind stand-in on a private system bus: the delay inhibitor is held
// until the connections are down, the GUI thread never waits for them, and wake connects again.
#include "app/core/desktop/QFSleepWatcher.h"
#include "app/core/connections/OstrelleVPNGUIConnection.h"
#include "app/core/connections/VPNConnectionManager.h"
#include "framework/config/preferences/QFPreferences.h"
#include "tests/app/AppTestSupport.h"
#include "tests/support/system/bus/PrivateSystemBus.h"
#include "tests/support/system/files/TemporaryRoot.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QDBusVirtualObject>
#include <QDir>
#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

/// Plays logind's manager object: Inhibit hands out the write end of a pipe and keeps the read
/// end, so the test sees when the inhibitor is released (the read end reports hang-up).
class LogindStandIn : public QDBusVirtualObject {
public:
    ~LogindStandIn() override {
        for (const int fd : std::as_const(m_readEnds)) {
            ::close(fd);
        }
    }
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.member() != QStringLiteral("Inhibit")) {
            return false;
        }
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            return false;
        }
        {
            // Recorded before the reply goes out, so a caller that has its answer can count on
            // inhibitCount() including it. Both lists grow under one lock, which keeps their
            // indexes in step.
            const std::scoped_lock lock(m_lock);
            m_readEnds.append(ends[0]);
            m_requests.append(message.arguments());
        }
        // QDBusUnixFileDescriptor duplicates the descriptor, so the original is closed right
        // after. If it stayed open here, the pipe would keep a writer and the read end would never
        // report hang-up.
        connection.send(message.createReply(QVariant::fromValue(QDBusUnixFileDescriptor(ends[1]))));
        ::close(ends[1]);
        return true;
    }
    qsizetype inhibitCount() {
        const std::scoped_lock lock(m_lock);
        return m_readEnds.size();
    }
    // The index is that of the inhibitor, counted from 0, and must be below inhibitCount().
    QVariantList request(qsizetype index) {
        const std::scoped_lock lock(m_lock);
        return m_requests.at(index);
    }
    /// True when every holder of inhibitor `index` has closed it.
    bool released(qsizetype index) {
        int fd = -1;
        {
            // The lock covers only the look-up. The descriptor remains valid afterwards, as
            // nothing but the destructor closes it.
            const std::scoped_lock lock(m_lock);
            fd = m_readEnds.at(index);
        }
        // A timeout of 0 makes this a look at the present state, so tests can poll it in a loop.
        // POLLHUP is reported without being asked for, once no write end is left.
        pollfd entry{fd, POLLIN, 0};
        return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLHUP) != 0;
    }

private:
    std::mutex m_lock; // guards m_readEnds, m_requests
    QList<int> m_readEnds;
    QList<QVariantList> m_requests;
};

class QFSleepWatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!PrivateSystemBus::available()) {
            GTEST_SKIP() << "needs dbus-daemon";
        }
        ASSERT_TRUE(m_bus.started());
        // The stand-in answers on a thread of its own, as logind would in its own process, so
        // the watcher's blocking calls from this thread get their replies.
        m_standInThread.start();
        // Has to precede the registration below: Qt delivers calls on the thread the object
        // belongs to, and on this thread they would wait behind the watcher's blocking call.
        m_standIn.moveToThread(&m_standInThread);
        m_logind =
            QDBusConnection::connectToBus(m_bus.address(), QStringLiteral("logind-stand-in"));
        m_client = QDBusConnection::connectToBus(m_bus.address(), QStringLiteral("sleep-client"));
        // The object goes up before the name, so whoever sees the name finds something that
        // answers.
        ASSERT_TRUE(
            m_logind.registerVirtualObject(QStringLiteral("/org/freedesktop/login1"), &m_standIn));
        ASSERT_TRUE(m_logind.registerService(QStringLiteral("org.freedesktop.login1")));
        qputenv("XDG_DATA_HOME", m_root.file(QStringLiteral("data")).toUtf8());
        qputenv("XDG_CONFIG_HOME", m_root.file(QStringLiteral("config")).toUtf8());
        // Drops preferences loaded earlier in the process, so the next use reads from the folders
        // just set.
        QFPreferences::resetSharedPreferences();
    }
    void TearDown() override {
        expectConnectionThreadsEnded();
        m_logind.unregisterObject(QStringLiteral("/org/freedesktop/login1"));
        QDBusConnection::disconnectFromBus(QStringLiteral("logind-stand-in"));
        m_standInThread.quit();
        m_standInThread.wait();
        QDBusConnection::disconnectFromBus(QStringLiteral("sleep-client"));
        QFPreferences::resetSharedPreferences();
        qunsetenv("XDG_DATA_HOME");
        qunsetenv("XDG_CONFIG_HOME");
    }
    // True announces sleep and false reports waking. Sent over the connection that owns logind's
    // name, so it also passes a match on the sender. The assertion covers only the sending;
    // callers wait for the effect themselves.
    void prepareForSleep(bool sleeping) {
        QDBusMessage signal = QDBusMessage::createSignal(
            QStringLiteral("/org/freedesktop/login1"),
            QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"));
        signal << sleeping;
        ASSERT_TRUE(m_logind.send(signal));
    }

    // Declared first and so destroyed last, after everything that talks over the bus.
    PrivateSystemBus m_bus;
    TemporaryRoot m_root;
    QThread m_standInThread;
    LogindStandIn m_standIn;
    QDBusConnection m_logind{QString()};
    QDBusConnection m_client{QString()};
};

TEST_F(QFSleepWatcherTest, DelayInhibitorIsHeldUntilTheConnectionsAreDownAndTakenAgainOnWake) {
    // The last folder is the connection's id: "1" here is what getConnectionById asks for below.
    // The profile must be on disk before the manager looks for it.
    const QString profiles = m_root.file(QStringLiteral("data/TolvaneVPP/OstrelleSSL/1"));
    QDir().mkpath(profiles);
    QFile profile(profiles + QStringLiteral("/config.conf"));
    ASSERT_TRUE(profile.open(QIODevice::WriteOnly));
    profile.write("#tolvane name Office\nremote unreachable.invalid\n");
    profile.close();
    QFPreferences::userPreferences()->setBool(false, QStringLiteral("ReconnectOnWake"));
    const auto manager = VPNConnectionManager::manager();
    const auto connection = manager->getConnectionById(QStringLiteral("1"));
    ASSERT_TRUE(connection);
    // Set by hand with no engine behind it, so the connection stays on its way down until the test
    // itself reports Disconnected. That opens the gap in which the inhibitor must still be held.
    connection->setState(VPNGUIConnection::Connected);

    QFSleepWatcher watcher(m_client);
    int sleeps = 0;
    int wakes = 0;
    // Atomic because the callback that sets it need not run on the thread that reads it.
    std::atomic<bool> down{false};
    // The inhibitor is released in the callback and not at the end of this handler: the handler
    // returns while the connection is still going down.
    QObject::connect(&watcher, &QFSleepWatcher::willSleep, [&] {
        ++sleeps;
        manager->willSleep([&] {
            down = true;
            watcher.releaseInhibitor();
        });
    });
    QObject::connect(&watcher, &QFSleepWatcher::didWake, [&] {
        ++wakes;
        manager->didWakeFromSleep();
    });
    // The inhibitor is taken within start(), so the count is checked without waiting.
    ASSERT_TRUE(watcher.start());
    ASSERT_EQ(m_standIn.inhibitCount(), 1);
    // Inhibit's arguments are what, who, why and mode, so 0 and 3 are the ones that decide its
    // effect. "delay" holds sleep back for a while, where "block" would forbid it.
    const QVariantList inhibit = m_standIn.request(0);
    EXPECT_EQ(inhibit.at(0).toString(), QStringLiteral("sleep"));
    EXPECT_EQ(inhibit.at(3).toString(), QStringLiteral("delay"));

    prepareForSleep(true);
    ASSERT_TRUE(eventuallyServingEvents([&] { return sleeps == 1; }));
    // The GUI thread got back at once: the connection is going down, the inhibitor still held.
    EXPECT_EQ(connection->getState(), VPNGUIConnection::Disconnecting);
    EXPECT_TRUE(connection->getSleepFlag());
    EXPECT_FALSE(m_standIn.released(0));
    EXPECT_TRUE(watcher.holdsInhibitor());
    // The engine reports the end on the connection's own thread.
    std::thread([&] { connection->setState(VPNGUIConnection::Disconnected); }).join();
    // Events must be served while waiting, as the state change was reported from another thread.
    ASSERT_TRUE(eventuallyServingEvents([&] { return down.load(); }));
    // Waited for separately, since the callback sets the flag before it releases the inhibitor.
    EXPECT_TRUE(eventuallyServingEvents([&] { return m_standIn.released(0); }));

    prepareForSleep(false);
    ASSERT_TRUE(eventuallyServingEvents([&] { return wakes == 1; }));
    // A released inhibitor cannot be used again, so waking asks for a second one at index 1. It
    // must still be open, ready for the next sleep.
    EXPECT_EQ(m_standIn.inhibitCount(), 2);
    EXPECT_FALSE(m_standIn.released(1));
    EXPECT_FALSE(connection->getSleepFlag());
    EXPECT_EQ(connection->getState(), VPNGUIConnection::Disconnected); // ReconnectOnWake is off
}

// Here nobody reports Disconnected, so the time limit alone can bring about the callback. Without
// it a connection that hangs would hold the inhibitor for good.
TEST_F(QFSleepWatcherTest, ConnectionsThatDoNotGoDownReleaseTheInhibitorAfterTheLimit) {
    const QString profiles = m_root.file(QStringLiteral("data/TolvaneVPP/OstrelleSSL/1"));
    QDir().mkpath(profiles);
    QFile profile(profiles + QStringLiteral("/config.conf"));
    ASSERT_TRUE(profile.open(QIODevice::WriteOnly));
    profile.write("remote unreachable.invalid\n");
    profile.close();
    const auto manager = VPNConnectionManager::manager();
    // Short, to keep the test quick. The 5 seconds allowed below leave ample room on a slow
    // machine.
    manager->setSleepWaitLimit(300ms);
    manager->getConnectionById(QStringLiteral("1"))->setState(VPNGUIConnection::Connected);
    QFSleepWatcher watcher(m_client);
    QObject::connect(&watcher, &QFSleepWatcher::willSleep,
                     [&] { manager->willSleep([&] { watcher.releaseInhibitor(); }); });
    ASSERT_TRUE(watcher.start());
    prepareForSleep(true);
    EXPECT_TRUE(eventuallyServingEvents([&] { return m_standIn.released(0); }, 5s));
}

} // namespace
