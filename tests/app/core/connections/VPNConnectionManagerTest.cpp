// The connection manager's profiles, identifiers, stored order and look-ups, on a data folder of
// the test's own.
#include "app/core/connections/VPNConnectionManager.h"
#include "app/core/connections/ConnectionPrompts.h"
#include "app/core/connections/OstrelleVPNGUIConnection.h"
#include "app/core/menu/MenuObject.h"
#include "app/core/support/QFConnectionThreads.h"
#include "framework/config/preferences/QFPreferences.h"
#include "framework/core/QFLog.h"
#include "tests/app/AppTestSupport.h"
#include "tests/app/core/connections/RecordingPrompts.h"
#include "tests/app/core/menu/StoredTreeEntry.h"
#include "tests/support/Eventually.h"
#include "tests/support/system/files/TemporaryRoot.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Checks the connection manager against real profile folders and a stored order: what it loads,
// prunes and writes back, how it answers a quit, and how it handles network changes, reconnects
// and login prompts. The fixture points the XDG variables at a temporary root before it resets the
// shared preferences, so the manager works on what the test wrote. Tests that need stored profiles
// write them before they ask for the manager, then drive connections through setState() with no
// helper running. Results that arrive through the event loop or another thread are awaited with
// the eventually functions.
QVariantMap entry(const QString& id) {
    return storedTreeEntry(QStringLiteral("ostrellessl"), id);
}

// Children are nested in the folder's own entry, so an expected tree is written as nested calls of
// folder() and entry().
QVariantMap folder(const QString& title, const QVariantList& children) {
    return storedTreeEntry(QStringLiteral("folder"), title, children);
}

