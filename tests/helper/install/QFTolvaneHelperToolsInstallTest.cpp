/** @brief Installing the helper files from signed application folders, honest and hostile. */
#include "framework/core/propertylists/QFPropertyList.h"
#include "framework/ipc/install/QFBundleTree.h"
#include "framework/ipc/install/QFTolvaneHelperTools.h"
#include "framework/platform/files/QFRootOwnedFile.h"
#include "helper/service/QFHelperResources.h"
#include "tests/helper/install/SignedApplicationFolder.h"
#include "tests/support/TestText.h"
#include "tests/support/system/files/TemporaryRoot.h"
#include "tests/support/system/files/UntrustedItem.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The whole reply of a refused install. Tests compare the map for equality, so the message must
// match exactly and a reply with a further key would fail.
QVariantMap errorReply(const QString& message) {
    return {{s("status"), s("ERROR")}, {s("output"), message}};
}

// Uses lstat, so a symbolic link is described itself and not its target. For a missing path the
// result stays zeroed: S_ISREG and S_ISDIR are then false, but st_uid and st_gid read 0 just as
// for root. An owner check therefore proves something only beside a check of type or mode.
struct stat statOf(const QString& path) {
    struct stat status {};
    ::lstat(QFile::encodeName(path).constData(), &status);
    return status;
}

class QFTolvaneHelperToolsInstallTest : public ::testing::Test {
protected:
    // The tests give files to other user ids, which needs root. Both the skip and a failed
    // assertion here keep GoogleTest from running the test's body.
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "installs root-owned files";
        }
        ASSERT_TRUE(m_temporary.isValid());
    }

    /// Signs `app`, pins its anchor and installs from it.
    QVariantMap install(const SignedApplicationFolder& app, const QString& path = {}) {
        // EXPECT and not ASSERT, because GoogleTest's fatal assertions return without a value and
        // so cannot stand in a function that returns a map.
        EXPECT_EQ(app.identityError(), QString());
        // Signing here replaces whatever bundle signature the folder had, so a test that needs a
        // bad or stale one has to call installHelperTools itself. The detached signature of the
        // settings is not renewed; RefusesATamperedHelperFile depends on that.
        EXPECT_TRUE(app.sign());
        EXPECT_TRUE(app.pinAnchor());
        return tools().installHelperTools(path.isEmpty() ? app.path() : path);
    }

    // A new object for each call, so a permission check after an install cannot lean on anything
    // the installing object remembered.
    QFTolvaneHelperTools tools() const {
        return QFTolvaneHelperTools(QFHelperResources::infoPlist(), m_temporary.path());
    }
    QString installedSettings() const {
        return QFPaths::path(QFPaths::Key::SecureGlobalSettingsFile);
    }
    /// Nothing of any install is left in the temporary folder.
    void expectNoCopiesLeft() const {
        EXPECT_TRUE(QDir(m_temporary.path()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot));
    }

    // GoogleTest builds a new fixture for each test. Besides the members' own use, tests take
    // names from m_root for things that must lie outside the application folder, such as a link to
    // it.
    TemporaryRoot m_root;
    QTemporaryDir m_temporary;
};

