/** @brief Preference stores: registered defaults, coercions, the user file and the secure settings
 * file. */
#include "framework/config/preferences/QFPreferences.h"
#include "framework/config/preferences/QFPreferenceValue.h"
#include "framework/config/preferences/QFUserDefaults.h"
#include "framework/core/QFPaths.h"
#include "framework/core/propertylists/QFPropertyList.h"

#include "tests/support/system/files/TemporaryRoot.h"
#include "tests/support/system/files/UntrustedItem.h"
#include "tests/support/system/processes/RequireRoot.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSize>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace {

// Exercises the preference stores against real property list files: the secure settings file, the
// user's settings file and the global store. The fixture puts every path under a temporary root
// and drops the shared stores before and after each case, so no case sees values cached by
// another. A typical case plants a file with `writePlist`, changes something through a store, then
// checks the disk with `readPlist` or a newly built store, because the store that made the change
// could answer from memory. The cases about owners and modes need root, since they give files and
// folders to other users and groups.
void writePlist(const QString& path, const QVariant& value) {
    // A failed ASSERT returns from this helper alone, and the calling test carries on. That return
    // is also why the helper has to be void.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFResult<QByteArray> bytes = QFPropertyList::serialize(value, QFPropertyList::Format::XML);
    ASSERT_TRUE(bytes.ok());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes.value());
}

// A file that cannot be opened, one that does not parse and one whose root is not a dictionary all
// give the same empty map, so an empty result does not tell which of them happened.
QVariantMap readPlist(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    QFResult<QVariant> value = QFPropertyList::parse(file.readAll());
    return value.ok() ? value.value().toMap() : QVariantMap{};
}

// Sets an environment variable for one scope and restores what was there.
class ScopedEnvironment {
public:
    // The initializers save the old state before the body overwrites it. The name is kept as a
    // bare pointer, so it must outlive the object, as a string literal does.
    ScopedEnvironment(const char* name, const QByteArray& value)
        : m_name(name), m_previous(qgetenv(name)), m_hadPrevious(qEnvironmentVariableIsSet(name)) {
        qputenv(name, value);
    }
    ~ScopedEnvironment() {
        if (m_hadPrevious) {
            qputenv(m_name, m_previous);
        } else {
            qunsetenv(m_name);
        }
    }
    // A copy would restore the variable a second time, at the end of its own scope.
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    const char* m_name;
    QByteArray m_previous;
    // `qgetenv` gives an empty array both for an unset variable and for an empty one. This flag
    // keeps them apart, so that an unset variable is removed again and not left behind empty.
    bool m_hadPrevious;
};

class QFPreferencesTest : public ::testing::Test {
protected:
    // `m_root` is a member, so it is already in place when this runs, and the path asked for here
    // lies inside the temporary root.
    void SetUp() override {
        QFPreferences::resetSharedPreferences();
        QFUserDefaults::resetStandardUserDefaults();
        m_secureFile = QFPaths::path(QFPaths::Key::SecureGlobalSettingsFile);
    }
    // Runs before `m_root` is destroyed. Without the reset, the next case could be handed a shared
    // store still tied to this case's folder.
    void TearDown() override {
        QFPreferences::resetSharedPreferences();
        QFUserDefaults::resetStandardUserDefaults();
    }

    TemporaryRoot m_root;
    QString m_secureFile;
};

