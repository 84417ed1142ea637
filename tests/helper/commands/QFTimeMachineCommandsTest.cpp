/** @brief Tests of the Time Machine commands against a stand-in for systemctl. */
#include "helper/commands/QFTimeMachineCommands.h"

#include "framework/config/preferences/QFPreferences.h"
#include "framework/core/QFPaths.h"
#include "framework/core/propertylists/QFPropertyList.h"
#include "helper/system/backup/QFSystemdBackupControl.h"
#include "tests/support/TestText.h"
#include "tests/support/fakes/RecordingSystemctl.h"
#include "tests/support/system/files/TemporaryRoot.h"
#include "tests/support/system/files/UntrustedItem.h"
#include "tests/support/system/processes/RequireRoot.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <functional>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Replies are compared as whole maps, so a success that also carried an "output" entry would not
// equal this one.
const QVariantMap kOK{{s("status"), s("OK")}};
// Expected when there is no usable result from the tool: no acceptable unit is configured, the
// program cannot be started, or is-active prints something that does not give a state for each
// unit. A tool that ran and failed is reported through errorReply with its exit status instead.
const QVariantMap kCannotRun{{s("status"), s("ERROR")},
                             {s("output"), s("Error: The backup tool could not be run.")}};

// The text must be the full reply, with its "Error: " prefix, because nothing is added here.
QVariantMap errorReply(const QString& output) {
    return {{s("status"), s("ERROR")}, {s("output"), output}};
}

/// "VERB -- UNITS" as the stand-in records a call.
QString call(const char* verb, const QStringList& units) {
    // The "--" ends the options, so what follows can only be read as unit names. For example,
    // call("stop", {"a.timer", "b.service"}) gives "stop -- a.timer b.service". An empty list
    // would still give "stop -- ", so callers leave the call out when there are no units.
    return s(verb) + s(" -- ") + units.join(QLatin1Char(' '));
}

// Gives each test its own root folder and fake systemctl, plus two ways to build the commands:
// through the secure settings file, or straight from a list of units when the settings are not the
// subject.
class QFTimeMachineCommandsTest : public ::testing::Test {
protected:
    // The shared preferences outlive a fixture object. Without the reset, values read in one test
    // could show up in the next.
    void TearDown() override { QFPreferences::resetSharedPreferences(); }

    // Must run before commandsFromSettings, which reads the settings when it is called. The
    // assertions return from this helper only, so after a failure here the calling test still runs
    // on, already marked as failed.
    void writeSecureSettings(const QVariantMap& values) {
        const QString path = QFPaths::path(QFPaths::Key::SecureGlobalSettingsFile);
        // Opening a QFile for writing creates the file but not its folders.
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
        auto bytes = QFPropertyList::serialize(values, QFPropertyList::Format::XML);
        ASSERT_TRUE(bytes.ok());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The QFile destructor closes and flushes the file on return, so the contents are complete
        // before a test reads the settings back.
        file.write(bytes.value());
    }

    // Each call builds a new control from a new preferences object, which is how the restart test
    // imitates another run of the helper. Only the path of systemctl is replaced; the units come
    // from the BackupServiceUnits setting.
    QFTimeMachineCommands commandsFromSettings() {
        QFBackupControl::Options options;
        options.systemctlPath = m_systemctl.program();
        return QFTimeMachineCommands(QFBackupControl::fromSecureSettings(
            QFPreferences(QFPreferences::Mode::SecureGlobal), options));
    }

    // Skips the settings and their filtering, so a test can fix the units exactly and look only at
    // pausing and resuming.
    QFTimeMachineCommands commandsFor(const QStringList& units) {
        return QFTimeMachineCommands(
            std::make_shared<QFSystemdBackupControl>(units, m_systemctl.program()));
    }

    // Declared before m_systemctl, which is built from it. Members are destroyed in reverse order,
    // so the root also outlives the fake program.
    TemporaryRoot m_root;
    RecordingSystemctl m_systemctl{m_root};
};

} // namespace