TEST_F(QFTolvaneHelperToolsInstallTest, InstallsRootOwnedFilesWithTheirModes) {
    SignedApplicationFolder app;
    app.setSettings(QByteArrayLiteral("<plist version=\"1.0\"><dict><key>Version</key>"
                                      "<string>7</string></dict></plist>\n"));
    const QString folder = QFTolvaneHelperTools::getApplicationSupportDirectory();
    // A folder somebody else owns is replaced; obsolete names and root's legacy folder go.
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), 1000, 1000), 0);
    ASSERT_TRUE(QDir().mkpath(folder + s("/tun.kext")));
    const QString legacy = tools().getLegacyDirectory();
    ASSERT_TRUE(QDir().mkpath(legacy));
    // mkpath leaves the mode to the process's umask, so it is set outright. The folder stays
    // root's, which is what lets the install remove it; LegacyFolderOfAnotherUserStays shows the
    // other side.
    ASSERT_EQ(::chmod(QFile::encodeName(legacy).constData(), 0755), 0);

    // Comparing the whole map also shows that a successful reply carries no output key.
    EXPECT_EQ(install(app), (QVariantMap{{s("status"), s("OK")}}));

    const struct stat folderStatus = statOf(folder);
    EXPECT_TRUE(S_ISDIR(folderStatus.st_mode));
    // The mask drops the file type and keeps the permissions together with setuid, setgid and
    // sticky: 040755 becomes 0755, while a stray setgid bit would give 02755 and fail.
    EXPECT_EQ(folderStatus.st_mode & 07777, 0755u);
    EXPECT_EQ(folderStatus.st_uid, 0u);
    const struct stat settings = statOf(installedSettings());
    EXPECT_TRUE(S_ISREG(settings.st_mode));
    EXPECT_EQ(settings.st_mode & 07777, 0744u);
    EXPECT_EQ(settings.st_uid, 0u);
    EXPECT_EQ(settings.st_gid, 0u);
    // Bytes are compared, not parsed values: with no earlier settings to complete, the shipped
    // file has to arrive unchanged, down to its final newline.
    EXPECT_EQ(contentOf(installedSettings()),
              contentOf(app.file(SignedApplicationFolder::kSettings)));
    // The detached signature serves to check the source file and is not installed beside the
    // settings.
    EXPECT_FALSE(QFileInfo::exists(folder + s("/TolvaneTools.plist.sig")));
    EXPECT_FALSE(QFileInfo::exists(folder + s("/tun.kext")));
    EXPECT_FALSE(QFileInfo::exists(legacy));
    EXPECT_TRUE(tools().helperToolsHaveValidPermissions());
    expectNoCopiesLeft();
}

TEST_F(QFTolvaneHelperToolsInstallTest, LegacyFolderOfAnotherUserStays) {
    SignedApplicationFolder app;
    const QString legacy = tools().getLegacyDirectory();
    ASSERT_TRUE(QDir().mkpath(legacy));
    ASSERT_EQ(::chown(QFile::encodeName(legacy).constData(), 1000, 1000), 0);
    // A legacy folder that is not root's is passed over without an error; the install still
    // succeeds.
    EXPECT_EQ(install(app).value(s("status")), s("OK"));
    EXPECT_TRUE(QFileInfo::exists(legacy));
}

TEST_F(QFTolvaneHelperToolsInstallTest, FolderNamedOtherwiseAndReachedThroughALinkIsInstalled) {
    // Only the folder's name changes; the CFBundleName inside keeps its default. The install must
    // go by the bundle's own information and by what the link resolves to, not by the last part of
    // the path it was given.
    SignedApplicationFolder app(s("Renamed By User.app"));
    const QString link = m_root.file(s("link-to-app"));
    ASSERT_TRUE(QFile::link(app.path(), link));
    EXPECT_EQ(install(app, link).value(s("status")), s("OK"));
    EXPECT_TRUE(tools().helperToolsHaveValidPermissions());
}

TEST_F(QFTolvaneHelperToolsInstallTest, RefusesFoldersThatAreNotApplicationsBeforeCopying) {
    // The root folder, a path that does not exist, and an existing folder without bundle
    // information. There is nothing to sign in these, so the fixture's install is not used.
    for (const QString& path : {s("/"), s("/nonexistent/Ravelock Pathmoor.app"), m_root.path()}) {
        SCOPED_TRACE(path.toStdString());
        EXPECT_EQ(tools().installHelperTools(path), errorReply(s("Invalid update bundle path")));
    }
    expectNoCopiesLeft();
}