TEST(QFPreferenceValue, TypedReadsCoerceLikeUserDefaults) {
    struct BoolCase {
        QVariant value;
        bool expected;
    };
    // For strings, leading blanks, a sign and zeros are skipped, and the next character decides.
    // "-007" reaches 7 and is true, "+0y" reaches y and is true, "0x1" stops at x and is false.
    // Numbers are true when they are not zero, so 0.25 counts. Lists and byte arrays are false
    // even when their content looks true.
    const BoolCase bools[] = {
        {QStringLiteral("YES"), true},
        {QStringLiteral("  true"), true},
        {QStringLiteral("0"), false},
        {QStringLiteral("-007"), true},
        {QStringLiteral("+0y"), true},
        {QStringLiteral("no"), false},
        {QStringLiteral("0x1"), false},
        {QStringLiteral(""), false},
        {QVariant(qint64(2)), true},
        {QVariant(0.25), true},
        {QVariant(0.0), false},
        {QVariant(QVariantList{true}), false},
        {QVariant(QByteArray("1")), false},
        {QVariant(), false},
    };
    for (const BoolCase& c : bools) {
        EXPECT_EQ(QFPreferenceValue::toBool(c.value), c.expected) << qPrintable(c.value.toString());
    }
    // Reading stops at the first character that is not part of the number, so " 42 apples" gives
    // 42. Fractions are cut towards zero, -2.9 to -2, and 1e30, far above the largest 64-bit
    // value, is clamped to that maximum instead of overflowing.
    EXPECT_EQ(QFPreferenceValue::toInteger(QStringLiteral(" 42 apples")), 42);
    EXPECT_EQ(QFPreferenceValue::toInteger(QVariant(-2.9)), -2);
    EXPECT_EQ(QFPreferenceValue::toInteger(QVariant(1e30)), std::numeric_limits<qint64>::max());
    EXPECT_EQ(QFPreferenceValue::toInteger(QVariant(true)), 1);
    EXPECT_EQ(QFPreferenceValue::toInteger(QVariant(QVariantMap{})), 0);
    EXPECT_DOUBLE_EQ(QFPreferenceValue::toDouble(QStringLiteral("1.5e1")), 15.0);
    EXPECT_EQ(QFPreferenceValue::toString(QVariant(qint64(5))), QStringLiteral("5"));
    EXPECT_EQ(QFPreferenceValue::toString(QVariant(0.1)), QStringLiteral("0.1"));
    EXPECT_EQ(QFPreferenceValue::toString(QVariant(true)), QStringLiteral("1"));
    // Containers have no string form and give a null string. In the other direction, a plain
    // string is not wrapped into a one-element list: the array read gives no value at all.
    EXPECT_TRUE(QFPreferenceValue::toString(QVariant(QVariantList{})).isNull());
    EXPECT_FALSE(QFPreferenceValue::toArray(QStringLiteral("a")));
    EXPECT_FALSE(QFPreferenceValue::toDictionary(QVariant(QVariantList{})));
}

// Neither the file nor its folder exists here, and building the store must still work and answer
// with the registered defaults.
TEST_F(QFPreferencesTest, SecureDefaultsWithoutAFile) {
    QFPreferences preferences(QFPreferences::Mode::SecureGlobal);
    EXPECT_FALSE(preferences.boolForKey(QStringLiteral("AllowUnsafeCommands")));
    EXPECT_FALSE(preferences.boolForKey(QStringLiteral("AllowOpenVPNScripts")));
    EXPECT_EQ(preferences.integerForKey(QStringLiteral("Version")), 1);
    EXPECT_EQ(preferences.preferencesPath(),
              m_root.path() +
                  QStringLiteral("/usr/local/share/ostrelle-pathmoor/TolvaneTools.plist"));
}

TEST_F(QFPreferencesTest, SecureFileValuesOfAnyTypeAreCoerced) {
    struct Case {
        QVariant stored;
        bool expected;
    };
    const Case cases[] = {{QStringLiteral("YES"), true},
                          {QStringLiteral("0"), false},
                          {QVariant(QVariantList{true}), false},
                          {QVariant(true), true}};
    // Each round rewrites the file and builds a new store, so a value is seen as it comes off the
    // disk. `Version` is stored as an integer and read as a string to show that coercion happens
    // on reading, whatever type the file holds.
    for (const Case& c : cases) {
        writePlist(m_secureFile, QVariantMap{{QStringLiteral("AllowUnsafeCommands"), c.stored},
                                             {QStringLiteral("Version"), qint64(5)},
                                             {QStringLiteral("Extra"), true}});
        QFPreferences preferences(QFPreferences::Mode::SecureGlobal);
        EXPECT_EQ(preferences.boolForKey(QStringLiteral("AllowUnsafeCommands")), c.expected);
        EXPECT_EQ(preferences.stringForKey(QStringLiteral("Version")), QStringLiteral("5"));
        // `Extra` is true in the file in every round, so false can only mean that loading passed
        // over it.
        EXPECT_FALSE(preferences.boolForKey(QStringLiteral("Extra")));
    }
}

