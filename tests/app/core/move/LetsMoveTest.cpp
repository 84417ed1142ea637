// The move offer and the move watcher on bundle folders in temporary folders, answered through
// the alert seam.
#include "app/core/move/LetsMove.h"
#include "app/core/move/ApplicationMoveWatcher.h"
#include "app/core/support/QFAlerts.h"
#include "app/core/support/QFApplicationBundle.h"
#include "app/core/support/QFLocalizedStrings.h"
#include "framework/config/preferences/QFPreferences.h"
#include "tests/app/AppTestSupport.h"
#include "tests/support/system/files/TemporaryRoot.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// Runs the move offer against small fake bundles under a temporary home, with exiting, starting
// programs and listing running programs replaced by the fixture's own functions. A case builds a
// bundle, makes it the current one, queues the answers the alerts will take and then calls the
// offer. What follows is read back from the recorded alerts, m_exits, m_started and the folders on
// disk. Since the replaced exit returns, the offer returns too and its results can be checked in
// the same process. The watcher cases further down reuse this set-up but rename real folders and
// serve events until the report arrives.
class LetsMoveTest : public ::testing::Test {
protected:
    // The environment is changed before the preferences are reset, so whatever is looked up from
    // HOME afterwards lands in the test's root. The alert record is emptied last because the cases
    // compare its size with absolute numbers.
    void SetUp() override {
        m_previousHome = qgetenv("HOME");
        qputenv("HOME", m_root.file(QStringLiteral("home")).toUtf8());
        qputenv("XDG_CONFIG_HOME", m_root.file(QStringLiteral("config")).toUtf8());
        QFPreferences::resetSharedPreferences();
        // The user store outlives a reset: every case starts from not suppressed.
        QFPreferences::userPreferences()->setBool(false,
                                                  QString::fromLatin1(LetsMove::kSuppressKey));
        QFApplicationBundle::setPath(QString::fromLatin1(PATHMOOR_APP_BUNDLE));
        // Read now, from the build's bundle: the cases move the bundle to folders without one.
        QFLocalizedStrings::reload();
        // The cases compare alert titles and buttons with looked-up texts. If the lookup gave
        // nothing, such a comparison could hold between two empty strings, so the set-up stops
        // here instead.
        ASSERT_FALSE(QFLocalizedStrings::text(QStringLiteral("Quit")).isEmpty());
        QFAlerts::clearRecorded();
        // These functions capture the fixture, so they must not outlive it; TearDown puts the real
        // ones back while the members still exist.
        LetsMove::setActions({[this](int status) { m_exits.append(status); },
                              [this](const QString& program, const QStringList& arguments) {
                                  m_started.append(QStringList{program} + arguments);
                                  return true;
                              },
                              [this] { return m_running; }});
    }
    void TearDown() override {
        LetsMove::resetActions();
        QFApplicationBundle::setPath({});
        QFPreferences::resetSharedPreferences();
        qputenv("HOME", m_previousHome);
        qunsetenv("XDG_CONFIG_HOME");
    }
    /// A bundle folder laid out as the build lays out its own, at `relative`: the program in
    /// Contents/MacOS, the information values in Contents, a resource in Contents/Resources.
    /// The program records where it was started from in "started.txt" of the test's root.
    QString makeBundle(const QString& relative) {
        const QString path = m_root.file(relative);
        // The path comes from the routine's own helper, so the fake bundle has its program exactly
        // where the offer, and the checks after a move, look for it.
        const QString program = LetsMove::programInBundle(path);
        QDir().mkpath(QFileInfo(program).path());
        QDir().mkpath(path + QStringLiteral("/Contents/Resources"));
        QFile script(program);
        EXPECT_TRUE(script.open(QIODevice::WriteOnly));
        // Written aside and renamed, so the record never exists half-written.
        const QByteArray record = QFile::encodeName(LetsMove::shellQuoted(startedRecord()));
        script.write("#!/bin/sh\necho \"$0\" > " + record + ".part && mv " + record + ".part " +
                     record + "\n");
        // Without the execute bit the relaunched copy could not run, and the check that the copied
        // program is executable would fail.
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // Both files stay empty: the cases ask only whether they arrived with the copy.
        for (const QString& file : {QStringLiteral("/Contents/Info.plist"),
                                    QStringLiteral("/Contents/Resources/clientsettings.plist")}) {
            QFile data(path + file);
            EXPECT_TRUE(data.open(QIODevice::WriteOnly));
        }
        return path;
    }
    QString startedRecord() const { return m_root.file(QStringLiteral("started.txt")); }
    // Has to match the Applications folder under the HOME that SetUp sets, since the cases expect
    // the moved bundle here.
    QString applications() const { return m_root.file(QStringLiteral("home/Applications")); }

