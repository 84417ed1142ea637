// The network preferences: one writer at a time across sessions, whole commits, service switches.
#include "framework/platform/QFNetworkPreferences.h"

#include "tests/support/TemporaryRoot.h"

#include <QFile>

#include <gtest/gtest.h>

#include <cerrno>

namespace {

class QFNetworkPreferencesTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so this root is set up before every
    // body and torn down after it. The missing-file check in the second test would fail if the
    // first test's commit were still there.
    TemporaryRoot m_root;
};

TEST_F(QFNetworkPreferencesTest, TheLockExcludesOtherSessionsUntilReleased) {
    QFNetworkPreferences first(QStringLiteral("first"));
    QFNetworkPreferences second(QStringLiteral("second"));
    // The calls return an error or nothing, so a false result means success, here as for
    // commitChanges() and setServiceEnabled(). The argument false makes a held lock an immediate
    // EWOULDBLOCK.
    ASSERT_FALSE(first.lock(false));
    const auto refused = second.lock(false);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, EWOULDBLOCK);
    first.setValue(QStringLiteral("CurrentSet"), QStringLiteral("/Sets/A"));
    ASSERT_FALSE(first.commitChanges());
    first.unlock();
    ASSERT_FALSE(second.lock(false));
    // The stored value is the path /Sets/A, of which currentSet() gives only the last part.
    EXPECT_EQ(second.currentSet(), QStringLiteral("A")) << "the lock reads the committed file";
}

TEST_F(QFNetworkPreferencesTest, UncommittedChangesAreDroppedByTheNextLock) {
    QFNetworkPreferences session(QStringLiteral("test"));
    ASSERT_FALSE(session.lock());
    session.setValue(QStringLiteral("CurrentSet"), QStringLiteral("/Sets/A"));
    session.unlock();
    // Relocking the same object is the point: a value still cached in memory would show up here.
    ASSERT_FALSE(session.lock());
    EXPECT_FALSE(session.value(QStringLiteral("CurrentSet")).isValid());
    EXPECT_FALSE(QFile::exists(QFNetworkPreferences::path()));
}

TEST_F(QFNetworkPreferencesTest, ServicesAreFoundByInterfaceAndSwitchedOnlyWhenTheyCanBe) {
    QFNetworkPreferences session(QStringLiteral("test"));
    // No lock is taken, as these calls work on the session's own values. S1 names an interface,
    // BARE is a service without one, and ODD is not even a map.
    session.setValue(
        QStringLiteral("NetworkServices"),
        QVariantMap{{QStringLiteral("S1"),
                     QVariantMap{{QStringLiteral("Interface"),
                                  QVariantMap{{QStringLiteral("DeviceName"), QStringLiteral("tap3")}}}}},
                    {QStringLiteral("BARE"), QVariantMap{}},
                    {QStringLiteral("ODD"), QStringLiteral("not a service")}});
    EXPECT_EQ(session.serviceForInterface(QStringLiteral("tap3")), QStringLiteral("S1"));
    EXPECT_TRUE(session.serviceForInterface(QStringLiteral("tap4")).isEmpty());
    // S1 carries no entry about being on or off, which counts as enabled.
    EXPECT_TRUE(session.serviceEnabled(QStringLiteral("S1")));
    EXPECT_FALSE(session.serviceExists(QStringLiteral("ODD")));

    EXPECT_FALSE(session.setServiceEnabled(QStringLiteral("S1"), false));
    EXPECT_FALSE(session.serviceEnabled(QStringLiteral("S1")));
    // Switching off needs no interface, so BARE accepts false and refuses only true.
    EXPECT_FALSE(session.setServiceEnabled(QStringLiteral("BARE"), false));
    EXPECT_TRUE(session.setServiceEnabled(QStringLiteral("BARE"), true)) << "no interface";
    EXPECT_TRUE(session.setServiceEnabled(QStringLiteral("MISSING"), false));
    EXPECT_TRUE(session.setServiceEnabled(QStringLiteral("ODD"), true));
    EXPECT_FALSE(session.applyChanges()) << "tap3 does not exist here: passed over";

    session.removeService(QStringLiteral("S1"));
    EXPECT_FALSE(session.serviceExists(QStringLiteral("S1")));
}

} // namespace