TEST_F(QFPreferencesTest, DamagedOrForeignFilesGiveDefaults) {
    // Text that does not parse and a file of zero length. `Version` serves as the probe because
    // its default, 1, differs from the 0 that a missing integer might give.
    for (const QByteArray& content : {QByteArray("not a plist"), QByteArray()}) {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(m_secureFile).absolutePath()));
        QFile file(m_secureFile);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        // Closing flushes the bytes, so the store built next reads the complete content.
        file.close();
        EXPECT_EQ(QFPreferences(QFPreferences::Mode::SecureGlobal)
                      .integerForKey(QStringLiteral("Version")),
                  1);
    }
    // This one is a well-formed property list, but its root is a list and not a dictionary, so it
    // must count for as little as the damaged files.
    writePlist(m_secureFile, QVariantList{QStringLiteral("AllowUnsafeCommands")});
    EXPECT_EQ(
        QFPreferences(QFPreferences::Mode::SecureGlobal).integerForKey(QStringLiteral("Version")),
        1);
}

TEST_F(QFPreferencesTest, SetRewritesTheWholeFile) {
    writePlist(m_secureFile, QVariantMap{{QStringLiteral("Version"), qint64(3)}});
    auto shared = QFPreferences::secureGlobalPreferences();
    // Both calls must return the same object; two stores over one file could otherwise hold
    // different values.
    EXPECT_EQ(shared, QFPreferences::secureGlobalPreferences());
    shared->setBool(true, QStringLiteral("AllowOpenVPNScripts"));
    shared->setBool(true, QStringLiteral("Unregistered"));
    // The file started with `Version` alone. The set writes out the other registered keys with
    // their defaults as well, while `Version` keeps the 3 it had in the file and does not fall
    // back to 1.
    EXPECT_EQ(readPlist(m_secureFile),
              (QVariantMap{{QStringLiteral("AllowUnsafeCommands"), false},
                           {QStringLiteral("AllowOpenVPNScripts"), true},
                           {QStringLiteral("Version"), qint64(3)},
                           {QStringLiteral("BackupServiceUnits"), QVariantList()},
                           {QStringLiteral("Unregistered"), true}}));
    EXPECT_TRUE(shared->boolForKey(QStringLiteral("Unregistered")));

    // A fresh store reads the file anew but takes only registered keys.
    QFPreferences fresh(QFPreferences::Mode::SecureGlobal);
    EXPECT_TRUE(fresh.boolForKey(QStringLiteral("AllowOpenVPNScripts")));
    EXPECT_FALSE(fresh.boolForKey(QStringLiteral("Unregistered")));

    // Loading a dictionary stores its entries, while loading nothing leaves everything as it was:
    // `Version` is still 4 at the end. Setting an invalid value removes the key from the file.
    shared->loadPreferencesFromDictionary(QVariantMap{{QStringLiteral("Version"), qint64(4)}});
    shared->loadPreferencesFromDictionary(std::nullopt);
    shared->setObject(QVariant(), QStringLiteral("Unregistered"));
    EXPECT_EQ(readPlist(m_secureFile).value(QStringLiteral("Version")), QVariant(qint64(4)));
    EXPECT_FALSE(readPlist(m_secureFile).contains(QStringLiteral("Unregistered")));
}

TEST_F(QFPreferencesTest, RewriteLeavesTheSettingsRootsWithTheirMode) {
    REQUIRE_ROOT() << "needs root to own files as others";
    // A new file is made the way the installer leaves it.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(m_secureFile).absolutePath()));
    // A temporary store for each set makes every step here start from the file as it lies on disk,
    // including its current owner and mode.
    QFPreferences(QFPreferences::Mode::SecureGlobal)
        .setBool(true, QStringLiteral("AllowUnsafeCommands"));
    EXPECT_TRUE(isRootsOwnFile(m_secureFile, 0744));

    // A file of root's in another group and mode keeps its values and gets the installer's owner
    // and mode back: the helper's check of its files wants them.
    ASSERT_EQ(::chmod(QFile::encodeName(m_secureFile).constData(), 0600), 0);
    // The owner stays root and the group alone becomes foreign. That is enough to need repair but
    // not enough to reject the values, which the check of `AllowUnsafeCommands` below confirms.
    ASSERT_EQ(::chown(QFile::encodeName(m_secureFile).constData(), 0, 2345), 0);
    QFPreferences(QFPreferences::Mode::SecureGlobal)
        .setBool(true, QStringLiteral("AllowOpenVPNScripts"));
    EXPECT_TRUE(isRootsOwnFile(m_secureFile, 0744));
    EXPECT_EQ(readPlist(m_secureFile).value(QStringLiteral("AllowUnsafeCommands")), QVariant(true));

    // A user's file is not the settings: it is set aside, its values are not taken, and the
    // new file is root's.
    ASSERT_EQ(::chown(QFile::encodeName(m_secureFile).constData(), 1234, 2345), 0);
    QFPreferences(QFPreferences::Mode::SecureGlobal)
        .setBool(false, QStringLiteral("AllowOpenVPNScripts"));
    EXPECT_TRUE(isRootsOwnFile(m_secureFile, 0744));
    // The set-aside file held true for this key. False is the default, so nothing was carried over
    // from it.
    EXPECT_EQ(readPlist(m_secureFile).value(QStringLiteral("AllowUnsafeCommands")),
              QVariant(false));
    // The listing is compared as a whole, so a temporary file left in the folder under a visible
    // name would fail the case too.
    EXPECT_EQ(QDir(QFileInfo(m_secureFile).absolutePath()).entryList(QDir::Files),
              (QStringList{QStringLiteral("TolvaneTools.plist"),
                           QStringLiteral("TolvaneTools.plist.untrusted")}));
}