    TemporaryRoot m_root;
    QByteArray m_previousHome;
    // One status for each exit asked for. An empty list means the program was left running.
    QList<int> m_exits;
    // Each start is one list with the program at index 0 and its arguments after it, so index 2 of
    // a shell start is the command text.
    QList<QStringList> m_started;
    // The programs reported as running. It starts empty, so a case without its own value sees no
    // other copy at the destination.
    QStringList m_running;
};

TEST_F(LetsMoveTest, WhereTheBundleLiesDecidesTheOffer) {
    struct Case {
        const char* name;
        QString path;
        bool nested;
        bool inApplications;
    } const cases[] = {
        {"downloads", m_root.file(QStringLiteral("home/Downloads/RavelockPathmoor.app")), false,
         false},
        {"the user's applications", applications() + QStringLiteral("/RavelockPathmoor.app"), false,
         true},
        {"a folder named Applications", QStringLiteral("/srv/Applications/RavelockPathmoor.app"),
         false, true},
        {"inside another bundle in Applications",
         applications() + QStringLiteral("/Outer.app/Contents/RavelockPathmoor.app"), true, true},
        {"a temporary folder", QStringLiteral("/tmp/x/RavelockPathmoor.app"), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LetsMove::isNestedApplication(c.path), c.nested);
        EXPECT_EQ(LetsMove::isInApplicationsFolder(c.path), c.inApplications);
    }
    // Inside single quotes the shell has no escape, so the apostrophe ends the quoted part, is
    // added as \' and a new quoted part begins: 'o'\''brien' reads as o'brien.
    EXPECT_EQ(LetsMove::shellQuoted(QStringLiteral("/home/o'brien/A.app")),
              QStringLiteral("'/home/o'\\''brien/A.app'"));
}

// Moved or copied, the program would lose its set-group-ID bit and the helper's service with it.
TEST_F(LetsMoveTest, TheInstalledProgramIsNeverOfferedAMove) {
    const QString installed = makeBundle(QStringLiteral("usr/local/lib/RavelockPathmoor.app"));
    // Without this equality the case would offer a move for an ordinary bundle, and the silence
    // checked below would say nothing about the installed one.
    ASSERT_EQ(installed, QFApplicationBundle::installedPath());
    QFApplicationBundle::setPath(installed);
    offerMoveToApplicationsFolder();
    EXPECT_TRUE(QFAlerts::shown().isEmpty());
    EXPECT_TRUE(m_exits.isEmpty());
    EXPECT_TRUE(QFileInfo::exists(LetsMove::programInBundle(installed)));
}

TEST_F(LetsMoveTest, TheBuildLaysOutItsBundleAsTheRoutineExpects) {
    // Only looked at: the build's own bundle is never written by a test.
    EXPECT_TRUE(QFileInfo(LetsMove::programInBundle(QString::fromLatin1(PATHMOOR_APP_BUNDLE)))
                    .isExecutable());
}