TEST_F(QFTolvaneHelperToolsInstallTest, RefusesHostileFolders) {
    struct Case {
        const char* name;
        std::function<void(const SignedApplicationFolder&)> spoil;
        const char* message;
    };
    // The returned function copies both pointers, which stay valid because the callers pass string
    // literals. symlink stores the target text as it is, without asking whether it exists, so
    // dangling targets and a literal tilde can be planted.
    const auto link = [](const char* target, const char* at) {
        return [=](const SignedApplicationFolder& app) {
            ASSERT_EQ(::symlink(target, QFile::encodeName(app.file(s(at))).constData()), 0);
        };
    };
    // setInfo writes the whole Info.plist anew, so the executable's name has to be given again
    // along with the spoiled bundle name.
    const auto bundleName = [](const char* name) {
        return [=](const SignedApplicationFolder& app) {
            app.setInfo({{s("CFBundleName"), s(name)}, {s("CFBundleExecutable"), s("pathmoor")}});
        };
    };
    // Each case damages a folder that was good and names the exact refusal. The target "../../.."
    // in Contents climbs to the application folder, then to its parent, then one above, so it
    // leaves the bundle. In the older version case the signature says 1300 while Info.plist still
    // says 1301.
    const Case cases[] = {
        {"absolute link", link("/etc/passwd", "Contents/passwd"), "The bundle is not secure"},
        {"tilde link", link("~/secrets", "Contents/secrets"), "The bundle is not secure"},
        {"link up and out", link("../../..", "Contents/up"), "The bundle is not secure"},
        // Each link alone names something inside; followed for real, the chain leaves.
        {"chain of links leaving",
         [&](const SignedApplicationFolder& app) {
             // From Contents/Resources, "../.." is the application folder itself, which is still
             // inside.
             link("../..", "Contents/Resources/hop")(app);
             // Read as text, "Resources/hop/.." is just Contents/Resources. Followed by the
             // kernel, hop leads to the application folder and ".." then to its parent, outside. A
             // check that only tidies the text of each link would miss this.
             link("Resources/hop/..", "Contents/outward")(app);
         },
         "The bundle is not secure"},
        {"dangling link", link("missing", "Contents/dangling"), "The bundle is not secure"},
        {"named pipe",
         [](const SignedApplicationFolder& app) {
             // Opening a pipe for reading blocks until a writer comes, so the pipe has to be
             // recognised by its type before anything tries to read it.
             ASSERT_EQ(::mkfifo(QFile::encodeName(app.file(s("Contents/pipe"))).constData(), 0600),
                       0);
         },
         "The bundle is not secure"},
        {"empty bundle name", bundleName(""), "Invalid update bundle path"},
        {"dot bundle name", bundleName("."), "Invalid update bundle path"},
        {"dot-dot bundle name", bundleName(".."), "Invalid update bundle path"},
        {"bundle name with a slash", bundleName("../../../tmp/evil"), "Invalid update bundle path"},
        {"signed by an older version",
         [](const SignedApplicationFolder& app) { app.sign(s("1300")); },
         "Code signature on update bundle is invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder with its own signing identity for each case, so damage does not add up. The
        // anchor has to be pinned again every round for the same reason.
        SignedApplicationFolder app;
        ASSERT_TRUE(app.sign());
        c.spoil(app);
        // Bundle names are signed again, so the name is all that is wrong; unsafe content is
        // refused before any signature is looked at.
        if (std::string(c.message) == "Invalid update bundle path") {
            // Only the bundle name cases may be signed again. Doing it for the older version case
            // would replace version 1300 with the default 1301 and undo the very thing it tests.
            ASSERT_TRUE(app.sign());
        }
        ASSERT_TRUE(app.pinAnchor());
        // Called directly, since the fixture's install would sign the spoiled folder afresh first.
        EXPECT_EQ(tools().installHelperTools(app.path()), errorReply(s(c.message)));
        EXPECT_FALSE(QFileInfo::exists(installedSettings()));
        expectNoCopiesLeft();
    }
}

TEST_F(QFTolvaneHelperToolsInstallTest, RefusesAnotherTeamsApplication) {
    DevelopmentIdentityOptions otherTeam;
    otherTeam.team = s("Q9ZZ7TEAM1");
    // The names are the defaults and install pins this identity's own anchor, so the team is what
    // sets this folder apart from the ones that install.
    SignedApplicationFolder app(s("Ravelock Pathmoor.app"), s("Ravelock Pathmoor"), otherTeam);
    EXPECT_EQ(install(app), errorReply(s("Code signature on update bundle is invalid")));
}

TEST_F(QFTolvaneHelperToolsInstallTest, RefusesATamperedHelperFile) {
    SignedApplicationFolder app;
    // Changed after its own signature was made, though the whole folder is signed again.
    app.write(SignedApplicationFolder::kSettings, QByteArrayLiteral("<plist><dict/></plist>"));
    const QVariantMap reply = install(app);
    EXPECT_EQ(reply.value(s("status")), s("ERROR"));
    // Only the start is compared, because the rest of the message holds a path that differs from
    // run to run.
    EXPECT_TRUE(
        reply.value(s("output")).toString().startsWith(s("Invalid signature on tool: file://")))
        << reply.value(s("output")).toString().toStdString();
    EXPECT_FALSE(QFileInfo::exists(installedSettings()));
}

TEST_F(QFTolvaneHelperToolsInstallTest, RefusesAMissingSignatureAndAnOversizedFile) {
    SignedApplicationFolder unsigned_;
    // Removed before install signs the folder, so the bundle signature covers the folder as it now
    // is, and the refusal has to come from the helper file's own check.
    ASSERT_TRUE(QFile::remove(unsigned_.file(SignedApplicationFolder::kSettings + s(".sig"))));
    EXPECT_TRUE(install(unsigned_)
                    .value(s("output"))
                    .toString()
                    .startsWith(s("Could not get detached signature file for tool: ")));

    SignedApplicationFolder oversized;
    // One byte over the limit, and setSettings signs it properly, so size is the only thing wrong.
    oversized.setSettings(QByteArray(QFTolvaneHelperTools::kMaxToolSize + 1, ' '));
    EXPECT_TRUE(install(oversized)
                    .value(s("output"))
                    .toString()
                    .startsWith(s("Tool missing, invalid type, or wrong size: ")));
}

/// The settings as a dictionary; empty when they are no property-list dictionary.
QVariantMap settingsAt(const QString& path) {
    // Comparing parsed maps leaves key order and the XML or binary form out of the question.
    // Unparsable content gives an empty map, which cannot equal the non-empty settings the tests
    // expect.
    const auto parsed = QFPropertyList::parse(contentOf(path));
    return parsed ? parsed.value().toMap() : QVariantMap();
}

QByteArray plist(const QVariantMap& values,
                 QFPropertyList::Format format = QFPropertyList::Format::XML) {
    return QFPropertyList::serialize(values, format).value();
}

// An install over settings that an administrator (or the helper) wrote: what was written stays,
// a wrong owner or mode is put right, the keys a newer shipped Version brings are added; what
// cannot be kept is said, never silently reset.
TEST_F(QFTolvaneHelperToolsInstallTest, InstalledSettingsAreRepairedAndCompletedNeverReplaced) {
    const QVariantMap shipped{{s("Version"), qint64(2)},
                              {s("AllowUnsafeCommands"), false},
                              {s("AllowOpenVPNScripts"), false},
                              {s("BackupServiceUnits"), QVariantList()},
                              {s("ComesWithVersion2"), s("new")}};
    const QVariantMap written{{s("Version"), qint64(1)},
                              {s("AllowUnsafeCommands"), false},
                              {s("AllowOpenVPNScripts"), true},
                              {s("BackupServiceUnits"), QVariantList{s("backup.service")}},
                              {s("AnAdministratorsOwn"), s("kept")}};
    // The expected merge: AllowOpenVPNScripts stays true and the backup list keeps its entry
    // although the shipped values differ, the administrator's own key survives, Version goes from
    // 1 to 2, and the key missing from the old file is added.
    QVariantMap completed = written;
    completed.insert(s("Version"), qint64(2));
    completed.insert(s("ComesWithVersion2"), s("new"));
    // Cut off in the middle of a key so that it cannot be parsed. It must not be empty, since
    // empty stands for no installed file.
    const QByteArray garbage = QByteArrayLiteral("<plist><dict><key>Allow");

    // Completed merges in the new keys, KeptAsItIs leaves unreadable bytes alone, SetAside moves
    // the file to the .untrusted name and installs the shipped settings, and Shipped installs them
    // where there were none.
    enum class Outcome { Completed, KeptAsItIs, SetAside, Shipped };
    struct Case {
        const char* name;
        QByteArray installed; ///< empty: none
        uid_t owner;
        gid_t group;
        mode_t mode;
        uid_t folderOwner;
        mode_t folderMode;
        Outcome outcome;
        const char* errorStart; ///< nullptr: the reply is OK
    };
    // What counts is who could have written the file. Mode 0664 is accepted with group 0 but not
    // with group 1000, and group 4 at 0640 can only read. A root-owned file at the right mode is
    // still set aside when its folder belongs to a user, who could have swapped it.
    const Case cases[] = {
        {"root's, left at 0644", plist(written), 0, 0, 0644, 0, 0755, Outcome::Completed, nullptr},
        {"root's in the group adm, 0640", plist(written), 0, 4, 0640, 0, 0755, Outcome::Completed,
         nullptr},
        {"root's, group root may write", plist(written), 0, 0, 0664, 0, 0755, Outcome::Completed,
         nullptr},
        {"binary, right mode", plist(written, QFPropertyList::Format::Binary), 0, 0, 0744, 0, 0755,
         Outcome::Completed, nullptr},
        {"in a folder of root's at 0700", plist(written), 0, 0, 0744, 0, 0700, Outcome::Completed,
         nullptr},
        {"none installed", {}, 0, 0, 0744, 0, 0755, Outcome::Shipped, nullptr},
        {"unreadable", garbage, 0, 0, 0644, 0, 0755, Outcome::KeptAsItIs,
         "The installed settings: "},
        {"a user's", plist(written), 1000, 1000, 0644, 0, 0755, Outcome::SetAside,
         "The installed settings: "},
        {"writable by everyone", plist(written), 0, 0, 0666, 0, 0755, Outcome::SetAside,
         "The installed settings: "},
        {"writable by a user's group", plist(written), 0, 1000, 0664, 0, 0755, Outcome::SetAside,
         "The installed settings: "},
        {"root's, in a folder of a user's", plist(written), 0, 0, 0744, 1000, 0755,
         Outcome::SetAside, "The installed settings: "},
    };
    SignedApplicationFolder app;
    app.setSettings(plist(shipped));
    const QString folder = QFTolvaneHelperTools::getApplicationSupportDirectory();
    const QByteArray path = QFile::encodeName(installedSettings());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Also clears the .untrusted file of the round before, which would otherwise spoil the
        // check that none exists.
        QDir(folder).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(folder));
        ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), c.folderOwner, c.folderOwner), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), c.folderMode), 0);
        if (!c.installed.isEmpty()) {
            QFile file(installedSettings());
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(c.installed);
            file.close();
            ASSERT_EQ(::chown(path.constData(), c.owner, c.group), 0);
            ASSERT_EQ(::chmod(path.constData(), c.mode), 0);
        }

        const QVariantMap reply = install(app);

        if (c.errorStart) {
            // An error does not mean that nothing was installed: in the SetAside cases the reply
            // is ERROR and the shipped settings are in place all the same.
            EXPECT_EQ(reply.value(s("status")), s("ERROR"));
            EXPECT_TRUE(reply.value(s("output")).toString().startsWith(s(c.errorStart)))
                << reply.value(s("output")).toString().toStdString();
        } else {
            EXPECT_EQ(reply, (QVariantMap{{s("status"), s("OK")}}));
        }
        const QString aside = installedSettings() + s(".untrusted");
        switch (c.outcome) {
        case Outcome::Completed:
            EXPECT_EQ(settingsAt(installedSettings()), completed);
            break;
        case Outcome::Shipped:
            EXPECT_EQ(settingsAt(installedSettings()), shipped);
            break;
        case Outcome::KeptAsItIs:
            // Raw bytes, because settingsAt would return the same empty map for any broken file.
            EXPECT_EQ(contentOf(installedSettings()), c.installed);
            break;
        case Outcome::SetAside: {
            EXPECT_EQ(settingsAt(installedSettings()), shipped);
            EXPECT_EQ(contentOf(aside), c.installed) << "nothing is lost";
            const struct stat asideStatus = statOf(aside);
            // The file set aside now belongs to root with mode 0600, so its former owner can
            // neither read nor change it there.
            EXPECT_EQ(asideStatus.st_uid, 0u);
            EXPECT_EQ(asideStatus.st_gid, 0u);
            EXPECT_EQ(asideStatus.st_mode & 07777, 0600u);
            break;
        }
        }
        if (c.outcome != Outcome::SetAside) {
            EXPECT_FALSE(QFileInfo::exists(aside));
        }
        EXPECT_TRUE(tools().helperToolsHaveValidPermissions())
            << "owner and mode are put right in every case";
        expectNoCopiesLeft();
    }
}