// A file of root's in a folder that others may write is as good as theirs: they can put another
// in its place at any time. Its values are not taken, and nothing there is set aside (they could
// put it back at once); a set is refused until the folder is put right.
TEST_F(QFPreferencesTest, SettingsInAFolderOthersMayWriteAreNotTaken) {
    REQUIRE_ROOT() << "needs root to tell root's files from others'";
    writePlist(m_secureFile, QVariantMap{{QStringLiteral("AllowUnsafeCommands"), true}});
    const QByteArray folder = QFile::encodeName(QFileInfo(m_secureFile).absolutePath());
    // World-writable with the sticky bit, world-writable without it, and group-writable. For 0775
    // the folder goes to group 1000, because write access for root's own group would not let
    // anyone else in.
    for (const mode_t mode : {01777, 0777, 0775}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(::chown(folder.constData(), 0, mode == 0775 ? 1000 : 0), 0);
        ASSERT_EQ(::chmod(folder.constData(), mode), 0);
        QFPreferences preferences(QFPreferences::Mode::SecureGlobal);
        EXPECT_FALSE(preferences.boolForKey(QStringLiteral("AllowUnsafeCommands")));
        // `storeObject` is used here rather than `setBool` because it returns a status that can be
        // checked.
        EXPECT_TRUE(preferences.storeObject(true, QStringLiteral("AllowOpenVPNScripts")).failed());
        // The file still holds its single key. A rewrite would have added the other registered
        // keys, so this shows that the refused set did not touch it.
        EXPECT_EQ(readPlist(m_secureFile),
                  (QVariantMap{{QStringLiteral("AllowUnsafeCommands"), true}}));
    }
    // The file itself has not changed since the start, so the value being accepted now proves that
    // the folder alone was the reason for refusing it.
    ASSERT_EQ(::chown(folder.constData(), 0, 0), 0);
    ASSERT_EQ(::chmod(folder.constData(), 0755), 0);
    EXPECT_TRUE(QFPreferences(QFPreferences::Mode::SecureGlobal)
                    .boolForKey(QStringLiteral("AllowUnsafeCommands")));
}

// Each of the 8 threads writes 0 to 9 under its own key, and every set rewrites the same file. If
// two rewrites overlapped, one would drop the other's key or bring back an older number, so each
// key must end at 9.
TEST_F(QFPreferencesTest, ConcurrentSetsAllReachTheFile) {
    ASSERT_TRUE(QDir().mkpath(QFileInfo(m_secureFile).absolutePath()));
    auto shared = QFPreferences::secureGlobalPreferences();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The lambda copies the shared pointer, so each thread holds the store alive, and copies
        // `t`, which the loop goes on changing.
        threads.emplace_back([shared, t] {
            for (int i = 0; i < 10; ++i) {
                shared->setInteger(i, QStringLiteral("Key%1").arg(t));
            }
        });
    }
    for (std::thread& thread : threads) {
        // All threads must have ended before the file is read, or the check would race with the
        // last writes.
        thread.join();
    }
    const QVariantMap stored = readPlist(m_secureFile);
    for (int t = 0; t < 8; ++t) {
        EXPECT_EQ(stored.value(QStringLiteral("Key%1").arg(t)), QVariant(qint64(9)));
    }
}

