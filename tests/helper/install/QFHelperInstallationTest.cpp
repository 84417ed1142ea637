/** @brief Self-update and uninstall of the helper, with systemctl replaced by a recorder. */
#include "helper/install/QFHelperInstallation.h"

#include "framework/config/preferences/QFPreferences.h"
#include "framework/core/QFPaths.h"
#include "framework/platform/package/QFDebianPackage.h"
#include "helper/service/QFHelperResources.h"
#include "tests/helper/install/SignedApplicationFolder.h"
#include "tests/support/Eventually.h"
#include "tests/support/TestText.h"
#include "tests/support/system/files/TemporaryRoot.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include <unistd.h>

namespace {

// Runs the helper's update, install and uninstall steps against files under a temporary root, then
// checks the replies, the files left behind and the commands issued. The fixture plants an
// installed helper and a shell script in place of systemctl; the script appends its arguments to a
// text file, which the tests read back as the list of calls. Marks set through callbacks land in a
// second list, so a test can tell how far a run got before it stopped. Update tests build a signed
// application folder, pin its anchor, then pass its path in. A started updater is a process of its
// own, so its traces are polled for.
QString readText(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Creates the missing parent folders first, since opening a file does not. The ASSERT leaves this
// function alone, not its caller: a failed open is recorded as a failure while the test goes on.
// The file is closed on return, so a script written here can be run at once.
void writeText(const QString& path, const QByteArray& text) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
}

// Member order matters: m_systemctl is initialised from m_root, so m_root has to be declared
// before it.
class QFHelperInstallationTest : public ::testing::Test {
protected:
    // A skip here also keeps the test body from running, so no test goes on without the planted
    // files.
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "copies application folders as root";
        }
        // The installed helper: its program, signature and units under the test's root.
        for (const auto key : {QFPaths::Key::HelperProgram, QFPaths::Key::HelperSocketUnit,
                               QFPaths::Key::HelperServiceUnit}) {
            writeText(QFPaths::path(key), "installed\n");
        }
        // The signature's text differs from that of the other files, which lets the package
        // manager test tell an untouched signature from an untouched program or unit.
        writeText(QFPaths::path(QFPaths::Key::HelperProgram) + s(".sig"), "signature\n");
        // Records each argument list as one line.
        writeText(m_systemctl, QStringLiteral("#!/bin/sh\necho \"$*\" >> '%1'\n")
                                   .arg(m_root.file(s("systemctl.calls")))
                                   .toUtf8());
        // The script is executed as a program, so it needs the execute bit; a freshly written file
        // has none.
        QFile::setPermissions(m_systemctl, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    // Each call returns a new object, but all of them report into the same m_marks and the same
    // call file, so assertions cover every object a test has used. The callbacks capture the
    // fixture, which outlives them.
    QFHelperInstallation installation() {
        QFHelperInstallation::Options options;
        options.ownInfoPlist = QFHelperResources::infoPlist();
        options.systemctlPath = m_systemctl;
        options.temporaryFolder = m_temporary.path();
        options.markUpdating = [this] { m_marks.append(s("updating")); };
        options.markUninstalling = [this] { m_marks.append(s("uninstalling")); };
        return QFHelperInstallation(std::move(options));
    }

    // A script that was never run leaves no file, which reads as empty text and gives an empty
    // list. One run gives one entry, its arguments joined by spaces, such as "daemon-reload".
    QStringList systemctlCalls() const {
        return readText(m_root.file(s("systemctl.calls")))
            .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    // One missing file out of the three is enough for false, so a half-done uninstall does not
    // count as installed.
    bool helperStillInstalled() const {
        return QFileInfo::exists(QFPaths::path(QFPaths::Key::HelperProgram)) &&
               QFileInfo::exists(QFPaths::path(QFPaths::Key::HelperSocketUnit)) &&
               QFileInfo::exists(QFPaths::path(QFPaths::Key::HelperServiceUnit));
    }
    // The whole list is compared, so an extra, missing or reordered call fails. The stop has to
    // come last: it ends the service the helper itself runs in, and nothing after it could be
    // relied on to happen.
    void expectUninstalled() const {
        const QString label = QString::fromLatin1(QFPaths::kHelperLabel);
        EXPECT_EQ(systemctlCalls(),
                  (QStringList{s("disable -- ") + label + s(".socket"), s("daemon-reload"),
                               s("stop -- ") + label + s(".socket ") + label + s(".service")}));
        const QString program = QFPaths::path(QFPaths::Key::HelperProgram);
        for (const QString& path :
             {program, program + s(".sig"), QFPaths::path(QFPaths::Key::HelperSocketUnit),
              QFPaths::path(QFPaths::Key::HelperServiceUnit)}) {
            EXPECT_FALSE(QFileInfo::exists(path)) << path.toStdString();
        }
    }

    TemporaryRoot m_root;
    QTemporaryDir m_temporary;
    QString m_systemctl = m_root.file(s("bin/systemctl"));
    QStringList m_marks;
};

TEST_F(QFHelperInstallationTest, UninstallRemovesTheFilesBeforeSystemdStopsTheHelper) {
    installation().uninstallHelper();
    EXPECT_EQ(m_marks, QStringList{s("uninstalling")});
    expectUninstalled();
}

TEST_F(QFHelperInstallationTest, AnnouncesUpdateSupport) {
    EXPECT_EQ(QFHelperInstallation::automaticUpdateSupport(),
              (QVariantMap{{s("status"), s("OK")}, {s("updateSupport"), true}}));
}

// The marks show the order: "updating" is set first, and "uninstalling" follows once the updater
// has been started.
TEST_F(QFHelperInstallationTest, UpdateStartsTheCopiedApplicationAndUninstalls) {
    // The folder's name differs from its bundle name, so the name of the copy shows which of the
    // two was used.
    SignedApplicationFolder app(s("Moved Elsewhere.app"));
    ASSERT_TRUE(app.sign());
    ASSERT_TRUE(app.pinAnchor());
    // Named through a link: the link's target is what is copied.
    const QString link = m_root.file(s("app-link"));
    ASSERT_TRUE(QFile::link(app.path(), link));

    installation().updateHelperFromBundle(link);

    EXPECT_EQ(m_marks, (QStringList{s("updating"), s("uninstalling")}));
    expectUninstalled();
    ASSERT_TRUE(eventually([&] { return QFileInfo::exists(app.argumentsFile()); }));
    // The helper's code runs inside the test process here, so the pid handed to the updater is the
    // test's own.
    EXPECT_EQ(readText(app.argumentsFile()),
              s("-automaticInstallHelperTool YES -helperPid %1\n").arg(::getpid()));
    // The started application runs from its copy, renamed after its bundle name.
    const QStringList copies =
        QDir(m_temporary.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    ASSERT_EQ(copies.size(), 1);
    EXPECT_TRUE(copies.front().startsWith(s("update.")));
    EXPECT_TRUE(QFileInfo(m_temporary.path() + QLatin1Char('/') + copies.front() +
                          s("/Ravelock Pathmoor.app/Contents/MacOS/pathmoor"))
                    .isFile());
}

TEST_F(QFHelperInstallationTest, UnderSystemdTheUpdaterRunsInAUnitOfItsOwn) {
    // Stopping the helper's unit kills its whole control group: the updater must not be in it.
    ASSERT_TRUE(QDir().mkpath(QFPaths::rooted(s("/run/systemd/system"))));
    const QString systemdRun = m_root.file(s("bin/systemd-run"));
    writeText(systemdRun,
              QStringLiteral("#!/bin/sh\necho \"$*\" >> '%1'\n"
                             "while [ \"$1\" != -- ]; do shift; done\nshift\n\"$@\" &\n")
                  .arg(m_root.file(s("systemd-run.calls")))
                  .toUtf8());
    QFile::setPermissions(systemdRun, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    SignedApplicationFolder app;
    ASSERT_TRUE(app.sign());
    ASSERT_TRUE(app.pinAnchor());

    // Built by hand because installation() sets no systemdRunPath. No mark callbacks are given
    // either, so the update has to work without them.
    QFHelperInstallation::Options options;
    options.ownInfoPlist = QFHelperResources::infoPlist();
    options.systemctlPath = m_systemctl;
    options.systemdRunPath = systemdRun;
    options.temporaryFolder = m_temporary.path();
    QFHelperInstallation(std::move(options)).updateHelperFromBundle(app.path());

    expectUninstalled();
    ASSERT_TRUE(eventually([&] { return QFileInfo::exists(app.argumentsFile()); }));
    EXPECT_EQ(readText(app.argumentsFile()),
              s("-automaticInstallHelperTool YES -helperPid %1\n").arg(::getpid()));
    const QString calls = readText(m_root.file(s("systemd-run.calls")));
    // The "--" ends systemd-run's own options, so the updater's arguments, which begin with a
    // dash, are not taken for them. The comparison stops at the temporary folder because the
    // copy's folder name varies.
    EXPECT_TRUE(calls.startsWith(s("--collect --quiet --property=StandardOutput=null "
                                   "--property=StandardError=null -- ") +
                                 m_temporary.path()))
        << calls.toStdString();
}

TEST_F(QFHelperInstallationTest, RefusedUpdatesLeaveTheHelperInstalled) {
    struct Case {
        const char* name;
        // Each case signs for itself, because whether a change comes before or after signing
        // decides what is being tested.
        std::function<void(const SignedApplicationFolder&)> prepare;
    };
    const Case cases[] = {
        {"older version", [](const SignedApplicationFolder& app) { app.sign(s("1300")); }},
        {"unsigned change",
         [](const SignedApplicationFolder& app) {
             // Signed first and changed afterwards, so the program no longer matches its
             // signature.
             app.sign();
             app.write(s("Contents/MacOS/pathmoor"), "#!/bin/sh\necho changed\n");
         }},
        {"executable outside its folder",
         [](const SignedApplicationFolder& app) {
             // Set before signing, so the signature holds and the refusal has to come from the
             // path. Taken from Contents/MacOS, the four steps up lead to Contents, the
             // application folder, the folder holding it and that folder's parent, well outside
             // the bundle.
             app.setInfo({{s("CFBundleName"), s("Ravelock Pathmoor")},
                          {s("CFBundleExecutable"), s("../../../../bin/sh")}});
             app.sign();
         }},
        {"no executable",
         [](const SignedApplicationFolder& app) {
             app.setInfo({{s("CFBundleName"), s("Ravelock Pathmoor")}});
             app.sign();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SignedApplicationFolder app;
        c.prepare(app);
        ASSERT_TRUE(app.pinAnchor());
        const std::optional<QVariantMap> reply = installation().updateHelperFromBundle(app.path());
        // An empty optional stands for success, so a refusal must carry a value. The ASSERT also
        // guards the dereferences below.
        ASSERT_TRUE(reply.has_value()) << "an update that did nothing answered OK";
        EXPECT_EQ(reply->value(s("status")), s("ERROR"));
        // No "updating" mark either: these refusals come before the update is announced, unlike an
        // updater that fails to start.
        EXPECT_TRUE(m_marks.isEmpty());
        EXPECT_TRUE(systemctlCalls().isEmpty());
        EXPECT_TRUE(helperStillInstalled());
        EXPECT_FALSE(QFileInfo::exists(app.argumentsFile()));
    }
}

// An update that updated nothing says why in its answer, not only in the log: the client must not
// wait for a new helper that never comes.
TEST_F(QFHelperInstallationTest, AnUpdateOfNothingIsAnError) {
    struct Case {
        const char* name;
        QString path;
        const char* output; ///< nullptr: any words
    };
    // The long path exceeds both Linux's limit of 4096 bytes for a path and that of 255 for a
    // single name, so no such file can exist.
    const Case cases[] = {
        {"the root folder", s("/"), nullptr},
        {"a made-up bundle", m_root.file(s("Made Up.app")), "Invalid update bundle path"},
        {"a path of 70,000 characters", s("/") + QString(70'000, QLatin1Char('a')),
         "Invalid update bundle path"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<QVariantMap> reply = installation().updateHelperFromBundle(c.path);
        ASSERT_TRUE(reply.has_value()) << "answered OK";
        EXPECT_EQ(reply->value(s("status")), s("ERROR"));
        if (c.output) {
            EXPECT_EQ(reply->value(s("output")), s(c.output));
        } else {
            EXPECT_FALSE(reply->value(s("output")).toString().isEmpty());
        }
        EXPECT_TRUE(m_marks.isEmpty());
        EXPECT_TRUE(systemctlCalls().isEmpty());
        EXPECT_TRUE(helperStillInstalled());
    }
}

// The running helper answers what an install put in place at once, not what it read before.
TEST_F(QFHelperInstallationTest, TheRunningHelperTakesInstalledSettingsAtOnce) {
    // The shared preferences outlive a single test, so values read by an earlier one are dropped
    // first.
    QFPreferences::resetSharedPreferences();
    SignedApplicationFolder app;
    app.setSettings(QByteArrayLiteral("<plist version=\"1.0\"><dict><key>AllowOpenVPNScripts</key>"
                                      "<true/></dict></plist>\n"));
    ASSERT_TRUE(app.sign());
    ASSERT_TRUE(app.pinAnchor());
    const QString setting = s("AllowOpenVPNScripts");
    // More than a check of the starting value: this read makes the shared preferences load the old
    // state, so the later read shows that the install refreshed them.
    EXPECT_FALSE(QFPreferences::secureGlobalPreferences()->boolForKey(setting));

    EXPECT_EQ(installation().installHelperTools(app.path()), (QVariantMap{{s("status"), s("OK")}}));

    EXPECT_TRUE(QFPreferences::secureGlobalPreferences()->boolForKey(setting));
    // Keeps the installed setting from reaching later tests in the same process.
    QFPreferences::resetSharedPreferences();
}

TEST_F(QFHelperInstallationTest, UpdaterThatCannotStartKeepsTheHelperInstalled) {
    SignedApplicationFolder app;
    // A program that cannot run: not a valid executable format and no interpreter line.
    app.write(s("Contents/MacOS/pathmoor"), QByteArray(16, '\0'));
    // Signed after the program was replaced, so the signature check passes and the start itself is
    // what fails.
    ASSERT_TRUE(app.sign());
    ASSERT_TRUE(app.pinAnchor());
    const std::optional<QVariantMap> reply = installation().updateHelperFromBundle(app.path());
    EXPECT_EQ(reply, (QVariantMap{{s("status"), s("ERROR")},
                                  {s("output"), s("Running the updater failed")}}));
    // The update was announced, but without "uninstalling": removal waits until the updater has
    // started, so a failed start leaves a working helper in place.
    EXPECT_EQ(m_marks, QStringList{s("updating")});
    EXPECT_TRUE(systemctlCalls().isEmpty());
    EXPECT_TRUE(helperStillInstalled());
}

TEST_F(QFHelperInstallationTest, AHelperThePackageManagerInstalledIsLeftToIt) {
    // dpkg's list of the package's files names the helper's program, signature and units.
    const QStringList files = QFDebianPackage::helperFiles();
    ASSERT_TRUE(m_root.listAsThePackages(files));
    SignedApplicationFolder app;
    ASSERT_TRUE(app.sign());
    ASSERT_TRUE(app.pinAnchor());

    // Both requests run before any check, so the empty marks and calls below hold for the two
    // together.
    const std::optional<QVariantMap> uninstalled = installation().uninstallHelper();
    const std::optional<QVariantMap> updated = installation().updateHelperFromBundle(app.path());

    // Each says what the package manager does instead.
    ASSERT_TRUE(uninstalled && updated);
    EXPECT_EQ(uninstalled->value(s("status")), s("ERROR"));
    EXPECT_EQ(uninstalled->value(s("output")),
              s("The helper belongs to the package ravelock-pathmoor: the package manager removes "
                "it (apt remove ravelock-pathmoor). Nothing was changed."));
    EXPECT_EQ(updated->value(s("status")), s("ERROR"));
    // The angle brackets are part of the expected text, not places to be filled in.
    EXPECT_EQ(updated->value(s("output")),
              s("The helper belongs to the package ravelock-pathmoor: the package manager "
                "updates it with the package's new version (apt install "
                "./ravelock-pathmoor_<version>_<architecture>.deb, or apt upgrade where an "
                "archive provides it). Nothing was changed."));
    EXPECT_TRUE(m_marks.isEmpty()) << "the helper stays up";
    EXPECT_TRUE(systemctlCalls().isEmpty());
    for (const QString& file : files) {
        // Compares contents rather than existence, so a file removed and written anew with other
        // text would fail too. A missing file reads as empty and fails as well.
        EXPECT_EQ(readText(file), file.endsWith(s(".sig")) ? s("signature\n") : s("installed\n"))
            << file.toStdString();
    }
    EXPECT_FALSE(QFileInfo::exists(app.argumentsFile()));
    EXPECT_TRUE(QDir(m_temporary.path()).isEmpty()) << "no copy made, none left";
}

} // namespace