TEST_F(LetsMoveTest, MoveCopiesIntoApplicationsRemovesTheOldFolderAndStartsTheCopyAfterExit) {
    // The apostrophe and the space in the name carry through to the relaunch command, so a path
    // quoted wrongly there keeps the copy from starting. The Downloads folder is what brings the
    // extra sentence at the end of the alert's text.
    const QString bundle = makeBundle(QStringLiteral("home/Downloads/Ravelock Pathmoor's.app"));
    QFApplicationBundle::setPath(bundle);
    QFAlerts::setNextAnswer({kAlertFirstButton, false});
    offerMoveToApplicationsFolder();

    const QString destination = applications() + QStringLiteral("/Ravelock Pathmoor's.app");
    ASSERT_EQ(QFAlerts::shown().size(), 1);
    EXPECT_TRUE(QFAlerts::shown().first().showsSuppression);
    EXPECT_TRUE(QFAlerts::shown().first().text.endsWith(
        QStringLiteral("This will keep your Downloads folder uncluttered.")));
    const QString copiedProgram = LetsMove::programInBundle(destination);
    EXPECT_TRUE(QFileInfo(copiedProgram).isExecutable());
    EXPECT_TRUE(QFileInfo::exists(destination + QStringLiteral("/Contents/Info.plist")));
    EXPECT_TRUE(QFileInfo::exists(destination +
                                  QStringLiteral("/Contents/Resources/clientsettings.plist")));
    EXPECT_FALSE(QFileInfo::exists(bundle)) << "the old folder is gone";
    EXPECT_EQ(m_exits, QList<int>{0});
    ASSERT_EQ(m_started.size(), 1);
    ASSERT_EQ(m_started.first().size(), 3);
    EXPECT_EQ(m_started.first().value(0), QStringLiteral("/bin/sh"));
    // The mark for a move in progress has to be cleared even though the replaced exit returned.
    EXPECT_FALSE(isMoveToApplicationsInProgress());

    // Run the relaunch command as the routine gave it, with a stand-in for this process: the
    // copy must start only once the stand-in has ended.
    QProcess standIn;
    // The sleep is long enough to outlast the checks and ends by itself.
    standIn.start(QStringLiteral("/bin/sleep"), {QStringLiteral("30")});
    ASSERT_TRUE(standIn.waitForStarted());
    QString command = m_started.first().value(2);
    // The trailing space keeps the number whole: a search for process 123 without it would also
    // match the start of 1234.
    const QString waitedFor =
        QStringLiteral("/bin/kill -0 %1 ").arg(QCoreApplication::applicationPid());
    ASSERT_TRUE(command.contains(waitedFor)) << command.toStdString();
    // The command waits for this test process, which does not end while the case runs, so the
    // number is exchanged for one the case can end.
    command.replace(waitedFor, QStringLiteral("/bin/kill -0 %1 ").arg(standIn.processId()));
    // execute returns when the shell does, so the command has to leave its waiting in the
    // background. Waiting in the foreground would hold the case here until the sleep ran out.
    ASSERT_EQ(QProcess::execute(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command}), 0);
    EXPECT_FALSE(eventuallyServingEvents([&] { return QFileInfo::exists(startedRecord()); }, 300ms))
        << "started while the old process still ran";
    standIn.kill();
    // Waiting also collects the ended child. Until then it remains as a zombie process, for which
    // kill -0 still succeeds, and the relaunch command would go on waiting.
    ASSERT_TRUE(standIn.waitForFinished());
    ASSERT_TRUE(eventuallyServingEvents([&] { return QFileInfo::exists(startedRecord()); }))
        << "the copy was never started: " << command.toStdString();
    QFile record(startedRecord());
    ASSERT_TRUE(record.open(QIODevice::ReadOnly));
    // The script wrote the path it was started by, so this tells the copy from the old bundle;
    // trimmed drops the newline echo adds.
    EXPECT_EQ(QString::fromUtf8(record.readAll()).trimmed(), copiedProgram);
}

// Three offers give two alerts: the first is declined with the box clear, the second with it
// ticked, and the third ends before asking, which is why no answer is queued for it.
TEST_F(LetsMoveTest, DoNotMoveKeepsTheBundleAndTheBoxStopsLaterOffers) {
    const QString bundle = makeBundle(QStringLiteral("tmp/RavelockPathmoor.app"));
    QFApplicationBundle::setPath(bundle);
    QFAlerts::setNextAnswer({kAlertSecondButton, false});
    offerMoveToApplicationsFolder();
    QFAlerts::setNextAnswer({kAlertSecondButton, true});
    offerMoveToApplicationsFolder();
    offerMoveToApplicationsFolder();
    EXPECT_EQ(QFAlerts::shown().size(), 2) << "asked again until the box was ticked";
    EXPECT_TRUE(QFileInfo::exists(bundle));
    EXPECT_TRUE(m_exits.isEmpty());
    EXPECT_TRUE(
        QFPreferences::userPreferences()->boolForKey(QString::fromLatin1(LetsMove::kSuppressKey)));
}

TEST_F(LetsMoveTest, ARunningCopyAtTheDestinationIsStartedInstead) {
    const QString bundle = makeBundle(QStringLiteral("tmp/RavelockPathmoor.app"));
    const QString destination =
        makeBundle(QStringLiteral("home/Applications/RavelockPathmoor.app"));
    // The running list names the program inside the destination bundle, not the bundle folder.
    m_running = {LetsMove::programInBundle(destination)};
    QFApplicationBundle::setPath(bundle);
    QFAlerts::setNextAnswer({kAlertFirstButton, false});
    offerMoveToApplicationsFolder();
    ASSERT_EQ(QFAlerts::shown().size(), 1);
    EXPECT_EQ(QFAlerts::shown().first().title,
              QFLocalizedStrings::text(
                  QStringLiteral("Move to Applications folder in your Home folder?")));
    EXPECT_TRUE(QFileInfo::exists(bundle)) << "nothing copied, nothing removed";
    EXPECT_EQ(m_exits, QList<int>{0});
    ASSERT_EQ(m_started.size(), 1);
    // The program itself is started here, not a shell with a waiting command as after a real move.
    EXPECT_EQ(m_started.first().first(), LetsMove::programInBundle(destination));
}