TEST_F(QFPreferencesTest, ValuesNoFileCanHoldAreRefused) {
    ASSERT_TRUE(QDir().mkpath(QFileInfo(m_secureFile).absolutePath()));
    QFPreferences preferences(QFPreferences::Mode::SecureGlobal);
    // A `QSize` has no property list type. The next line hides the problem one level down: the
    // list is fine, but the invalid item inside it is not, so the check has to look into
    // containers.
    preferences.setObject(QVariant::fromValue(QSize(1, 2)), QStringLiteral("Bad"));
    preferences.setObject(QVariantList{QVariant()}, QStringLiteral("Bad"));
    // A good set after the refused ones must still reach the file. Had a bad value been kept in
    // memory, it would spoil every later write.
    preferences.setBool(true, QStringLiteral("AllowUnsafeCommands"));
    EXPECT_FALSE(preferences.arrayForKey(QStringLiteral("Bad")));
    EXPECT_EQ(readPlist(m_secureFile).value(QStringLiteral("AllowUnsafeCommands")), QVariant(true));

    auto user = std::make_shared<QFUserDefaults>(m_root.file(QStringLiteral("user.plist")));
    user->setObject(QVariant::fromValue(QSize(1, 2)), QStringLiteral("Bad"));
    user->setInteger(7, QStringLiteral("Good"));
    EXPECT_FALSE(user->objectForKey(QStringLiteral("Bad")).isValid());
    // A second object on the same path reads from disk, which shows that `setInteger` saved the
    // value without a call to `synchronize`.
    EXPECT_EQ(QFUserDefaults(user->path()).integerForKey(QStringLiteral("Good")), 7);
}

