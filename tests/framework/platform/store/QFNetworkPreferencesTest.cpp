// The network preferences: one writer at a time across sessions, whole commits, service switches.
#include "framework/platform/store/QFNetworkPreferences.h"

#include "tests/support/system/TemporaryRoot.h"

#include <QFile>

#include <gtest/gtest.h>

#include <cerrno>

namespace {

class QFNetworkPreferencesTest : public ::testing::Test {
protected:
    TemporaryRoot m_root;
};

TEST_F(QFNetworkPreferencesTest, TheLockExcludesOtherSessionsUntilReleased) {
    QFNetworkPreferences first(QStringLiteral("first"));
    QFNetworkPreferences second(QStringLiteral("second"));
    ASSERT_TRUE(first.lock(false).ok());
    const auto refused = second.lock(false);
    ASSERT_TRUE(refused.failed());
    EXPECT_EQ(refused.error().code, EWOULDBLOCK);
    first.setValue(QStringLiteral("CurrentSet"), QStringLiteral("/Sets/A"));
    ASSERT_TRUE(first.commitChanges().ok());
    first.unlock();
    ASSERT_TRUE(second.lock(false).ok());
    EXPECT_EQ(second.currentSet(), QStringLiteral("A")) << "the lock reads the committed file";
}

TEST_F(QFNetworkPreferencesTest, UncommittedChangesAreDroppedByTheNextLock) {
    QFNetworkPreferences session(QStringLiteral("test"));
    ASSERT_TRUE(session.lock().ok());
    session.setValue(QStringLiteral("CurrentSet"), QStringLiteral("/Sets/A"));
    session.unlock();
    ASSERT_TRUE(session.lock().ok());
    EXPECT_FALSE(session.value(QStringLiteral("CurrentSet")).isValid());
    EXPECT_FALSE(QFile::exists(QFNetworkPreferences::path()));
}

TEST_F(QFNetworkPreferencesTest, ServicesAreFoundByInterfaceAndSwitchedOnlyWhenTheyCanBe) {
    QFNetworkPreferences session(QStringLiteral("test"));
    session.setValue(
        QStringLiteral("NetworkServices"),
        QVariantMap{{QStringLiteral("S1"), QVariantMap{{QStringLiteral("Interface"),
                                                        QVariantMap{{QStringLiteral("DeviceName"),
                                                                     QStringLiteral("tap3")}}}}},
                    {QStringLiteral("BARE"), QVariantMap{}},
                    {QStringLiteral("ODD"), QStringLiteral("not a service")}});
    EXPECT_EQ(session.serviceForInterface(QStringLiteral("tap3")), QStringLiteral("S1"));
    EXPECT_TRUE(session.serviceForInterface(QStringLiteral("tap4")).isEmpty());
    EXPECT_TRUE(session.serviceEnabled(QStringLiteral("S1")));
    EXPECT_FALSE(session.serviceExists(QStringLiteral("ODD")));

    EXPECT_TRUE(session.setServiceEnabled(QStringLiteral("S1"), false).ok());
    EXPECT_FALSE(session.serviceEnabled(QStringLiteral("S1")));
    EXPECT_TRUE(session.setServiceEnabled(QStringLiteral("BARE"), false).ok());
    EXPECT_TRUE(session.setServiceEnabled(QStringLiteral("BARE"), true).failed()) << "no interface";
    EXPECT_TRUE(session.setServiceEnabled(QStringLiteral("MISSING"), false).failed());
    EXPECT_TRUE(session.setServiceEnabled(QStringLiteral("ODD"), true).failed());
    EXPECT_TRUE(session.applyChanges().ok()) << "tap3 does not exist here: passed over";

    session.removeService(QStringLiteral("S1"));
    EXPECT_FALSE(session.serviceExists(QStringLiteral("S1")));
}

} // namespace