TEST_F(LetsMoveTest, ADestinationThatCannotBeMadeEndsInTheFailureAlert) {
    const QString bundle = makeBundle(QStringLiteral("tmp/RavelockPathmoor.app"));
    QFApplicationBundle::setPath(bundle);
    // A file where the applications folder should be.
    QDir().mkpath(m_root.file(QStringLiteral("home")));
    // Opening a file does not create the folders above it, so home is made first; this bundle lies
    // under tmp and has not created it.
    QFile blocker(applications());
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QFAlerts::setNextAnswer({kAlertFirstButton, false});
    // The second answer is for the failure alert, which is shown after the offer itself was
    // accepted.
    QFAlerts::setNextAnswer({kAlertFirstButton, false});
    offerMoveToApplicationsFolder();
    ASSERT_EQ(QFAlerts::shown().size(), 2);
    EXPECT_EQ(QFAlerts::shown().last().title,
              QFLocalizedStrings::text(QStringLiteral("Could not move to Applications folder")));
    EXPECT_TRUE(QFileInfo::exists(bundle));
    EXPECT_TRUE(m_exits.isEmpty());
    EXPECT_FALSE(isMoveToApplicationsInProgress());
}

// Adds nothing to the fixture; it gives the watcher cases a suite name of their own.
class ApplicationMoveWatcherTest : public LetsMoveTest {};

TEST_F(ApplicationMoveWatcherTest, AMoveWhileRunningAlertsAndQuitRunsTheHandler) {
    const QString bundle = makeBundle(QStringLiteral("apps/RavelockPathmoor.app"));
    // Declared before the watcher because the handler holds a reference to it: locals are
    // destroyed in reverse order, so the counter outlives the watcher.
    int quits = 0;
    const auto watcher =
        ApplicationMoveWatcher::watchForApplicationMoving([&] { ++quits; }, bundle);
    ASSERT_NE(watcher, nullptr);

    // Moved away and answered Continue: the watch goes on.
    const QString renamed = m_root.file(QStringLiteral("apps/Renamed.app"));
    QFAlerts::setNextAnswer({kAlertSecondButton, false});
    ASSERT_TRUE(QDir().rename(bundle, renamed));
    // The rename alone shows nothing on this thread; the report is handled only while events are
    // served.
    ASSERT_TRUE(eventuallyServingEvents([&] { return QFAlerts::shown().size() == 1; }));
    EXPECT_EQ(watcher->currentBundlePath(), renamed);
    EXPECT_EQ(QFAlerts::shown().first().firstButton,
              QFLocalizedStrings::text(QStringLiteral("Quit")));
    EXPECT_EQ(QFAlerts::shown().first().secondButton,
              QFLocalizedStrings::text(QStringLiteral("Continue")));
    EXPECT_EQ(quits, 0);

    // Moved again and answered Quit.
    QFAlerts::setNextAnswer({kAlertFirstButton, false});
    // Starting from the renamed path shows that the watch followed the bundle. This time the
    // parent folder changes as well as the name.
    ASSERT_TRUE(QDir().rename(renamed, m_root.file(QStringLiteral("elsewhere.app"))));
    ASSERT_TRUE(eventuallyServingEvents([&] { return quits == 1; }));
    EXPECT_EQ(QFAlerts::shown().size(), 2);
}

// The bundle's own entry is not touched, only the folder holding it, yet its full path changes and
// has to be reported with the new parent.
TEST_F(ApplicationMoveWatcherTest, RenamingAFolderAboveTheBundleAlerts) {
    const QString bundle = makeBundle(QStringLiteral("apps/inner/RavelockPathmoor.app"));
    const auto watcher = ApplicationMoveWatcher::watchForApplicationMoving([] {}, bundle);
    ASSERT_NE(watcher, nullptr);
    QFAlerts::setNextAnswer({kAlertSecondButton, false});
    ASSERT_TRUE(QDir().rename(m_root.file(QStringLiteral("apps/inner")),
                              m_root.file(QStringLiteral("apps/renamed"))));
    ASSERT_TRUE(eventuallyServingEvents([&] { return QFAlerts::shown().size() == 1; }));
    EXPECT_EQ(watcher->currentBundlePath(),
              m_root.file(QStringLiteral("apps/renamed/RavelockPathmoor.app")));
}

TEST_F(ApplicationMoveWatcherTest, MovedBackBeforeTheReportIsHandledShowsNothing) {
    const QString bundle = makeBundle(QStringLiteral("apps/RavelockPathmoor.app"));
    const auto watcher = ApplicationMoveWatcher::watchForApplicationMoving([] {}, bundle);
    ASSERT_NE(watcher, nullptr);
    // Both moves happen before this thread serves the watcher's reports.
    const QString away = m_root.file(QStringLiteral("apps/Away.app"));
    ASSERT_TRUE(QDir().rename(bundle, away));
    ASSERT_TRUE(QDir().rename(away, bundle));
    // Waiting the full 300 ms is the expected course here: the reports get time to be served, and
    // the bundle is found at its old path again.
    EXPECT_FALSE(eventuallyServingEvents([&] { return !QFAlerts::shown().isEmpty(); }, 300ms));
    EXPECT_EQ(watcher->currentBundlePath(), bundle);
}

} // namespace