// GoogleTest builds a new fixture for each test, so profiles and stored orders do not carry over
// from one to the next.
class VPNConnectionManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The variables are set before the reset, so that the preferences opened next are looked
        // up under this test's root.
        qputenv("XDG_DATA_HOME", m_root.file(QStringLiteral("data")).toUtf8());
        qputenv("XDG_CONFIG_HOME", m_root.file(QStringLiteral("config")).toUtf8());
        QFPreferences::resetSharedPreferences();
        // Starts from an empty order, so the orders compared below hold only what the test's own
        // profiles and settings put there.
        QFPreferences::userPreferences()->setObject(QVariantList(),
                                                    QStringLiteral("ConnectionOrder"));
        QDir().mkpath(m_profiles);
    }
    void TearDown() override {
        // Checked first, while folders and preferences still stand: a connection thread that
        // outlived the test would go on using what is taken away below.
        expectConnectionThreadsEnded();
        QFPreferences::resetSharedPreferences();
        qunsetenv("XDG_DATA_HOME");
        qunsetenv("XDG_CONFIG_HOME");
    }
    // An empty name or remote is derived from the id: "2" gives the name "Conn2" and the remote
    // "vpn2.test". A failed open leaves this function only, not the calling test.
    void writeProfile(const QString& id, const QString& name = {}, const QString& remote = {}) {
        QDir().mkpath(m_profiles + QLatin1Char('/') + id);
        QFile file(m_profiles + QLatin1Char('/') + id + QStringLiteral("/config.conf"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The two-argument arg() fills both places in one pass, so a "%2" inside a name would stay
        // as it is.
        file.write(QStringLiteral("#tolvane name %1\nremote %2\n")
                       .arg(name.isEmpty() ? QStringLiteral("Conn") + id : name,
                            remote.isEmpty() ? QStringLiteral("vpn%1.test").arg(id) : remote)
                       .toUtf8());
    }
    /// Whether an attempt of `connection` got as far as its state 1.
    static bool attempted(const VPNGUIConnection& connection) {
        // Reads the log and not the state, so an attempt that has already ended still counts.
        return connection.getLogAsString().contains(QStringLiteral("State changed to Connecting"));
    }
    QStringList loadedIds(const VPNConnectionManager& manager) {
        QStringList ids;
        for (const auto& connection : manager.connections()) {
            ids.append(manager.getIdForConnection(*connection));
        }
        // Makes the comparison independent of the manager's own order. The sort is by text, so "8"
        // comes before "abc", and "10" would come before "2".
        ids.sort();
        return ids;
    }

    // Has to stay the first member: the two paths below are initialised from it, and members are
    // initialised in the order of their declaration.
    TemporaryRoot m_root;
    QString m_data = m_root.file(QStringLiteral("data/TolvaneVPP"));
    QString m_profiles = m_data + QStringLiteral("/OstrelleSSL");
};

// Of the folders set up here, 1, 2, 5, 8 and abc hold a real profile, 4 is empty, 6 is a link to a
// folder and 7 holds a linked profile. Only 4 may disappear.
TEST_F(VPNConnectionManagerTest, LoadsReadableProfilesAndRemovesOnlyFoldersWithoutOne) {
    for (const char* id : {"1", "2", "5", "abc"}) {
        writeProfile(QString::fromLatin1(id));
    }
    QDir().mkpath(m_profiles + QStringLiteral("/4")); // no config.conf: removed
    QFile(m_profiles + QStringLiteral("/.stray")).open(QIODevice::WriteOnly); // not a folder: kept
    // A link to a folder elsewhere is neither loaded nor followed into for removal.
    const QString outside = m_root.file(QStringLiteral("outside"));
    QDir().mkpath(outside + QStringLiteral("/keep"));
    ASSERT_TRUE(QFile::link(outside, m_profiles + QStringLiteral("/6")));
    // A profile that is a link is not read through, and its folder stays.
    writeProfile(QStringLiteral("8"));
    QDir().mkpath(m_profiles + QStringLiteral("/7"));
    ASSERT_TRUE(QFile::link(m_profiles + QStringLiteral("/8/config.conf"),
                            m_profiles + QStringLiteral("/7/config.conf")));

    // The profiles are read when the manager is obtained, so the layout on disk has to be complete
    // by now.
    const auto manager = VPNConnectionManager::manager();

    EXPECT_EQ(loadedIds(*manager),
              (QStringList{QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("5"),
                           QStringLiteral("8"), QStringLiteral("abc")}));
    EXPECT_FALSE(QFileInfo::exists(m_profiles + QStringLiteral("/4")));
    EXPECT_TRUE(QFileInfo::exists(m_profiles + QStringLiteral("/.stray")));
    // Still there only if the removal did not go through the link "6": seen through it, this
    // folder has no profile either.
    EXPECT_TRUE(QFileInfo::exists(outside + QStringLiteral("/keep")));
    EXPECT_TRUE(QFileInfo(m_profiles + QStringLiteral("/7")).isDir());
    // The lowest free number is taken, not the one after the highest: 1 and 2 are in use, 3 is
    // not, although 5 and 8 are.
    EXPECT_EQ(manager->generateNewId(), QStringLiteral("3"));
    EXPECT_EQ(manager->getConnectionById(QStringLiteral("5"))->getVPNProtocol(),
              QStringLiteral("ostrellessl"));
    EXPECT_TRUE(manager->nameInUse(QStringLiteral("Conn2")));
    // Names are compared with their case, so "conn2" is free while "Conn2" is taken.
    EXPECT_FALSE(manager->nameInUse(QStringLiteral("conn2")));
    EXPECT_EQ(manager->getConnectionByDisplayName(QStringLiteral("Conn1")),
              manager->getConnectionById(QStringLiteral("1")));
    // Only the middle argument differs between the two calls, so it decides the match. The
    // profile's remote line has no number of its own, so the manager supplies the value it
    // compares with.
    EXPECT_TRUE(manager->serverExternalAddressInUse(QStringLiteral("vpn2.test"), 10444, 443));
    EXPECT_FALSE(manager->serverExternalAddressInUse(QStringLiteral("vpn2.test"), 10445, 443));
}

// Contrasts the two ways to an id: the static one looks at folders on disk, the member one at the
// connections the manager holds.
TEST_F(VPNConnectionManagerTest, RawIdCountsEveryProfileFolderButNotTheTable) {
    QDir().mkpath(m_data + QStringLiteral("/OpenVPN/1"));
    writeProfile(QStringLiteral("2"));
    QDir().mkpath(m_data + QStringLiteral("/SSTP/.9"));
    // 1 is taken under one protocol and 2 under another, so 3 is next. The hidden ".9" does not
    // push the result up.
    EXPECT_EQ(VPNConnectionManager::generateConnectionIdRaw(), QStringLiteral("3"));
    // Constructed directly and not through manager(), so no profile is loaded and its first id is
    // 1, although folders 1 and 2 exist on disk.
    const auto manager = std::make_shared<VPNConnectionManager>(); // nothing loaded
    EXPECT_EQ(manager->generateNewId(), QStringLiteral("1"));
}

TEST_F(VPNConnectionManagerTest, StoredOrderIsPrunedCompletedAndMalformedItemsDropped) {
    writeProfile(QStringLiteral("3"));
    writeProfile(QStringLiteral("4"));
    // Only 3 has a profile among the ids named here. 7 and both entries for 9 are pruned, while
    // the folder "Work" stays although it ends up empty. The last three items are malformed: no
    // dictionary, no id, and children that are not a list.
    const QVariantList stored = {
        folder(QStringLiteral("Work"), {entry(QStringLiteral("7"))}),
        entry(QStringLiteral("9")),
        entry(QStringLiteral("3")),
        entry(QStringLiteral("9")),
        QStringLiteral("not a dictionary"),
        QVariantMap{{QStringLiteral("type"), QStringLiteral("ostrellessl")}},
        QVariantMap{{QStringLiteral("type"), QStringLiteral("folder")},
                    {QStringLiteral("name"), QStringLiteral("Bad")},
                    {QStringLiteral("children"), QStringLiteral("no list")}},
    };
    // Stored before the manager is obtained, because the order is reconciled with the profiles on
    // loading.
    QFPreferences::userPreferences()->setObject(stored, QStringLiteral("ConnectionOrder"));

    const auto manager = VPNConnectionManager::manager();

    // 4 has a profile but no place in the stored order, so it is appended at the end of the top
    // level.
    EXPECT_EQ(manager->connectionOrder(),
              (QVariantList{folder(QStringLiteral("Work"), {}), entry(QStringLiteral("3")),
                            entry(QStringLiteral("4"))}));
}

TEST_F(VPNConnectionManagerTest, CreatesOnlyVendorConnectionsFromReadableProfiles) {
    // Obtained before the profile is written, so nothing is loaded and the count stays 0 until a
    // creation succeeds.
    const auto manager = VPNConnectionManager::manager();
    writeProfile(QStringLiteral("1"));
    // Three refusals, each for its own reason: a protocol other than the vendor's although the
    // profile exists, an id without a profile, and an id that leads out of the profiles folder.
    EXPECT_FALSE(manager->createConnectionWithId(QStringLiteral("1"), QStringLiteral("openvpn")));
    EXPECT_FALSE(
        manager->createConnectionWithId(QStringLiteral("2"), QStringLiteral("ostrellessl")));
    EXPECT_FALSE(
        manager->createConnectionWithId(QStringLiteral("../1"), QStringLiteral("ostrellessl")));
    EXPECT_EQ(manager->connectionCount(), 0);
    // The protocol is matched without regard to case and stored in lower case, as the order
    // compared below shows.
    EXPECT_TRUE(
        manager->createConnectionWithId(QStringLiteral("1"), QStringLiteral("OstrelleSSL")));
    EXPECT_EQ(manager->connectionCount(), 1);
    EXPECT_EQ(manager->connectionOrder(), QVariantList{entry(QStringLiteral("1"))});
    // The order reaches the preferences with the creation itself; no separate save is needed.
    EXPECT_EQ(QFPreferences::userPreferences()->arrayForKey(QStringLiteral("ConnectionOrder")),
              QVariantList{entry(QStringLiteral("1"))});
    // No connection is active here: this look-up falls back to a connection that is down, while
    // the OrNil one gives null. With no connections left, this one gives null too.
    EXPECT_EQ(manager->getFirstActiveConnection(), manager->getConnectionById(QStringLiteral("1")));
    EXPECT_FALSE(manager->getFirstActiveConnectionOrNil());
    manager->removeConnectionById(QStringLiteral("1"));
    EXPECT_EQ(manager->connectionCount(), 0);
    EXPECT_FALSE(manager->getFirstActiveConnection());
}

TEST_F(VPNConnectionManagerTest, TheTreeIsBuiltFromTheStoredOrderAndKeptInStepWithIt) {
    writeProfile(QStringLiteral("1"));
    writeProfile(QStringLiteral("2"));
    writeProfile(QStringLiteral("3"));
    // 8 has no profile, so it has to drop out of "Work" while the folder and its other child stay.
    QFPreferences::userPreferences()->setObject(
        QVariantList{folder(QStringLiteral("Work"),
                            {entry(QStringLiteral("2")), entry(QStringLiteral("8"))}),
                     entry(QStringLiteral("1")), entry(QStringLiteral("3"))},
        QStringLiteral("ConnectionOrder"));
    const auto manager = VPNConnectionManager::manager();
    // Loading the connections does not build the tree; createMenuStructure() does, and the manager
    // then hands out that same root.
    EXPECT_FALSE(manager->getMenuStructure());
    const auto root = manager->createMenuStructure(nullptr, nullptr, nullptr, nullptr);
    ASSERT_EQ(manager->getMenuStructure(), root);
    // Reads the preferences afresh on each call, so the checks see what was stored and not the
    // tree in memory. A missing order reads as an empty list.
    const auto stored = [] {
        return QFPreferences::userPreferences()
            ->arrayForKey(QStringLiteral("ConnectionOrder"))
            .value_or(QVariantList());
    };
    const QVariantList built = {folder(QStringLiteral("Work"), {entry(QStringLiteral("2"))}),
                                entry(QStringLiteral("1")), entry(QStringLiteral("3"))};
    EXPECT_EQ(stored(), built); // the reconciled order is written back

    // Moving the node at index 0 of the root to index 3 places it at index 2.
    manager->moveOrderItem(root->getSubObjects().at(0)->getObjectId(), nullptr, 3);
    // The folder moves as a whole: built.at(0) is "Work" with its child 2 still inside.
    EXPECT_EQ(stored(),
              (QVariantList{entry(QStringLiteral("1")), entry(QStringLiteral("3")), built.at(0)}));
    // A folder into its own subtree, or an unknown node: nothing moves.
    const auto work = root->searchForSubObjectByName(QStringLiteral("Work"));
    const auto deep = MenuObject::objectWithName(QStringLiteral("Deep"), MenuObject::kFolderType);
    // Inserting changes only the tree in memory. The save below stores it, so that "before"
    // already contains "Deep" and any later difference comes from the moves.
    work->insertObject(deep);
    manager->saveMenuStructure();
    const QVariantList before = stored();
    // Hanging "Work" below its own descendant would cut both off from the root, and the connection
    // in them with them.
    manager->moveOrderItem(work->getObjectId(), deep, 0);
    manager->moveOrderItem(work->getObjectId(), work, 0);
    manager->moveOrderItem(-5, nullptr, 0);
    EXPECT_EQ(stored(), before);

    // A new connection goes into the given folder; deleting its node forgets it.
    writeProfile(QStringLiteral("4"));
    ASSERT_TRUE(manager->createConnectionWithId(QStringLiteral("4"), QStringLiteral("ostrellessl"),
                                                0, deep));
    EXPECT_EQ(deep->getSubObjects().size(), 1);
    // "Work" is at index 2 since the move. Its children are 2 and then "Deep", so "Deep" is at
    // index 1 and now holds 4.
    EXPECT_EQ(stored().at(2).toMap().value(QStringLiteral("children")).toList().at(1),
              folder(QStringLiteral("Deep"), {entry(QStringLiteral("4"))}));
    // The new folder goes to the end of the root, with a default name.
    manager->createConnectionFolder();
    EXPECT_EQ(root->getSubObjects().constLast()->getName(), QStringLiteral("My Folder"));
    // Takes the whole subtree: 2 directly inside "Work" and 4 one level deeper in "Deep". After
    // the save both connections are gone from the manager, and their profile folders from the
    // disk.
    work->deleteSelf();
    manager->saveMenuStructure();
    EXPECT_EQ(loadedIds(*manager), (QStringList{QStringLiteral("1"), QStringLiteral("3")}));
    EXPECT_FALSE(QFileInfo::exists(m_profiles + QStringLiteral("/2")));
    EXPECT_FALSE(QFileInfo::exists(m_profiles + QStringLiteral("/4")));
    EXPECT_EQ(stored(), (QVariantList{entry(QStringLiteral("1")), entry(QStringLiteral("3")),
                                      folder(QStringLiteral("My Folder"), {})}));
}

TEST_F(VPNConnectionManagerTest, QuitWaitsForTheLastConnectionAndIsAnsweredOnce) {
    writeProfile(QStringLiteral("1"));
    writeProfile(QStringLiteral("2"));
    // True means the program may end now; false, as in the rounds below, means readyToQuit follows
    // later.
    EXPECT_TRUE(VPNConnectionManager::manager()->applicationTerminating()); // nothing active

    // Which thread finishes last varies from run to run, so the race is repeated to give a double
    // or a lost reply a chance to show.
    for (int round = 0; round < 20; ++round) {
        const auto manager = VPNConnectionManager::manager();
        int replies = 0;
        QObject::connect(manager.get(), &VPNConnectionManager::readyToQuit, [&] { ++replies; });
        // Both have to be active before the quit is asked for, or it would be answered at once.
        for (const auto& connection : manager->connections()) {
            connection->setState(VPNGUIConnection::Connected);
        }
        ASSERT_FALSE(manager->applicationTerminating());
        // Both end at once, on threads of their own.
        std::thread first([&] {
            manager->getConnectionById(QStringLiteral("1"))
                ->setState(VPNGUIConnection::Disconnected);
        });
        std::thread second([&] {
            manager->getConnectionById(QStringLiteral("2"))
                ->setState(VPNGUIConnection::Disconnected);
        });
        // Both threads use the round's manager by reference, so they have to end before the round
        // does.
        first.join();
        second.join();
        ASSERT_TRUE(eventuallyServingEvents([&] { return replies >= 1; })) << "round " << round;
        // Serves events once more after the first reply, so that a second one still in the queue
        // would be counted.
        QCoreApplication::processEvents();
        EXPECT_EQ(replies, 1) << "round " << round;
        EXPECT_EQ(manager->activeConnectionCount(), 0);
    }
}

// An attempt that began just before the quit counted the connections has set no state yet: it is
// not counted, and the quit must take it down once it shows, or the quit waits for it in vain (or,
// answered at once, ends the program under it).
TEST_F(VPNConnectionManagerTest, AConnectionThatShowsWhileQuittingIsTakenDown) {
    writeProfile(QStringLiteral("1"));
    writeProfile(QStringLiteral("2"));
    // Two passes: with nothing up, the quit is answered by the return value; with another
    // connection up, it is answered later by the signal.
    for (const bool anotherUp : {false, true}) {
        SCOPED_TRACE(anotherUp ? "answered later" : "answered now");
        const auto manager = VPNConnectionManager::manager();
        int replies = 0;
        QObject::connect(manager.get(), &VPNConnectionManager::readyToQuit, [&] { ++replies; });
        const auto other = manager->getConnectionById(QStringLiteral("1"));
        const auto late = manager->getConnectionById(QStringLiteral("2"));
        if (anotherUp) {
            other->setState(VPNGUIConnection::Connected);
        }
        EXPECT_EQ(manager->applicationTerminating(), !anotherUp);

        // Shows only after the quit has counted the connections, so the manager has to react to
        // the state change itself.
        late->setState(VPNGUIConnection::Connecting);
        EXPECT_TRUE(eventuallyServingEvents([&] {
            return late->getState() == VPNGUIConnection::Disconnecting;
        })) << "still "
            << late->getStateString().toStdString();
        // Marks the end as wanted, which keeps the connection from being retried during the quit.
        EXPECT_TRUE(late->getManuallyDisconnected()) << "would be retried";

        // No helper finishes the disconnect, so the test does. In the first pass "other" was never
        // up, and isActive() skips it.
        for (const auto& connection : {other, late}) {
            if (connection->isActive()) {
                connection->setState(VPNGUIConnection::Disconnected);
            }
        }
        ASSERT_TRUE(eventuallyServingEvents([&] { return manager->activeConnectionCount() == 0; }));
        QCoreApplication::processEvents();
        // In the first pass the return value was already the answer, so a signal on top would be a
        // second one.
        EXPECT_EQ(replies, anotherUp ? 1 : 0) << "the quit is answered once";
    }
}

// A connection that dropped waits before it connects again: the application's end cuts the wait
// short, and nothing connects.
TEST_F(VPNConnectionManagerTest, AReconnectWaitingAtTheEndConnectsNothing) {
    writeProfile(QStringLiteral("1"), QStringLiteral("Office"), QStringLiteral("127.0.0.1"));
    const auto manager = VPNConnectionManager::manager();
    // Far longer than the 60 seconds allowed below, so waitForAll() can succeed only if the wait
    // is cut short and does not run out.
    manager->setReconnectDelay(1h);
    const auto connection = manager->getConnectionById(QStringLiteral("1"));
    ASSERT_TRUE(connection);
    // Goes through the states of a real session, so that the end looks like a drop of an
    // established connection.
    connection->setState(VPNGUIConnection::Connecting);
    connection->setState(VPNGUIConnection::Connected);
    connection->setState(VPNGUIConnection::Disconnected); // dropped: not the user's choice
    connection->setToDefaults();
    // The session's sampler ends at once; the reconnect waits.
    ASSERT_TRUE(eventually([] { return QFConnectionThreads::running() == 1; }))
        << "no reconnect waits";

    EXPECT_TRUE(QFConnectionThreads::waitForAll(60s)) << "the wait for the reconnect was not cut";
    // Shows that the cut wait did not go on to connect.
    EXPECT_FALSE(connection->getConnectionHasStarted());
    EXPECT_EQ(connection->getState(), VPNGUIConnection::Disconnected);
}

// A network change checks the connections' servers (loopback is reachable, a name that resolves
// nowhere is not): one that went out of reach is taken down, not as the user's choice, so it is
// retried; one waiting for the network whose server is back is connected, once; the rest are left
// alone.
TEST_F(VPNConnectionManagerTest, ANetworkChangeActsOnEachConnectionsReachability) {
    // One row per situation: "up" and "waiting" are set before the check, the last three fields
    // are expected after it.
    struct Case {
        const char* name;
        const char* remote;
        bool up;
        bool waiting;
        qint64 stateAfter;
        bool attempted;
        bool waitingAfter;
    };
    // Names under ".invalid" are reserved never to resolve, so that server is out of reach on any
    // machine. The row that connects still expects Disconnected, since its attempt has ended
    // without a helper by the time the state is read.
    const QList<Case> cases = {
        {"up, out of reach: taken down", "vpn.invalid", true, false,
         VPNGUIConnection::Disconnecting, false, false},
        {"up, in reach: left", "127.0.0.1", true, false, VPNGUIConnection::Connected, false, false},
        {"waiting, in reach: connected", "127.0.0.1", false, true, VPNGUIConnection::Disconnected,
         true, false},
        {"waiting, out of reach: still waiting", "vpn.invalid", false, true,
         VPNGUIConnection::Disconnected, false, true},
        {"down, not waiting: left", "127.0.0.1", false, false, VPNGUIConnection::Disconnected,
         false, false},
    };
    for (qsizetype row = 0; row < cases.size(); ++row) {
        // Ids start at 1, so the row at index 0 is connection "1"; the loops below find
        // connections by the same sum.
        writeProfile(QString::number(row + 1), QString::fromUtf8(cases[row].name),
                     QString::fromUtf8(cases[row].remote));
    }
    const auto manager = VPNConnectionManager::manager();
    for (qsizetype row = 0; row < cases.size(); ++row) {
        const auto connection = manager->getConnectionById(QString::number(row + 1));
        ASSERT_TRUE(connection);
        if (cases[row].up) {
            connection->setState(VPNGUIConnection::Connected);
        }
        connection->setReconnectOnChange(cases[row].waiting);
    }

    // A single call covers all rows, so a connection handled wrongly because of its neighbours
    // would show as well.
    manager->checkReachabilityOfConnections();

    for (qsizetype row = 0; row < cases.size(); ++row) {
        const Case& c = cases[row];
        const auto connection = manager->getConnectionById(QString::number(row + 1));
        // An attempt that was started ends on its own: no helper answers it.
        EXPECT_TRUE(eventuallyServingEvents([&] {
            // Waits for both: the log line alone could be seen while the attempt still runs, and
            // the started flag alone is also clear before an attempt begins.
            return attempted(*connection) == c.attempted && !connection->getConnectionHasStarted();
        })) << c.name;
        EXPECT_EQ(connection->getState(), c.stateAfter) << c.name;
        EXPECT_EQ(attempted(*connection), c.attempted) << c.name;
        EXPECT_EQ(connection->getReconnectOnChange(), c.waitingAfter) << c.name;
        // Applies to the first row only, the one taken down because its server went out of reach.
        if (c.stateAfter == VPNGUIConnection::Disconnecting) {
            EXPECT_TRUE(connection->noLongerReachable()) << c.name;
            EXPECT_FALSE(connection->getManuallyDisconnected()) << c.name << ": would not retry";
        }
    }
}

// The checks run on a copy of the list, outside its lock, and may take their time-out each: a
// connection the user removes meanwhile must not be connected afterwards, where no menu, window or
// quit can reach it any more.
TEST_F(VPNConnectionManagerTest, AConnectionRemovedDuringANetworkChangeIsNotConnected) {
    writeProfile(QStringLiteral("1"), QStringLiteral("Office"), QStringLiteral("127.0.0.1"));
    const auto manager = VPNConnectionManager::manager();
    // The test keeps its own reference, so the log can still be read after the manager has dropped
    // the connection.
    const auto connection = manager->getConnectionById(QStringLiteral("1"));
    ASSERT_TRUE(connection);
    // Together with the loopback server this makes the check want to connect it.
    connection->setReconnectOnChange(true);
    // The check holds at its log line, after the reachability checks and before it connects.
    std::promise<void> checked;
    // Two signals in opposite directions: "checked" tells the test that the check has reached its
    // log line, "removed" tells the check that the connection is gone.
    std::promise<void> removed;
    // Shared because the sink captures it by value: a shared_future can be copied, a plain future
    // cannot.
    std::shared_future<void> mayGoOn = removed.get_future().share();
    QFLog::setSink([&, mayGoOn](QFLog::Level, const QString&, const QString& text) {
        if (text.startsWith(QStringLiteral("Connecting as it is now reachable"))) {
            // A promise can be set only once; with a single connection waiting, the line is
            // expected once.
            checked.set_value();
            mayGoOn.wait();
        }
    });
    // Runs on a thread of its own, because the sink blocks it until this thread has removed the
    // connection.
    auto checking =
        std::async(std::launch::async, [&] { manager->checkReachabilityOfConnections(); });
    ASSERT_EQ(checked.get_future().wait_for(10s), std::future_status::ready);
    manager->removeConnectionById(QStringLiteral("1"));
    // Comes after the removal, so the check goes on only when the connection is already out of the
    // manager's list.
    removed.set_value();
    // The check has to end before the sink is taken away, as it may still be logging through it.
    checking.get();
    // The sink refers to promises local to this test, so it must not stay installed beyond it.
    QFLog::setSink({});

    EXPECT_FALSE(manager->getConnectionById(QStringLiteral("1")));
    // A started attempt reaches its state 1 at once (the checks above took longer): give it the
    // time it would need to show.
    EXPECT_FALSE(eventuallyServingEvents([&] { return attempted(*connection); }, 3s))
        << "a removed connection was connected";
}

TEST_F(VPNConnectionManagerTest, ProxyLoginsAreToldApartFromTheConnectionsOwn) {
    // The match is exact in case and spelling: "http_proxy" is a proxy request, "http proxy" below
    // is not.
    for (const char* reference : {"HTTP Proxy", "SOCKS Proxy", "http_proxy"}) {
        EXPECT_TRUE(VPNConnectionManager::isProxyRequest(QString::fromLatin1(reference)))
            << reference;
    }
    for (const char* reference : {"login", "auth", "http proxy", ""}) {
        EXPECT_FALSE(VPNConnectionManager::isProxyRequest(QString::fromLatin1(reference)))
            << reference;
    }
    // Without the keychain every request is prompted; a proxy's prompt offers the proxy, not the
    // connection's own login to store what is typed under.
    QFPreferences::userPreferences()->setBool(false, QStringLiteral("KeyChainSupport"));
    // Ownership goes to ConnectionPrompts, while the reference taken here lets the test go on
    // reading the records.
    auto presenter = std::make_unique<RecordingPrompts>();
    RecordingPrompts& prompts = *presenter;
    ConnectionPrompts::setPresenter(std::move(presenter));
    writeProfile(QStringLiteral("1"));
    const auto manager = VPNConnectionManager::manager();
    const auto connection = manager->getConnectionById(QStringLiteral("1"));
    // From a connection's thread, which waits for the main thread to show the prompt.
    auto asked = std::async(std::launch::async, [&] {
        // Asked one after the other, so the proxy's prompt is at index 0 and the connection's own
        // at index 1.
        manager->needUsernamePassword(QStringLiteral("http_proxy"), *connection, {}, {});
        manager->needUsernamePassword(QStringLiteral("login"), *connection, {}, {});
    });
    ASSERT_TRUE(eventuallyServingEvents(
        [&] { return asked.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    const auto shown = prompts.usernamePrompts();
    ASSERT_EQ(shown.size(), 2);
    using Operation = CredentialPromptDelegate::Operation;
    const auto proxy = shown.at(0).requester;
    const auto login = shown.at(1).requester;
    // The recorder locked the weak pointers it was given, so both requesters are still alive here
    // although their calls have returned.
    ASSERT_TRUE(proxy && login);
    EXPECT_EQ(shown.at(0).reference, QStringLiteral("http_proxy"));
    EXPECT_TRUE(proxy->offers(Operation::getHTTPProxy));
    EXPECT_FALSE(proxy->offers(Operation::getVPNProtocol));
    EXPECT_FALSE(proxy->offers(Operation::getName));
    EXPECT_TRUE(login->offers(Operation::getName));
    EXPECT_EQ(login->getName(), QStringLiteral("Conn1"));
    EXPECT_EQ(login->getConnectionIdentifier(), QStringLiteral("1"));
    // Still open, since no prompt was answered and the connection has not changed state yet.
    EXPECT_TRUE(prompts.usernameOpen());

    // The prompt of a connection that goes down is closed.
    connection->setState(VPNGUIConnection::Connecting);
    // The close has to come from this state change, as the test never closes the prompt itself.
    connection->setState(VPNGUIConnection::Disconnecting);
    EXPECT_FALSE(prompts.usernameOpen());
    // Gives up the recorder, so "prompts" must not be used after this line, and later tests do not
    // find it installed.
    ConnectionPrompts::setPresenter(nullptr);
}

} // namespace