TEST_F(QFTolvaneHelperToolsInstallTest, SettingsAlreadyCompleteAreNotRewritten) {
    SignedApplicationFolder app;
    ASSERT_EQ(install(app).value(s("status")), s("OK"));
    // A replacement written beside the old file and renamed over it has another inode number, as
    // both exist at once. The same number after the second install shows that no such replacement
    // took place.
    const ino_t first = statOf(installedSettings()).st_ino;
    EXPECT_EQ(install(app).value(s("status")), s("OK"));
    EXPECT_EQ(statOf(installedSettings()).st_ino, first) << "nothing to add: the file stays";
}

// Whatever a folder that others could write once left at the settings' name (a link to a user's
// file, a dangling link, a FIFO, a user's own file, a hard link to a file of root's that is not
// the settings), the install neither follows, opens nor changes it: it is set aside, the shipped
// settings take its place, root's own, and the reply says so.
TEST_F(QFTolvaneHelperToolsInstallTest, WhatIsNotAFileOfRootsOwnAtTheSettingsNameIsSetAside) {
    using namespace std::chrono_literals;
    const QVariantMap shipped{{s("Version"), qint64(2)}, {s("AllowUnsafeCommands"), false}};
    SignedApplicationFolder app;
    app.setSettings(plist(shipped));
    const QString folder = QFTolvaneHelperTools::getApplicationSupportDirectory();
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0755), 0);
    for (const UntrustedItem::Kind kind : UntrustedItem::kAll) {
        // Otherwise the file set aside in the round before could be taken for this round's.
        QFile::remove(installedSettings() + s(".untrusted"));
        // The planted settings have the shipped Version but AllowUnsafeCommands set to true. Had
        // the install accepted them as complete, that true would survive and the comparison with
        // the shipped map would fail.
        const UntrustedItem item(
            kind, installedSettings(), m_root.file(s("elsewhere")),
            plist({{s("Version"), qint64(2)}, {s("AllowUnsafeCommands"), true}}));
        SCOPED_TRACE(item.name().toStdString());
        ASSERT_EQ(item.failure(), QString());

        QVariantMap reply;
        // Opening a FIFO that has no writer would block without end, so the install runs under a
        // time limit. The minute also covers the signing that the fixture's install does first.
        EXPECT_TRUE(endsWithin(
            60s, [&] { reply = install(app); }, item))
            << "the install waited on what stands at the settings' name";

        EXPECT_EQ(reply.value(s("status")), s("ERROR"));
        EXPECT_TRUE(reply.value(s("output")).toString().contains(s(".untrusted")))
            << reply.value(s("output")).toString().toStdString();
        EXPECT_TRUE(item.wasSetAside());
        EXPECT_TRUE(item.leftOutsideAlone());
        // statOf does not follow links and yields mode 0 for a missing file, so a link, a FIFO or
        // nothing at all ends up here. Reading on could block on the FIFO; continue still lets the
        // remaining kinds run.
        if (!S_ISREG(statOf(installedSettings()).st_mode)) {
            ADD_FAILURE() << "no settings file in place"; // and nothing to read without waiting
            continue;
        }
        EXPECT_EQ(settingsAt(installedSettings()), shipped);
        // A single link means the settings share their inode with no other name, so the planted
        // hard link is really gone from here.
        EXPECT_EQ(statOf(installedSettings()).st_nlink, 1u);
        EXPECT_TRUE(tools().helperToolsHaveValidPermissions());
        expectNoCopiesLeft();
    }
}

