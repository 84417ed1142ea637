// The network preferences: one writer at a time across sessions, whole commits, service switches.
#include "framework/platform/store/QFNetworkPreferences.h"

#include "framework/core/propertylists/QFPropertyList.h"
#include "tests/support/system/files/TemporaryRoot.h"
#include "tests/support/system/files/UntrustedItem.h"
#include "tests/support/system/processes/RequireRoot.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <sys/stat.h>

namespace {

// GoogleTest makes a new fixture object for each test, so m_root is set up before the body runs
// and torn down after it. The tests count on finding no preferences file at the start.
class QFNetworkPreferencesTest : public ::testing::Test {
protected:
    TemporaryRoot m_root;
};

TEST_F(QFNetworkPreferencesTest, TheLockExcludesOtherSessionsUntilReleased) {
    QFNetworkPreferences first(QStringLiteral("first"));
    QFNetworkPreferences second(QStringLiteral("second"));
    ASSERT_TRUE(first.lock(false).ok());
    // Passing false asks for an answer at once: a lock held by another session is reported as
    // EWOULDBLOCK instead of being waited for.
    const auto refused = second.lock(false);
    ASSERT_TRUE(refused.failed());
    EXPECT_EQ(refused.error().code, EWOULDBLOCK);
    first.setValue(QStringLiteral("CurrentSet"), QStringLiteral("/Sets/A"));
    ASSERT_TRUE(first.commitChanges().ok());
    first.unlock();
    ASSERT_TRUE(second.lock(false).ok());
    // The second session was created before the commit, so it can know the value only by reading
    // the file when it locks. The stored path "/Sets/A" comes back from currentSet() as "A".
    EXPECT_EQ(second.currentSet(), QStringLiteral("A")) << "the lock reads the committed file";
}

TEST_F(QFNetworkPreferencesTest, UncommittedChangesAreDroppedByTheNextLock) {
    QFNetworkPreferences session(QStringLiteral("test"));
    ASSERT_TRUE(session.lock().ok());
    session.setValue(QStringLiteral("CurrentSet"), QStringLiteral("/Sets/A"));
    session.unlock();
    // The same object locks again, so the value set before must be replaced in memory by what the
    // file holds. Nothing was committed, hence there is no file and the value is invalid.
    ASSERT_TRUE(session.lock().ok());
    EXPECT_FALSE(session.value(QStringLiteral("CurrentSet")).isValid());
    EXPECT_FALSE(QFile::exists(QFNetworkPreferences::path()));
}

// The preferences tell the helper which links to take down as root. Whatever a folder that others
// could write once left at the file's name or at its lock's, a session takes none of it, never
// waits on it, and neither its lock nor its commit writes or makes anything through it.
TEST_F(QFNetworkPreferencesTest, OnlyFilesOfRootsOwnAreTakenAndNothingIsWrittenThroughTheirNames) {
    REQUIRE_ROOT() << "needs root to make files of other users";
    using namespace std::chrono_literals;
    // The planted content is a well-formed property list with a usable set. Were it malformed, an
    // empty currentSet() below could come from a parse failure and would prove nothing about
    // ownership.
    const QByteArray planted = QFPropertyList::serialize(QVariantMap{{QStringLiteral("CurrentSet"),
                                                                      QStringLiteral("/Sets/X")}},
                                                         QFPropertyList::Format::XML)
                                   .value();
    ASSERT_TRUE(QDir().mkpath(QFileInfo(QFNetworkPreferences::path()).absolutePath()));
    for (const QString& name :
         {QFNetworkPreferences::path(), QFNetworkPreferences::path() + QStringLiteral(".lock")}) {
        for (const UntrustedItem::Kind kind : UntrustedItem::kAll) {
            // Clears what an earlier round may have left beside the name, before the next item is
            // planted.
            QFile::remove(name + QStringLiteral(".untrusted"));
            const UntrustedItem item(kind, name, m_root.file(QStringLiteral("elsewhere")), planted);
            SCOPED_TRACE(item.name().toStdString() + " at " + name.toStdString());
            // Without the planted item the remaining checks would pass for the wrong reason, so a
            // failure to make it ends the test.
            ASSERT_EQ(item.failure(), QString());
            // The session is built inside the timed call, so that a constructor that waits on the
            // planted item is caught as well as a lock that does.
            std::optional<QFNetworkPreferences> made;
            // Starts out as an error, so a call that never assigns its result cannot be mistaken
            // for a success.
            QFStatus locked = QFError{};
            EXPECT_TRUE(endsWithin(
                10s,
                [&] {
                    made.emplace(QStringLiteral("test"));
                    locked = made->lock(false);
                },
                item));
            QFNetworkPreferences& session = *made;
            EXPECT_TRUE(locked.ok()) << (locked.ok() ? "" : locked.error().message.toStdString());
            EXPECT_TRUE(session.currentSet().isEmpty()) << "the planted values were taken";
            session.setValue(QStringLiteral("CurrentSet"), QStringLiteral("/Sets/A"));
            QFStatus committed = QFError{};
            EXPECT_TRUE(endsWithin(
                10s, [&] { committed = session.commitChanges(); }, item));
            EXPECT_TRUE(committed.ok());
            session.unlock();
            EXPECT_TRUE(item.leftOutsideAlone());
            // After the commit the preferences name must hold a file of root's own with mode 0644,
            // whichever of the two names the item was planted at.
            EXPECT_TRUE(isRootsOwnFile(QFNetworkPreferences::path(), 0644));
            // Both names are freed after the unlock, so the next kind is planted on an empty place
            // and not beside the files of this round.
            QFile::remove(QFNetworkPreferences::path());
            QFile::remove(QFNetworkPreferences::path() + QStringLiteral(".lock"));
        }
    }
}

TEST_F(QFNetworkPreferencesTest, ServicesAreFoundByInterfaceAndSwitchedOnlyWhenTheyCanBe) {
    QFNetworkPreferences session(QStringLiteral("test"));
    // The values are set without a lock and never committed, so the service methods are seen to
    // work on the session's values in memory. S1 has an interface, BARE is a service without one,
    // and ODD is a string where a map belongs.
    session.setValue(
        QStringLiteral("NetworkServices"),
        QVariantMap{{QStringLiteral("S1"), QVariantMap{{QStringLiteral("Interface"),
                                                        QVariantMap{{QStringLiteral("DeviceName"),
                                                                     QStringLiteral("tap3")}}}}},
                    {QStringLiteral("BARE"), QVariantMap{}},
                    {QStringLiteral("ODD"), QStringLiteral("not a service")}});
    EXPECT_EQ(session.serviceForInterface(QStringLiteral("tap3")), QStringLiteral("S1"));
    EXPECT_TRUE(session.serviceForInterface(QStringLiteral("tap4")).isEmpty());
    // S1 stores no enabled flag, so a service counts as enabled until it is switched off.
    EXPECT_TRUE(session.serviceEnabled(QStringLiteral("S1")));
    EXPECT_FALSE(session.serviceExists(QStringLiteral("ODD")));

    EXPECT_TRUE(session.setServiceEnabled(QStringLiteral("S1"), false).ok());
    EXPECT_FALSE(session.serviceEnabled(QStringLiteral("S1")));
    // Switching off needs just an existing service, while switching on also needs an interface.
    // BARE therefore accepts the first and refuses the second.
    EXPECT_TRUE(session.setServiceEnabled(QStringLiteral("BARE"), false).ok());
    EXPECT_TRUE(session.setServiceEnabled(QStringLiteral("BARE"), true).failed()) << "no interface";
    EXPECT_TRUE(session.setServiceEnabled(QStringLiteral("MISSING"), false).failed());
    EXPECT_TRUE(session.setServiceEnabled(QStringLiteral("ODD"), true).failed());
    EXPECT_TRUE(session.applyChanges().ok()) << "tap3 does not exist here: passed over";

    session.removeService(QStringLiteral("S1"));
    EXPECT_FALSE(session.serviceExists(QStringLiteral("S1")));
}

} // namespace