// A set that does not reach the file says so and changes nothing: what the store answers is what
// the file holds, which is all that outlives the process. A file that cannot be read is never
// replaced.
TEST_F(QFPreferencesTest, ASetThatIsNotWrittenIsAnErrorAndChangesNothing) {
    const QString key = QStringLiteral("AllowUnsafeCommands");
    {
        QFPreferences preferences(QFPreferences::Mode::SecureGlobal); // its folder does not exist
        const QFStatus stored = preferences.storeObject(true, key);
        ASSERT_TRUE(stored.failed());
        // The message must name the file, so that whoever reads it knows which path to look at.
        EXPECT_TRUE(stored.error().message.contains(m_secureFile))
            << stored.error().message.toStdString();
        // The value in memory must not run ahead of the disk: after the failed set the store still
        // answers false, and no file has appeared.
        EXPECT_FALSE(preferences.boolForKey(key));
        EXPECT_FALSE(QFile::exists(m_secureFile));
        EXPECT_FALSE(preferences.synchronize().ok());
    }
    ASSERT_TRUE(QDir().mkpath(QFileInfo(m_secureFile).absolutePath()));
    // Cut off in the middle of a tag, as an interrupted write would leave it. The text still names
    // a setting that someone could recover by hand.
    const QByteArray damaged = "<plist><dict><key>AllowOpenVPNScripts</key><tr";
    {
        QFile file(m_secureFile);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(damaged);
    }
    QFPreferences preferences(QFPreferences::Mode::SecureGlobal);
    EXPECT_TRUE(preferences.storeObject(true, key).failed());
    EXPECT_FALSE(preferences.boolForKey(key));
    QFile file(m_secureFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Compared byte for byte, because even a valid file with defaults put in its place would
    // destroy what was there.
    EXPECT_EQ(file.readAll(), damaged);
}

// The file is the administrator's too: a set changes its one key in the file as it is now, so an
// edit made since the store read the file stays, and so does a key the store does not know.
TEST_F(QFPreferencesTest, ASetKeepsWhatOthersWroteSince) {
    writePlist(m_secureFile, QVariantMap{{QStringLiteral("Version"), qint64(1)}});
    auto shared = QFPreferences::secureGlobalPreferences();
    // Changes the file behind the back of the shared store, which was created when `Version` was
    // still 1.
    writePlist(m_secureFile,
               QVariantMap{{QStringLiteral("Version"), qint64(2)},
                           {QStringLiteral("AllowOpenVPNScripts"), true},
                           {QStringLiteral("ComesWithVersion2"), QStringLiteral("x")}});
    shared->setBool(true, QStringLiteral("AllowUnsafeCommands"));
    // `Version` is 2, so the store did not write back its older 1. `ComesWithVersion2` is not
    // registered and stays all the same, and `BackupServiceUnits`, which neither write contained,
    // is filled in from its default.
    EXPECT_EQ(readPlist(m_secureFile),
              (QVariantMap{{QStringLiteral("AllowUnsafeCommands"), true},
                           {QStringLiteral("AllowOpenVPNScripts"), true},
                           {QStringLiteral("Version"), qint64(2)},
                           {QStringLiteral("BackupServiceUnits"), QVariantList()},
                           {QStringLiteral("ComesWithVersion2"), QStringLiteral("x")}}));
    EXPECT_TRUE(shared->boolForKey(QStringLiteral("AllowOpenVPNScripts")))
        << "the store answers what the file now holds";
    EXPECT_EQ(shared->integerForKey(QStringLiteral("Version")), 2);
}

// A settings file that cannot be written (here its folder's place is taken by a file, which no
// user, root included, can write through): the user is told once, not at every change; nothing is
// lost, and the first write that works again saves every value changed meanwhile.
TEST_F(QFPreferencesTest, AnUnwritableSettingsFileIsToldOnceAndLosesNothing) {
    const QString folder = m_root.file(QStringLiteral("config"));
    const QString path = folder + QStringLiteral("/settings.plist");
    // Removes the folder with everything in it and puts a plain file under the same name, so the
    // settings path can no longer be created. Returns whether the blocking file could be made.
    const auto block = [&] {
        QDir(folder).removeRecursively();
        QFile blocker(folder);
        return blocker.open(QIODevice::WriteOnly);
    };
    QList<QFError> told;
    // The handler belongs to the class and not to one object, and it captures `told` by reference.
    // It is set before `user` exists, so that no failure can slip by unseen.
    QFUserDefaults::setWriteFailureHandler([&](const QFError& failure) { told.append(failure); });
    ASSERT_TRUE(block());
    QFUserDefaults user(path);

    user.setInteger(1, QStringLiteral("First"));
    ASSERT_EQ(told.size(), 1) << "the failed write was only logged";
    EXPECT_TRUE(told.at(0).message.contains(path)) << told.at(0).message.toStdString();
    // A second change and an explicit `synchronize` both fail again, and the count has to stay at
    // 1.
    user.setInteger(2, QStringLiteral("Second"));
    EXPECT_FALSE(user.synchronize().ok());
    EXPECT_EQ(told.size(), 1) << "told again while the file still cannot be written";
    // Unlike the secure store, the user's store keeps a value it could not save and goes on
    // answering with it.
    EXPECT_EQ(user.integerForKey(QStringLiteral("First")), 1);

    // With the blocking file gone, the folder does not exist at all, so the next write has to
    // create it before it can save.
    ASSERT_TRUE(QFile::remove(folder));
    user.setInteger(3, QStringLiteral("Third"));
    // Read through a new object, so the values come from disk. `First` and `Second` were set while
    // writing failed, and the write made for `Third` must carry them along.
    const QFUserDefaults saved(path);
    EXPECT_EQ(saved.integerForKey(QStringLiteral("First")), 1);
    EXPECT_EQ(saved.integerForKey(QStringLiteral("Second")), 2);
    EXPECT_EQ(saved.integerForKey(QStringLiteral("Third")), 3);
    EXPECT_EQ(told.size(), 1);

    // After a good write, a new failure is news again.
    ASSERT_TRUE(block());
    user.setInteger(4, QStringLiteral("Fourth"));
    EXPECT_EQ(told.size(), 2);
    // Clears the handler before `told` goes out of scope; a later failure would otherwise append
    // to a destroyed list.
    QFUserDefaults::setWriteFailureHandler({});
}

TEST_F(QFPreferencesTest, UserDefaultsAndTheirFile) {
    // Stays in force for the whole case, so that the store built after the reset finds the same
    // file as the first one.
    ScopedEnvironment configHome("XDG_CONFIG_HOME", "/home/tester/.config");
    auto preferences = QFPreferences::userPreferences();
    EXPECT_EQ(preferences->preferencesPath(),
              m_root.path() +
                  QStringLiteral("/home/tester/.config/com.ostrelle.OstrellePathmoor.plist"));
    EXPECT_TRUE(preferences->boolForKey(QStringLiteral("FirstRun")));
    EXPECT_EQ(preferences->integerForKey(QStringLiteral("IdleTime")), 10);
    EXPECT_EQ(preferences->stringForKey(QStringLiteral("ClientName")),
              QStringLiteral("Ravelock Pathmoor"));
    EXPECT_EQ(preferences->stringForKey(QStringLiteral("LastUsername")), QStringLiteral(""));
    EXPECT_EQ(preferences->mutableArrayForKey(QStringLiteral("ConnectionOrder")), QVariantList());
    // A registered key with an empty list gives an empty list, while an unknown key gives no
    // value. Callers can tell the two apart.
    EXPECT_FALSE(preferences->mutableArrayForKey(QStringLiteral("NoSuchKey")));
    // A fixed count, so adding or removing a registered default means changing this number too.
    EXPECT_EQ(QFPreferences::userDefaultsTable().size(), 38);

    preferences->setBool(false, QStringLiteral("FirstRun"));
    preferences->setObject(QVariantList{QStringLiteral("A"), QVariantList{QStringLiteral("B")}},
                           QStringLiteral("ConnectionOrder"));
    // Stored as a string on purpose: after the trip through the file it must still read as the
    // integer 30.
    preferences->setObject(QStringLiteral("30"), QStringLiteral("IdleTime"));

    // Another process start: values come from the file, defaults from the registration.
    QFPreferences::resetSharedPreferences();
    QFUserDefaults::resetStandardUserDefaults();
    auto again = QFPreferences::userPreferences();
    EXPECT_FALSE(again->boolForKey(QStringLiteral("FirstRun")));
    EXPECT_EQ(again->integerForKey(QStringLiteral("IdleTime")), 30);
    EXPECT_EQ(again->arrayForKey(QStringLiteral("ConnectionOrder"))->size(), 2);
    // Never set in this case, so it can only come from the registration, which must be made again
    // after the reset.
    EXPECT_TRUE(again->boolForKey(QStringLiteral("ReconnectOnWake")));
    // Removing the stored value uncovers the registered default again: 10, not 0 and not the
    // earlier 30.
    again->setObject(QVariant(), QStringLiteral("IdleTime"));
    EXPECT_EQ(again->integerForKey(QStringLiteral("IdleTime")), 10);
}

TEST_F(QFPreferencesTest, UserSettingsFileFollowsTheXDGRules) {
    // Outlives both inner scopes, so the two lookups fall back to the same home folder.
    ScopedEnvironment home("HOME", "/home/u");
    QString relative;
    QString unset;
    {
        // A relative path is to be ignored, and the empty value in the next block is to count as
        // unset. Both lookups must happen inside their blocks, since the variable is restored at
        // the closing brace.
        ScopedEnvironment configHome("XDG_CONFIG_HOME", "relative/ignored");
        relative = QFPaths::path(QFPaths::Key::UserSettingsFile);
    }
    {
        ScopedEnvironment configHome("XDG_CONFIG_HOME", "");
        unset = QFPaths::path(QFPaths::Key::UserSettingsFile);
    }
    const QString expected =
        m_root.path() + QStringLiteral("/home/u/.config/com.ostrelle.OstrellePathmoor.plist");
    EXPECT_EQ(relative, expected);
    EXPECT_EQ(unset, expected);
}

TEST_F(QFPreferencesTest, DeepCopiesAreIndependentAndPlistOnly) {
    const QVariantMap nested{
        {QStringLiteral("list"), QVariantList{qint64(1), QStringLiteral("x")}}};
    const std::optional<QVariant> copy = QFPreferences::deepMutableCopyForObject(nested);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->toMap(), nested);
    // An invalid value has no property list form, so there is no copy, which is different from a
    // copy that is empty.
    EXPECT_FALSE(QFPreferences::deepMutableCopyForObject(QVariant()));
}

TEST_F(QFPreferencesTest, GlobalStoreTakesNothingFromItsFile) {
    // The key is one that the secure store does take from its own file, so false below shows that
    // this store ignores its file rather than the key.
    writePlist(QFPaths::path(QFPaths::Key::GlobalPreferencesFile),
               QVariantMap{{QStringLiteral("AllowUnsafeCommands"), true}});
    EXPECT_FALSE(
        QFPreferences::globalPreferences()->boolForKey(QStringLiteral("AllowUnsafeCommands")));
    EXPECT_EQ(QFPreferences::globalPreferences()->mode(), QFPreferences::Mode::Global);
}

} // namespace