// Uses no fixture, so it also runs without root.
TEST(QFBundleTreeTest, CopyStopsAtItsCaps) {
    QTemporaryDir source;
    QTemporaryDir target;
    for (const char* name : {"a", "b", "c", "d"}) {
        QFile file(source.path() + QLatin1Char('/') + QLatin1String(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(100, 'x'));
    }
    QFBundleTree::Limits fewEntries;
    // Four files stand against a cap of three entries.
    fewEntries.maxEntries = 3;
    QFBundleTree::Limits fewBytes;
    // The files hold 100 bytes each, so the third brings the total to 300 and passes 250.
    fewBytes.maxTotalBytes = 250;
    int copy = 0;
    for (const auto& limits : {fewEntries, fewBytes}) {
        // Each attempt copies under its own name, "0" then "1", so remains of a broken copy cannot
        // be the cause of the next failure.
        const auto failure =
            QFBundleTree::copyFolder(source.path(), target.path(), QString::number(copy++), limits);
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->kind, QFBundleTree::Failure::Kind::CopyFailed);
    }
    // The same source copies without error under the default limits, which shows that the caps
    // caused the failures above. An empty result means success.
    EXPECT_FALSE(QFBundleTree::copyFolder(source.path(), target.path(), s("whole"), {}));
}