TEST_F(QFTimeMachineCommandsTest, StopsAndStartsTheConfiguredUnits) {
    writeSecureSettings(
        {{s("BackupServiceUnits"), QVariantList{s("backup.timer"), s("borg@home.service")}}});
    // Both units must be running, since a pause stops only what is-active reports as running.
    m_systemctl.setState(s("backup.timer"), s("active"));
    m_systemctl.setState(s("borg@home.service"), s("active"));
    QFTimeMachineCommands commands = commandsFromSettings();
    EXPECT_EQ(commands.killTimeMachine(), kOK);
    EXPECT_EQ(m_systemctl.state(s("backup.timer")), s("inactive"));
    EXPECT_EQ(commands.startTimeMachine(), kOK);
    // The exact list shows that each step is a single call naming the units in configured order,
    // and that the resume goes straight to start without asking for states.
    EXPECT_EQ(m_systemctl.calls(), (QStringList{s("is-active -- backup.timer borg@home.service"),
                                                s("stop -- backup.timer borg@home.service"),
                                                s("start -- backup.timer borg@home.service")}));
    EXPECT_EQ(m_systemctl.state(s("backup.timer")), s("active"));
}

// A unit the administrator had stopped stays stopped: the pause stops only the units running at
// that moment, and the resume starts only those.
TEST_F(QFTimeMachineCommandsTest, OnlyRunningUnitsAreStoppedAndOnlyTheyAreStartedAgain) {
    struct Case {
        const char* name;
        QList<std::pair<QString, QString>> states; // in the configured order; "" never set
        // The units the pause must stop and the resume must start, in configured order; empty when
        // neither call may be made.
        QStringList stopped;
    };
    // The mix fixes which states count as running: active, activating and reloading do, while
    // inactive, failed, deactivating and a state never set do not. Of its seven units, the pause
    // therefore stops backup.timer, nightly.service and mirror.service.
    const Case cases[] = {
        {"a mix",
         {{s("backup.timer"), s("active")},
          {s("borg@home.service"), s("inactive")},
          {s("offsite.service"), s("failed")},
          {s("nightly.service"), s("activating")},
          {s("old.timer"), s("")},
          {s("mirror.service"), s("reloading")},
          {s("sync.service"), s("deactivating")}},
         {s("backup.timer"), s("nightly.service"), s("mirror.service")}},
        {"all off",
         {{s("backup.timer"), s("inactive")},
          {s("borg@home.service"), s("failed")},
          {s("old.timer"), s("")}},
         {}},
        {"all running",
         {{s("backup.timer"), s("active")}, {s("borg@home.service"), s("activating")}},
         {s("backup.timer"), s("borg@home.service")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own root and fake, so its states and recorded calls do not mix with
        // those of the case before.
        const TemporaryRoot root;
        RecordingSystemctl systemctl(root);
        QStringList units;
        for (const auto& [unit, state] : c.states) {
            units.append(unit);
            // A unit without a state is still configured, so it appears in the is-active call even
            // though the fake was told nothing about it.
            if (!state.isEmpty()) {
                systemctl.setState(unit, state);
            }
        }
        QFTimeMachineCommands commands(
            std::make_shared<QFSystemdBackupControl>(units, systemctl.program()));

        EXPECT_EQ(commands.killTimeMachine(), kOK);
        // One question covers all units, whatever their state. With "all off" it is the only call,
        // and the pause still answers OK because there was nothing to stop.
        QStringList expected{call("is-active", units)};
        if (!c.stopped.isEmpty()) {
            expected.append(call("stop", c.stopped));
        }
        EXPECT_EQ(systemctl.calls(), expected);
        for (const auto& [unit, state] : c.states) {
            // A unit never set reads back as inactive. The others must keep the very state they
            // had: offsite.service stays failed, while nightly.service goes from activating to
            // inactive.
            const QString before = state.isEmpty() ? s("inactive") : state;
            EXPECT_EQ(systemctl.state(unit), c.stopped.contains(unit) ? s("inactive") : before)
                << unit.toStdString();
        }

        EXPECT_EQ(commands.startTimeMachine(), kOK);
        // The list keeps growing because the recorded calls are not cleared in between. The
        // comparison therefore also shows that the resume added the start and nothing else.
        if (!c.stopped.isEmpty()) {
            expected.append(call("start", c.stopped));
        }
        EXPECT_EQ(systemctl.calls(), expected);
        for (const auto& [unit, state] : c.states) {
            const QString before = state.isEmpty() ? s("inactive") : state;
            // A stopped unit comes back as active, whichever running state it had before:
            // mirror.service goes from reloading to inactive to active.
            EXPECT_EQ(systemctl.state(unit), c.stopped.contains(unit) ? s("active") : before)
                << unit.toStdString();
        }

        // Started units are forgotten: a second resume has nothing to start.
        EXPECT_EQ(commands.startTimeMachine(), kOK);
        EXPECT_EQ(systemctl.calls(), expected);
    }
}

// The helper exits when idle and restarts after a crash: a pause outlives the run that made it,
// and the next run's resume starts what it stopped, once.
TEST_F(QFTimeMachineCommandsTest, APauseOutlivesAHelperRestart) {
    writeSecureSettings(
        {{s("BackupServiceUnits"), QVariantList{s("backup.timer"), s("borg@home.service")}}});
    m_systemctl.setState(s("backup.timer"), s("active"));
    m_systemctl.setState(s("borg@home.service"), s("inactive"));
    {
        // The inner scope destroys this object before the second run is built, so what it stopped
        // can reach that run only through something stored outside the object.
        QFTimeMachineCommands firstRun = commandsFromSettings();
        EXPECT_EQ(firstRun.killTimeMachine(), kOK);
    }
    EXPECT_EQ(m_systemctl.state(s("backup.timer")), s("inactive"));
    // Clears the question and the stop of the first run, leaving only the calls of the second run
    // to compare.
    m_systemctl.forgetCalls();
    {
        QFTimeMachineCommands secondRun = commandsFromSettings();
        EXPECT_EQ(secondRun.startTimeMachine(), kOK);
    }
    // The settings name both units, but only the timer was running at the pause, so only the timer
    // is started.
    EXPECT_EQ(m_systemctl.calls(), QStringList{call("start", {s("backup.timer")})});
    EXPECT_EQ(m_systemctl.state(s("backup.timer")), s("active"));
    EXPECT_EQ(m_systemctl.state(s("borg@home.service")), s("inactive"));

    m_systemctl.forgetCalls();
    // Built from scratch again: the second run must have dropped the units from the stored record,
    // not just from its own memory.
    QFTimeMachineCommands thirdRun = commandsFromSettings();
    EXPECT_EQ(thirdRun.startTimeMachine(), kOK);
    EXPECT_EQ(m_systemctl.calls(), QStringList()) << "started units are forgotten for good";
}

// The units the helper stops and starts as root come only from files of root's own: neither the
// settings that name them nor the record of a pause is taken from whatever a folder that others
// could write once left at their names.
TEST_F(QFTimeMachineCommandsTest, UnitsComeOnlyFromFilesOfRootsOwn) {
    REQUIRE_ROOT() << "needs root to make files of other users";
    using namespace std::chrono_literals;
    const QVariantList units{s("ssh.service"), s("cron.service")};
    // The same contents serve at both names: BackupServiceUnits is the key the settings use, and
    // StoppedUnits is meant for the record of a pause. They are written in the normal format, so a
    // refusal cannot be put down to contents that do not parse.
    const QByteArray naming =
        QFPropertyList::serialize(
            QVariantMap{{s("BackupServiceUnits"), units}, {s("StoppedUnits"), units}},
            QFPropertyList::Format::XML)
            .value();
    // The states are chosen so that using the item would show. With these units taken from the
    // settings, a pause would ask about them and stop ssh.service; taken from the record, a resume
    // would start them.
    m_systemctl.setState(s("ssh.service"), s("active"));
    m_systemctl.setState(s("cron.service"), s("inactive"));
    m_systemctl.setState(s("backup.timer"), s("inactive"));
    const QString settings = QFPaths::path(QFPaths::Key::SecureGlobalSettingsFile);
    const QString record = QFSystemdBackupControl::defaultRecordPath();
    // An item can be placed at these names only if the folders around them exist.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(settings).absolutePath()));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(record).absolutePath()));
    for (const UntrustedItem::Kind kind : UntrustedItem::kAll) {
        m_systemctl.forgetCalls();
        {
            const UntrustedItem item(kind, settings, m_root.file(s("elsewhere")), naming);
            SCOPED_TRACE(item.name().toStdString() + " at the settings' name");
            ASSERT_EQ(item.failure(), QString());
            // The optional lets the object be built inside the timed lambda and still be used
            // after it.
            std::optional<QFTimeMachineCommands> commands;
            // The item is read while the commands are built. The time limit makes a read that
            // blocks on an unusual kind of file count as a failure of this test.
            EXPECT_TRUE(endsWithin(
                10s, [&] { commands.emplace(commandsFromSettings()); }, item));
            // As without a backup service: the item's units were not taken.
            EXPECT_EQ(commands->killTimeMachine(), kCannotRun);
            // Without any accepted unit even the resume is an error. In the record part below the
            // units are given directly, so a resume with nothing to start answers OK.
            EXPECT_EQ(commands->startTimeMachine(), kCannotRun);
            EXPECT_TRUE(item.leftOutsideAlone());
        }
        {
            const UntrustedItem item(kind, record, m_root.file(s("elsewhere")), naming);
            SCOPED_TRACE(item.name().toStdString() + " at the record's name");
            ASSERT_EQ(item.failure(), QString());
            std::optional<QFTimeMachineCommands> commands;
            // commandsFor leaves the settings out of it, so ssh.service and cron.service could
            // come only from the record. An OK without any recorded call means that the record was
            // not used.
            EXPECT_TRUE(endsWithin(
                10s, [&] { commands.emplace(commandsFor({s("backup.timer")})); }, item));
            EXPECT_EQ(commands->startTimeMachine(), kOK);
            EXPECT_TRUE(item.leftOutsideAlone());
        }
        // Covers both parts, since the calls were last cleared at the top of the loop.
        EXPECT_EQ(m_systemctl.calls(), QStringList()) << "units named by the item were run";
        // Clears both names before the next kind of item is put there.
        QFile::remove(settings);
        QFile::remove(record);
    }
}

TEST_F(QFTimeMachineCommandsTest, AResumeWithoutAPauseRunsNothing) {
    m_systemctl.setState(s("backup.timer"), s("inactive"));
    // The unit is configured but off. Being configured is not enough for a resume to start it; a
    // pause must have stopped it first.
    QFTimeMachineCommands commands = commandsFor({s("backup.timer")});
    EXPECT_EQ(commands.startTimeMachine(), kOK);
    EXPECT_TRUE(m_systemctl.calls().isEmpty());
    EXPECT_EQ(m_systemctl.state(s("backup.timer")), s("inactive"));
}

TEST_F(QFTimeMachineCommandsTest, ALaterPauseKeepsWhatEarlierPausesStopped) {
    m_systemctl.setState(s("backup.timer"), s("active"));
    m_systemctl.setState(s("borg@home.service"), s("inactive"));
    QFTimeMachineCommands commands = commandsFor({s("backup.timer"), s("borg@home.service")});
    EXPECT_EQ(commands.killTimeMachine(), kOK);
    // Nothing runs now; the pause changes nothing and forgets nothing.
    EXPECT_EQ(commands.killTimeMachine(), kOK);
    // The service was started by hand meanwhile: the next pause stops it as well.
    m_systemctl.setState(s("borg@home.service"), s("activating"));
    EXPECT_EQ(commands.killTimeMachine(), kOK);
    // One resume starts the units of all pauses together, in a single call.
    EXPECT_EQ(commands.startTimeMachine(), kOK);
    // The second pause shows up only as an is-active with no stop after it. Each stop names just
    // the units running at that moment, while the start names both.
    EXPECT_EQ(m_systemctl.calls(), (QStringList{s("is-active -- backup.timer borg@home.service"),
                                                s("stop -- backup.timer"),
                                                s("is-active -- backup.timer borg@home.service"),
                                                s("is-active -- backup.timer borg@home.service"),
                                                s("stop -- borg@home.service"),
                                                s("start -- backup.timer borg@home.service")}));
}

TEST_F(QFTimeMachineCommandsTest, RepliesFollowTheToolsRun) {
    writeSecureSettings({{s("BackupServiceUnits"), QVariantList{s("backup.service")}}});
    QFTimeMachineCommands commands = commandsFromSettings();
    struct Case {
        const char* name;
        int status;
        const char* output;
        QVariantMap reply;
    };
    // The error text gives the exit status and then the tool's output without its surrounding line
    // breaks; when the output is silent, the text ends after the status. Exit status 0 is not
    // enough for OK: the privileges message on the first line turns the reply into an error, while
    // the same message on the second line does not.
    const Case cases[] = {
        {"success", 0, "", kOK},
        {"non-zero exit", 5, "\nFailed to stop backup.service: Unit backup.service not loaded.\n",
         errorReply(s("Error: The backup tool failed (exit status 5). Failed to stop "
                      "backup.service: Unit backup.service not loaded."))},
        {"non-zero exit, silent", 1, "",
         errorReply(s("Error: The backup tool failed (exit status 1)."))},
        {"privileges text first", 0, "tmutil: requires Full Disk Access privileges\n",
         errorReply(s("Error: Full Disk Access privileges required."))},
        {"privileges text later", 0, "ok\nrequires Full Disk Access privileges\n", kOK},
    };
    // Each run is given to the stop of a running unit, then to the start of a stopped one.
    for (const Case& c : cases) {
        // Set again in every round, because without a running unit the pause would never get as
        // far as the stop.
        m_systemctl.setState(s("backup.service"), s("active"));
        m_systemctl.answer(s("stop"), c.status, s(c.output));
        EXPECT_EQ(commands.killTimeMachine(), c.reply) << c.name;
        m_systemctl.clearAnswer(s("stop"));

        // With the prepared answer gone, this pause leaves a stopped unit to be started. Without
        // one the resume would make no call and answer OK, whatever was prepared for start.
        EXPECT_EQ(commands.killTimeMachine(), kOK) << c.name;
        m_systemctl.answer(s("start"), c.status, s(c.output));
        // The same reply is expected as for the stop, even with "Failed to stop" in the output:
        // the reply depends on the run's result and not on the verb.
        EXPECT_EQ(commands.startTimeMachine(), c.reply) << c.name;
        m_systemctl.clearAnswer(s("start"));
    }
}

// Whatever fails, a unit that was off is never started, and every unit that was running is
// running again once systemctl works again and the resume has run.
TEST_F(QFTimeMachineCommandsTest, AFailingSystemctlNeverLeavesAUnitToBeStartedWrongly) {
    // A fault set up by arrange, the reply and calls of the pause that meets it, and the units the
    // resume must start once the fault is gone.
    struct Case {
        const char* name;
        std::function<void(RecordingSystemctl&)> arrange;
        QVariantMap pauseReply;
        QStringList pauseCalls;
        QStringList startedOnResume;
    };
    // old.timer is off in every case, so it may appear in the first question but never in a stop
    // or a start.
    const QStringList units{s("backup.timer"), s("borg@home.service"), s("old.timer")};
    const QString askAll = call("is-active", units);
    const QStringList running{s("backup.timer"), s("borg@home.service")};
    const Case cases[] = {
        {"no manager answers",
         [](RecordingSystemctl& fake) { fake.setManagerReachable(false); },
         errorReply(s("Error: The backup tool failed (exit status 1). Failed to connect to bus: "
                      "Host is down")),
         {askAll},
         {}},
        {"is-active does no work",
         [](RecordingSystemctl& fake) {
             // Exit status 0 does not make this an answer, because the line is not a unit state.
             // Taking it as "nothing is running" would report a pause that never happened.
             fake.answer(s("is-active"), 0, s("Running in chroot, ignoring command 'is-active'\n"));
         },
         kCannotRun,
         {askAll},
         {}},
        {"is-active leaves a unit out",
         [](RecordingSystemctl& fake) { fake.answer(s("is-active"), 0, s("active\ninactive\n")); },
         kCannotRun,
         {askAll},
         {}},
        {"one unit refuses to stop",
         [](RecordingSystemctl& fake) { fake.refuse(s("borg@home.service")); },
         errorReply(s("Error: The backup tool failed (exit status 4). Failed to stop "
                      "borg@home.service: Access denied")),
         {askAll, call("stop", running), call("is-active", running)},
         {s("backup.timer")}},
        {"the stop fails and stops nothing",
         [](RecordingSystemctl& fake) {
             // The prepared answer takes the place of the stop, so both units stay active. The
             // second question finds them running, which leaves nothing for the resume.
             fake.answer(s("stop"), 1, s("Failed to stop backup.timer: Connection timed out\n"));
         },
         errorReply(s("Error: The backup tool failed (exit status 1). Failed to stop "
                      "backup.timer: Connection timed out")),
         {askAll, call("stop", running), call("is-active", running)},
         {}},
        // The second unit was never stopped, but nobody can tell: both were running before, so
        // starting both gives the host back what it had.
        {"the manager goes while stopping",
         [](RecordingSystemctl& fake) { fake.loseManagerWhileStopping(s("backup.timer")); },
         errorReply(s("Error: The backup tool failed (exit status 1). Failed to wait for "
                      "response: Connection reset by peer")),
         {askAll, call("stop", running), call("is-active", running)},
         running},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TemporaryRoot root;
        RecordingSystemctl systemctl(root);
        systemctl.setState(s("backup.timer"), s("active"));
        systemctl.setState(s("borg@home.service"), s("active"));
        systemctl.setState(s("old.timer"), s("inactive"));
        QFTimeMachineCommands commands(
            std::make_shared<QFSystemdBackupControl>(units, systemctl.program()));
        // Applied last, so the pause is the first command to meet the fault.
        c.arrange(systemctl);

        EXPECT_EQ(commands.killTimeMachine(), c.pauseReply);
        EXPECT_EQ(systemctl.calls(), c.pauseCalls);

        systemctl.setManagerReachable(true);
        systemctl.clearAnswer(s("is-active"));
        systemctl.clearAnswer(s("stop"));
        systemctl.forgetCalls();
        EXPECT_EQ(commands.startTimeMachine(), kOK);
        // With no units to start, no call at all is expected, rather than a start with an empty
        // list.
        EXPECT_EQ(systemctl.calls(), c.startedOnResume.isEmpty()
                                         ? QStringList()
                                         : QStringList{call("start", c.startedOnResume)});
        // Every case must end in the states it began with.
        EXPECT_EQ(systemctl.state(s("backup.timer")), s("active"));
        EXPECT_EQ(systemctl.state(s("borg@home.service")), s("active"));
        EXPECT_EQ(systemctl.state(s("old.timer")), s("inactive"));
    }
}

// A start that ran forgets its units even when it failed; one that could not run keeps them for
// the next resume.
TEST_F(QFTimeMachineCommandsTest, AResumeKeepsItsUnitsOnlyWhenSystemctlCouldNotRun) {
    m_systemctl.setState(s("backup.timer"), s("active"));
    QFTimeMachineCommands commands = commandsFor({s("backup.timer")});

    // Asserted rather than expected, because without a recorded pause the resumes below would have
    // nothing to start.
    ASSERT_EQ(commands.killTimeMachine(), kOK);
    // Here systemctl runs and reports a failure, which is the case that uses up the remembered
    // units.
    m_systemctl.answer(s("start"), 1, s("Failed to start backup.timer: Connection timed out\n"));
    EXPECT_EQ(commands.startTimeMachine(),
              errorReply(s("Error: The backup tool failed (exit status 1). Failed to start "
                           "backup.timer: Connection timed out")));
    m_systemctl.clearAnswer(s("start"));
    m_systemctl.forgetCalls();
    // OK without a call shows that the failed start is not tried again.
    EXPECT_EQ(commands.startTimeMachine(), kOK);
    EXPECT_TRUE(m_systemctl.calls().isEmpty());

    // The next pause remembers the unit only if it finds it running.
    m_systemctl.setState(s("backup.timer"), s("active"));
    ASSERT_EQ(commands.killTimeMachine(), kOK);
    const QString hidden = m_root.file(s("systemctl.hidden"));
    // Moving the program away makes it impossible to run at all, unlike the non-zero exit above.
    ASSERT_TRUE(QFile::rename(m_systemctl.program(), hidden));
    EXPECT_EQ(commands.startTimeMachine(), kCannotRun);
    ASSERT_TRUE(QFile::rename(hidden, m_systemctl.program()));
    // Drops the calls recorded so far, so that only the start made after the program is back is
    // compared.
    m_systemctl.forgetCalls();
    EXPECT_EQ(commands.startTimeMachine(), kOK);
    EXPECT_EQ(m_systemctl.calls(), QStringList{s("start -- backup.timer")});
    EXPECT_EQ(m_systemctl.state(s("backup.timer")), s("active"));
}

// Commands from several threads at once: each pause's question and its stop stay together, and
// a unit that was off is never started.
TEST_F(QFTimeMachineCommandsTest, CommandsFromSeveralThreadsRunOneAtATime) {
    m_systemctl.setState(s("backup.timer"), s("active"));
    m_systemctl.setState(s("borg@home.service"), s("inactive"));
    // All threads share this one object. They hold it by reference, so they must be joined before
    // it goes out of scope.
    QFTimeMachineCommands commands = commandsFor({s("backup.timer"), s("borg@home.service")});
    std::vector<std::thread> threads;
    // Four threads with five rounds each make 20 pauses and 20 resumes, which may meet in any
    // order. A pause that finds the units already stopped, or a resume with nothing to start, must
    // still answer OK.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&commands] {
            for (int i = 0; i < 5; ++i) {
                EXPECT_EQ(commands.killTimeMachine(), kOK);
                EXPECT_EQ(commands.startTimeMachine(), kOK);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Brings back whatever might still be paused before the final states are checked.
    EXPECT_EQ(commands.startTimeMachine(), kOK);

    const QStringList calls = m_systemctl.calls();
    for (qsizetype i = 0; i < calls.size(); ++i) {
        if (calls[i].startsWith(s("stop"))) {
            // Stops the test before calls[i - 1] would read in front of the list.
            ASSERT_GT(i, 0);
            // Another thread's call between a question and its stop would mean acting on an
            // outdated answer. It would show here as a stop that does not directly follow an
            // is-active.
            EXPECT_TRUE(calls[i - 1].startsWith(s("is-active"))) << i;
        }
        EXPECT_FALSE(calls[i].startsWith(s("start")) && calls[i].contains(s("borg@home")))
            << calls[i].toStdString();
    }
    EXPECT_EQ(m_systemctl.state(s("backup.timer")), s("active"));
    EXPECT_EQ(m_systemctl.state(s("borg@home.service")), s("inactive"));
}

TEST_F(QFTimeMachineCommandsTest, AToolThatCannotRunIsAnErrorNeverOK) {
    // Nothing configured: no settings file at all, then only entries that are no unit names.
    EXPECT_EQ(commandsFromSettings().killTimeMachine(), kCannotRun);
    // An option, a path and a number are among these entries. None is accepted as a unit, so the
    // result is the same as with no settings.
    writeSecureSettings({{s("BackupServiceUnits"),
                          QVariantList{s("--force"), s("../x.service"), qint64(5), s("")}}});
    QFTimeMachineCommands invalidOnly = commandsFromSettings();
    EXPECT_EQ(invalidOnly.killTimeMachine(), kCannotRun);
    EXPECT_EQ(invalidOnly.startTimeMachine(), kCannotRun);
    // Without a usable unit the tool is not even asked, because a call without names would have
    // nothing to act on.
    EXPECT_TRUE(m_systemctl.calls().isEmpty());

    // A configured tool that is missing: the pause cannot ask, so it stops nothing, and the
    // resume then has nothing to start.
    QFTimeMachineCommands missing(std::make_shared<QFSystemdBackupControl>(
        QStringList{s("backup.service")}, m_root.file(s("bin/absent"))));
    EXPECT_EQ(missing.killTimeMachine(), kCannotRun);
    // With nothing remembered the resume never needs the program, so its absence does not matter
    // here.
    EXPECT_EQ(missing.startTimeMachine(), kOK);
}

TEST(QFSystemdBackupControlTest, OnlyPlainUnitNamesAreAccepted) {
    // A suffix such as ".service" is not required, as "a" shows. In the last name the C++ escape
    // stands for one backslash, which systemd uses in escaped names.
    for (const char* name :
         {"backup.timer", "borg@home.service", "a", "x-y_z:1.mount", "escaped\\x2dname.service"}) {
        EXPECT_TRUE(QFSystemdBackupControl::isUnitName(s(name))) << name;
    }
    // A leading dash could be read as an option, and a slash makes a path. Blanks, line breaks and
    // semicolons are refused as well, even when the rest of the name is fine.
    for (const char* name :
         {"", "-f", "--now", "a b", "../x.service", "/etc/x", "x\n.service", "x;y"}) {
        EXPECT_FALSE(QFSystemdBackupControl::isUnitName(s(name))) << name;
    }
    // Every character here is allowed, so only the length of 300 can be the reason for the
    // refusal.
    EXPECT_FALSE(QFSystemdBackupControl::isUnitName(QString(300, QLatin1Char('a'))));
}
