// The network change watcher: which store keys become which signals, the location rule, and
// silence while the system sleeps; one change through a real store on the test's own root.
#include "app/core/desktop/NetworkEvents.h"
#include "framework/platform/store/QFDynamicStore.h"
#include "tests/app/AppTestSupport.h"
#include "tests/support/system/files/TemporaryRoot.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace {

class NetworkEventsTest : public ::testing::Test {
protected:
    void SetUp() override {
        QObject::connect(&m_events, &NetworkEvents::networkChanged,
                         [this] { m_seen.append(QStringLiteral("network")); });
        QObject::connect(&m_events, &NetworkEvents::dnsChanged,
                         [this] { m_seen.append(QStringLiteral("dns")); });
        QObject::connect(&m_events, &NetworkEvents::networkLocationChanged,
                         [this] { m_seen.append(QStringLiteral("location")); });
    }
    void setLocation(const QString& set) {
        ASSERT_TRUE(m_store
                        .setValue(QStringLiteral("Setup:"),
                                  QVariantMap{{QStringLiteral("CurrentSet"), set}})
                        .ok());
    }

    TemporaryRoot m_root;
    QFDynamicStore m_store{QStringLiteral("test")};
    NetworkEvents m_events;
    QStringList m_seen;
};

TEST_F(NetworkEventsTest, KeysBecomeSignalsInTheirOrderAndNothingWhileAsleep) {
    setLocation(QStringLiteral("A"));
    ASSERT_TRUE(m_events.startWatching().ok());
    m_events.notificationOfChangedKeys(
        {QStringLiteral("State:/Network/Global/IPv4"), QStringLiteral("State:/Network/Global/DNS"),
         QStringLiteral("Setup:"), QStringLiteral("State:/Network/Interface")});
    // The current set did not change: no location message.
    EXPECT_EQ(m_seen, (QStringList{QStringLiteral("network"), QStringLiteral("dns")}));

    m_seen.clear();
    m_events.setSleeping(true);
    setLocation(QStringLiteral("B"));
    m_events.notificationOfChangedKeys(
        {QStringLiteral("State:/Network/Global/IPv4"), QStringLiteral("Setup:")});
    m_events.setSleeping(false);
    EXPECT_TRUE(m_seen.isEmpty());

    m_events.notificationOfChangedKeys({QStringLiteral("Setup:")});
    m_events.notificationOfChangedKeys({QStringLiteral("Setup:")});
    EXPECT_EQ(m_seen, QStringList{QStringLiteral("location")});

    // A set that cannot be read counts as a change every time.
    m_seen.clear();
    ASSERT_TRUE(m_store.removeValue(QStringLiteral("Setup:")).ok());
    m_events.notificationOfChangedKeys({QStringLiteral("Setup:")});
    m_events.notificationOfChangedKeys({QStringLiteral("Setup:")});
    EXPECT_EQ(m_seen.size(), 2);
}

TEST_F(NetworkEventsTest, AChangeWrittenToTheStoreReachesTheMainThread) {
    ASSERT_TRUE(m_events.startWatching().ok());
    ASSERT_TRUE(m_store
                    .setValue(QStringLiteral("State:/Network/Global/DNS"),
                              QVariantMap{{QStringLiteral("ServerAddresses"),
                                           QStringList{QStringLiteral("10.0.0.53")}}})
                    .ok());
    EXPECT_TRUE(eventuallyServingEvents([&] { return m_seen.contains(QStringLiteral("dns")); }));
}

// From boot until the helper first runs, its runtime folder (and the store in it) does not exist,
// and the user cannot make it: the watcher starts anyway and follows the store once it appears,
// whichever of the folders on the way comes later.
TEST_F(NetworkEventsTest, StartedBeforeTheStoreFolderExistsItFollowsTheStoreOnceItAppears) {
    const QString runtime = QFileInfo(QFDynamicStore::folder()).absolutePath();
    ASSERT_FALSE(QFileInfo::exists(runtime));
    ASSERT_TRUE(m_events.startWatching().ok());
    EXPECT_FALSE(QFileInfo::exists(runtime)) << "watching makes no folder of the helper's";

    // The helper's runtime folder first, then its store with a key already written in it (moved
    // into place whole), then a later change.
    ASSERT_TRUE(QDir().mkpath(runtime));
    const QString store = QFDynamicStore::folder();
    {
        const TemporaryRoot staging;
        ASSERT_TRUE(QFDynamicStore(QStringLiteral("writer"))
                        .setValue(QStringLiteral("State:/Network/Global/DNS"), QVariantMap())
                        .ok());
        ASSERT_TRUE(QDir().rename(QFDynamicStore::folder(), store));
    }
    EXPECT_TRUE(eventuallyServingEvents([&] { return m_seen.contains(QStringLiteral("dns")); }))
        << "the key the store came with";

    m_seen.clear();
    ASSERT_TRUE(m_store
                    .setValue(QStringLiteral("State:/Network/Global/DNS"),
                              QVariantMap{{QStringLiteral("ServerAddresses"),
                                           QStringList{QStringLiteral("10.0.0.53")}}})
                    .ok());
    EXPECT_TRUE(eventuallyServingEvents([&] { return m_seen.contains(QStringLiteral("dns")); }));
}

} // namespace