TEST_F(QFTolvaneHelperToolsInstallTest, ReplacementThatFailsMidwayKeepsTheOldFile) {
    SignedApplicationFolder app;
    ASSERT_EQ(install(app).value(s("status")), s("OK"));
    const QByteArray old = contentOf(installedSettings());
    QTemporaryDir scratch;
    const QString bigger = scratch.path() + s("/bigger");
    {
        // The block closes the file, and so flushes it, before the size limit below applies. Its 1
        // MiB is sixteen times that limit.
        QFile file(bigger);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(1 << 20, 'n'));
    }
    const QString folder = QFTolvaneHelperTools::getApplicationSupportDirectory();
    const int folderFd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(folderFd, 0);
    // Writes beyond 64 KiB fail (EFBIG): the new file breaks off halfway.
    rlimit previous{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    // By default SIGXFSZ ends the process. Ignored, it lets the write return EFBIG instead, so
    // this has to come before the limit is lowered.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = previous;
    // Only the soft limit goes down, to 65536 bytes. The hard limit stays, so the old value can be
    // restored.
    small.rlim_cur = 64 << 10;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The result is kept and judged only after the limit and the handler are restored. Both hold
    // for the whole process, and a fatal assertion in between would leave them to later tests.
    const QFStatus failure =
        QFRootOwnedFile::copyFileAt(folderFd, s("TolvaneTools.plist"), bigger, 0744);
    ::setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);
    ::close(folderFd);

    EXPECT_TRUE(failure.failed());
    EXPECT_EQ(contentOf(installedSettings()), old);
    // Hidden entries are listed too, so a half-written temporary file would show up whatever its
    // name.
    EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList{s("TolvaneTools.plist")});
    EXPECT_TRUE(tools().helperToolsHaveValidPermissions());
}

} // namespace
