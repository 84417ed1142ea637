/** @brief The decision about the installed helper, the blessing and the upgrade with its watchdog.
 */
#include "app/core/install/QFBlessTolvaneHelper.h"
#include "app/core/install/QFHelperInstallDialogue.h"
#include "app/core/support/QFAlerts.h"
#include "tests/app/core/install/BlessingFixture.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace {

using namespace std::chrono_literals;

/// The earlier generation's channel: records what it is sent (over every channel it is made
/// for) and answers "automaticUpdateSupport" with support; "updateHelper" runs `onUpdate` and is
/// answered, or, when `answersUpdate` is false, waits until the channel is shut down.
class FakeLegacyChannels {
public:
    // One object per connection, all reporting to the same owner, which must outlive them because
    // they hold a reference to it.
    class Channel : public QFBlessTolvaneHelper::LegacyChannel {
    public:
        explicit Channel(FakeLegacyChannels& owner) : m_owner(owner) {}
        bool connect() override { return m_owner.m_connects; }
        std::optional<QVariantMap> sendMessage(const QString& command,
                                               const QVariantMap&) override {
            // Held for the whole call, including m_onUpdate; the wait below is where it is given
            // up. record() takes the owner's lock inside this one, so the order is channel first,
            // then owner.
            std::unique_lock lock(m_lock);
            // A shut channel neither answers nor records, so a command sent after a timeout shows
            // up in the owner's list only if it went over a new channel.
            if (m_shut) {
                return std::nullopt;
            }
            m_owner.record(command);
            if (command == QStringLiteral("automaticUpdateSupport")) {
                return QVariantMap{{QStringLiteral("status"), QStringLiteral("OK")},
                                   {QStringLiteral("updateSupport"), true}};
            }
            if (command == QStringLiteral("updateHelper") && !m_owner.m_answersUpdate) {
                // Blocks the sender until shutdown() is called from another thread, and then
                // returns without an answer.
                m_shutDown.wait(lock, [this] { return m_shut; });
                return std::nullopt;
            }
            // Runs on the sender's thread before the reply, so whatever the callback installs is
            // in place when the OK is seen.
            if (command == QStringLiteral("updateHelper") && m_owner.m_onUpdate) {
                m_owner.m_onUpdate();
            }
            return QVariantMap{{QStringLiteral("status"), QStringLiteral("OK")}};
        }
        void shutdown() override {
            {
                // The flag changes under the lock, so a sender about to wait cannot miss the
                // notification that follows.
                const std::scoped_lock lock(m_lock);
                m_shut = true;
            }
            m_shutDown.notify_all();
        }

    private:
        FakeLegacyChannels& m_owner;
        std::mutex m_lock; // guards m_shut
        std::condition_variable m_shutDown;
        bool m_shut = false;
    };

    // Makes a fresh channel for each call, while the commands of all of them collect in this
    // object, in order.
    QFBlessTolvaneHelper::LegacyChannelFactory factory() {
        return [this] { return std::make_shared<Channel>(*this); };
    }
    QStringList commands() const {
        const std::scoped_lock lock(m_lock);
        return m_commands;
    }
    void record(const QString& command) {
        const std::scoped_lock lock(m_lock);
        m_commands.append(command);
    }

    // These three are read without a lock and are to be set before a channel is used.
    bool m_connects = true;
    bool m_answersUpdate = true;
    std::function<void()> m_onUpdate;

private:
    mutable std::mutex m_lock; // guards m_commands
    QStringList m_commands;
};

// Runs a table of layouts against the own copy at version 59: 58 is older and asks for an upgrade,
// 60 is newer and asks for an install. A mask outweighs the older version, and a signature or unit
// that does not hold up leads to an install even though the version is 59.
TEST_F(QFBlessTolvaneHelperTest, DecidesFromTheInstalledUnitsAndTheSignedVersions) {
    struct Case {
        const char* name;
        // Empty means that nothing is put on disk for the case.
        std::optional<Installed> installed;
        int state;
    } const cases[] = {
        {"nothing installed", std::nullopt, QFBlessTolvaneHelper::kHelperNeedsInstall},
        {"same version", Installed{}, QFBlessTolvaneHelper::kHelperCurrent},
        {"older", Installed{.version = 58}, QFBlessTolvaneHelper::kHelperNeedsUpgrade},
        {"older, earlier generation", Installed{.version = 58, .legacySocket = true},
         QFBlessTolvaneHelper::kHelperNeedsLegacyUpgrade},
        {"newer than the own copy", Installed{.version = 60},
         QFBlessTolvaneHelper::kHelperNeedsInstall},
        {"held back by a mask", Installed{.version = 58, .masked = true},
         QFBlessTolvaneHelper::kHelperAwaitingApproval},
        {"signed by another team", Installed{.otherTeam = true},
         QFBlessTolvaneHelper::kHelperNeedsInstall},
        {"signed outside our anchor", Installed{.foreignAnchor = true},
         QFBlessTolvaneHelper::kHelperNeedsInstall},
        {"changed after signing", Installed{.tampered = true},
         QFBlessTolvaneHelper::kHelperNeedsInstall},
        {"unit without a program", Installed{.withoutProgram = true},
         QFBlessTolvaneHelper::kHelperNeedsInstall},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uninstall();
        // uninstall() leaves the mask, so without this the cases after the masked one would still
        // be held back.
        QFile::remove(maskPath());
        if (c.installed) {
            install(*c.installed);
        }
        QFBlessTolvaneHelper decision = helper();
        EXPECT_EQ(decision.helperNeedsInstallOrUpgrade(), c.state);
        // Tells whether a helper lies there at all, whatever its state: the tampered and the
        // wrongly signed ones count as installed too.
        EXPECT_EQ(decision.currentlyInstalled(), c.installed.has_value());
    }
}

// Label, path and requirement are expected from the shipped information, which helper() reads
// anew, and not from anything installed.
TEST_F(QFBlessTolvaneHelperTest, ReadsLabelPathAndRequirementFromTheApplicationsInformation) {
    const QFBlessTolvaneHelper blessing = helper();
    EXPECT_EQ(blessing.helperLabel(), kLabel);
    EXPECT_EQ(blessing.helperPath(), QStringLiteral("Contents/Library/LaunchServices/") + kLabel);
    EXPECT_TRUE(blessing.helperSecRequirement().contains(QStringLiteral("R4KT9WQ2HB")));
    // Nothing is installed here, so 59 can come only from the own copy that SetUp signed.
    EXPECT_EQ(blessing.helperVersion(), 59);
}

// Nothing is installed and no server runs, so the blessing has to succeed without reaching a
// helper.
TEST_F(QFBlessTolvaneHelperTest, BlessingAsksForTheRightFirstAndLeavesAnAbsentHelperAlone) {
    QFBlessTolvaneHelper blessing = helper();
    ASSERT_EQ(blessing.helperNeedsInstallOrUpgrade(), QFBlessTolvaneHelper::kHelperNeedsInstall);
    EXPECT_TRUE(blessing.installHelper());
    EXPECT_EQ(m_blesser->blessed(), QStringList{kLabel + QLatin1Char(' ') + m_bundle.path()});
    const QList<RecordingAuthority::Question> questions = m_authority->questions();
    // Asserted before first() is used, which needs a list that is not empty.
    ASSERT_EQ(questions.size(), 1);
    EXPECT_EQ(questions.first().right, QString::fromLatin1(QFBlessTolvaneHelper::kBlessRight));
    EXPECT_TRUE(questions.first().allowInteraction) << "the administrator is asked";
    // The right is asked for on behalf of the calling process, here the test itself.
    EXPECT_EQ(questions.first().subject.pid, ::getpid());
}

// Version 60 gives a state that calls for an install while a helper is present. The server runs so
// that any attempt to reach that helper would be recorded.
TEST_F(QFBlessTolvaneHelperTest, ARefusedRightInstallsNothingAndTouchesNoHelper) {
    install(Installed{.version = 60});
    serve([](const QString&) { return std::nullopt; });
    m_authority->setGrants(false);
    QFBlessTolvaneHelper blessing = helper();
    ASSERT_EQ(blessing.helperNeedsInstallOrUpgrade(), QFBlessTolvaneHelper::kHelperNeedsInstall);
    QFError error;
    // The last argument says that a helper is installed, which would have it told to uninstall
    // once the right is granted.
    EXPECT_FALSE(blessing.blessHelperWithLabel(kLabel, &error, blessing.currentlyInstalled()));
    EXPECT_FALSE(error.message.isEmpty());
    EXPECT_TRUE(m_blesser->blessed().isEmpty());
    // Not even a ping is allowed, which shows that the right is settled before the channel is
    // used.
    EXPECT_TRUE(m_server->commands().isEmpty()) << "the old helper was not told to go";
}

// Checks the order of ping, uninstall and blessing. The server removes the files while it handles
// the command, and the blesser's callback checks at the moment of blessing that the service unit
// is gone.
TEST_F(QFBlessTolvaneHelperTest, BlessingOverAnInstalledHelperTellsItToUninstallFirst) {
    install(Installed{.version = 60});
    serve([this](const QString& command) -> std::optional<QVariantMap> {
        if (command == QStringLiteral("uninstallHelper")) {
            uninstall();
        }
        // No answer of its own means that the server replies with status OK.
        return std::nullopt;
    });
    // The blessing must find the old units gone.
    m_blesser->setOnBless(
        [this] { EXPECT_FALSE(QFile::exists(QFPaths::path(QFPaths::Key::HelperServiceUnit))); });
    QFBlessTolvaneHelper blessing = helper();
    ASSERT_EQ(blessing.helperNeedsInstallOrUpgrade(), QFBlessTolvaneHelper::kHelperNeedsInstall);
    EXPECT_TRUE(blessing.installHelper());
    // Compared as a whole list, so a repeated uninstall or any further command would fail the
    // test.
    EXPECT_EQ(m_server->commands(),
              (QStringList{QStringLiteral("ping"), QStringLiteral("uninstallHelper")}));
    EXPECT_EQ(m_blesser->blessed().size(), 1);
}

// The helper acknowledges the uninstall but its files stay, so waiting for them to vanish would
// never end by itself. The blessing must go ahead after a limited wait.
TEST_F(QFBlessTolvaneHelperTest, AnOldHelperThatStaysDelaysTheBlessingOnlyBoundedly) {
    install(Installed{.version = 60});
    serve([](const QString&) { return std::nullopt; }); // answers, but never goes
    QFBlessTolvaneHelper blessing = helper();
    ASSERT_EQ(blessing.helperNeedsInstallOrUpgrade(), QFBlessTolvaneHelper::kHelperNeedsInstall);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(blessing.installHelper());
    // Five seconds is wide against an interval of 20 ms, so a slow machine does not fail the test
    // but an endless wait does.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(m_blesser->blessed().size(), 1);
}

// One server plays both helpers: it goes on answering on the same socket after version 59 has been
// written over 58, so the upgrade finds the new version installed and a helper that replies.
TEST_F(QFBlessTolvaneHelperTest, UpgradeThroughTheHelperNeedsNoBlessing) {
    install(Installed{.version = 58});
    // The helper starts the application's copy, which installs the new helper; the old one goes.
    serve([this](const QString& command) -> std::optional<QVariantMap> {
        if (command == QStringLiteral("automaticUpdateSupport")) {
            return QVariantMap{{QStringLiteral("status"), QStringLiteral("OK")},
                               {QStringLiteral("updateSupport"), true}};
        }
        if (command == QStringLiteral("updateHelper")) {
            // Done before the reply is sent, so the new program and units are on disk when the
            // update is acknowledged.
            install(Installed{.version = 59});
        }
        return std::nullopt;
    });
    QFBlessTolvaneHelper blessing = helper();
    ASSERT_EQ(blessing.helperNeedsInstallOrUpgrade(), QFBlessTolvaneHelper::kHelperNeedsUpgrade);
    EXPECT_TRUE(blessing.upgradeHelper());
    EXPECT_TRUE(m_blesser->blessed().isEmpty());
    EXPECT_TRUE(m_authority->questions().isEmpty()) << "no administrator prompt";
    EXPECT_TRUE(log().contains(QStringLiteral("Helper was automatically updated successfully.")));
    // Compares just the first three commands, because how often the new helper is polled
    // afterwards depends on timing.
    EXPECT_EQ(m_server->commands().mid(0, 3),
              (QStringList{QStringLiteral("ping"), QStringLiteral("automaticUpdateSupport"),
                           QStringLiteral("updateHelper")}));
}

// The update command is received but never answered. The watchdog has to end the wait, after which
// the ordinary way of ping, uninstall and blessing is taken.
TEST_F(QFBlessTolvaneHelperTest, AnUnansweredUpdateIsCutByTheWatchdogAndBlessedInstead) {
    install(Installed{.version = 58});
    serve([this](const QString& command) -> std::optional<QVariantMap> {
        if (command == QStringLiteral("automaticUpdateSupport")) {
            return QVariantMap{{QStringLiteral("status"), QStringLiteral("OK")},
                               {QStringLiteral("updateSupport"), true}};
        }
        if (command == QStringLiteral("uninstallHelper")) {
            uninstall();
        }
        return std::nullopt;
    });
    // Needs the server that serve() has just made, and must come before the upgrade sends the
    // command.
    m_server->holdForever(QStringLiteral("updateHelper"));
    QFBlessTolvaneHelper blessing = helper();
    ASSERT_EQ(blessing.helperNeedsInstallOrUpgrade(), QFBlessTolvaneHelper::kHelperNeedsUpgrade);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(blessing.upgradeHelper());
    // Ten ticks of 20 ms are 200 ms, so the limit leaves ample room for the uninstall and the
    // blessing.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "ten watchdog ticks of 20 ms";
    EXPECT_TRUE(blessing.upgradeTimeout());
    EXPECT_TRUE(
        log().contains(QStringLiteral("Attempting manual upgrade of helper due to timeout...")));
    // The held updateHelper is listed since it was recorded on arrival. The second ping and the
    // uninstall belong to the manual way that follows the timeout.
    EXPECT_EQ(m_server->commands(),
              (QStringList{QStringLiteral("ping"), QStringLiteral("automaticUpdateSupport"),
                           QStringLiteral("updateHelper"), QStringLiteral("ping"),
                           QStringLiteral("uninstallHelper")}));
    EXPECT_EQ(m_blesser->blessed().size(), 1);
    // The automatic attempt asks nothing, so the single question comes from the blessing.
    EXPECT_EQ(m_authority->questions().size(), 1);
}

// Two ways in which the automatic update cannot start: the helper answers without offering it, or
// nobody listens. Both must end in a blessing that is not reported as a timeout.
TEST_F(QFBlessTolvaneHelperTest, AHelperWithoutUpdateSupportOrAnswerIsBlessedOver) {
    struct Case {
        const char* name;
        bool serves;
    } const cases[] = {{"no update support", true}, {"no helper answers", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        install(Installed{.version = 58});
        if (c.serves) {
            // The reply is a bare status OK without updateSupport, which has to count as no
            // support.
            serve([](const QString&) { return std::nullopt; });
        }
        QFBlessTolvaneHelper blessing = helper();
        ASSERT_EQ(blessing.helperNeedsInstallOrUpgrade(),
                  QFBlessTolvaneHelper::kHelperNeedsUpgrade);
        // Both cases share one blesser, so the count is taken relative to this: from 0 to 1 in the
        // first case, from 1 to 2 in the second.
        const qsizetype before = m_blesser->blessed().size();
        EXPECT_TRUE(blessing.upgradeHelper());
        EXPECT_EQ(m_blesser->blessed().size(), before + 1);
        EXPECT_FALSE(blessing.upgradeTimeout());
        EXPECT_TRUE(log().contains(QStringLiteral("Attempting manual upgrade of helper...")));
        // The second case needs a socket nobody listens on, so the first case's server must be
        // gone before the loop goes round.
        if (m_server) {
            m_server->stop();
            m_server.reset();
        }
    }
}

// The right is granted and the blesser itself refuses, which sets this apart from a refused right.
TEST_F(QFBlessTolvaneHelperTest, AFailedBlessingIsReported) {
    m_blesser->setFails(true);
    QFBlessTolvaneHelper blessing = helper();
    ASSERT_EQ(blessing.helperNeedsInstallOrUpgrade(), QFBlessTolvaneHelper::kHelperNeedsInstall);
    QFError error;
    EXPECT_FALSE(blessing.blessHelperWithLabel(kLabel, &error, false));
    // The blesser's own message must come through unchanged to the caller.
    EXPECT_EQ(error.message, QStringLiteral("refused"));
}

// The fake legacy channel stands for the old helper and FakeHelperServer for the new one. The
// upgrade sends its commands over the first and then looks for an answer on the second.
TEST_F(QFBlessTolvaneHelperTest, AnEarlierHelperUpdatesThroughItsLegacyChannel) {
    install(Installed{.version = 58, .legacySocket = true});
    // Declared before the blessing, so it outlives the channels that refer to it.
    FakeLegacyChannels legacy;
    // It starts the application's copy, which installs a helper of the current generation.
    legacy.m_onUpdate = [this] {
        // Clears the old units first; Installed{} then brings version 59 with the current socket
        // path, and the server starts last, once there is something for it to stand for.
        uninstall();
        install(Installed{});
        serve([](const QString&) { return std::nullopt; });
    };
    QFBlessTolvaneHelper blessing = helper();
    // Has to be set before the upgrade, or the fake would not be the channel that is used.
    blessing.setLegacyChannelFactory(legacy.factory());
    ASSERT_EQ(blessing.helperNeedsInstallOrUpgrade(),
              QFBlessTolvaneHelper::kHelperNeedsLegacyUpgrade);
    EXPECT_TRUE(blessing.upgradeLegacyHelper());
    EXPECT_EQ(legacy.commands(), (QStringList{QStringLiteral("automaticUpdateSupport"),
                                              QStringLiteral("updateHelper")}));
    // The server did not exist before the update ran, so this one ping was sent after it, and its
    // answer was enough to end the polling.
    EXPECT_EQ(m_server->commands(), QStringList{QStringLiteral("ping")}) << "polled as current";
    EXPECT_TRUE(m_blesser->blessed().isEmpty());
    EXPECT_TRUE(log().contains(QStringLiteral("Upgrading legacy helper...")));
}

// Three ways for the legacy update to fail, each ending in one blessing. The first two reach the
// old helper and tell it to uninstall; the third cannot connect, so no command is recorded.
TEST_F(QFBlessTolvaneHelperTest, AnEarlierHelperThatDoesNotUpdateIsUninstalledAndBlessedOver) {
    struct Case {
        const char* name;
        bool connects;
        bool answersUpdate;
        // The uninstall after an unanswered update must go over a second channel, since the one
        // that was shut down records nothing more.
        QStringList legacyCommands;
        const char* logLine;
    } const cases[] = {
        {"the update is never answered",
         true,
         false,
         {QStringLiteral("automaticUpdateSupport"), QStringLiteral("updateHelper"),
          QStringLiteral("uninstallHelper")},
         "Attempting manual upgrade of helper due to timeout..."},
        // Answered, but no new helper ever answers on the command channel.
        {"no new helper comes",
         true,
         true,
         {QStringLiteral("automaticUpdateSupport"), QStringLiteral("updateHelper"),
          QStringLiteral("uninstallHelper")},
         "Automatic update of helper failed"},
        {"the legacy socket is closed", false, true, {}, "Attempting manual upgrade of helper..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        install(Installed{.version = 58, .legacySocket = true});
        FakeLegacyChannels legacy;
        legacy.m_connects = c.connects;
        legacy.m_answersUpdate = c.answersUpdate;
        // A new blesser for each case lets the count below be exactly 1. It must be replaced
        // before helper() hands it on.
        m_blesser = std::make_shared<RecordingBlesser>();
        QFBlessTolvaneHelper blessing = helper();
        blessing.setLegacyChannelFactory(legacy.factory());
        ASSERT_EQ(blessing.helperNeedsInstallOrUpgrade(),
                  QFBlessTolvaneHelper::kHelperNeedsLegacyUpgrade);
        EXPECT_TRUE(blessing.upgradeLegacyHelper());
        EXPECT_EQ(legacy.commands(), c.legacyCommands);
        EXPECT_EQ(m_blesser->blessed().size(), 1);
        EXPECT_TRUE(log().contains(QString::fromLatin1(c.logLine)));
        // Only an update that is never answered counts as a timeout. The closed socket case
        // therefore has answersUpdate set to true, although no update is ever sent there.
        EXPECT_EQ(blessing.upgradeTimeout(), !c.answersUpdate);
    }
}

/// The start-up dialogue on the same installed layouts, answering its alerts.
class QFHelperInstallDialogueTest : public QFBlessTolvaneHelperTest {
protected:
    // The recorded alerts are static and outlive a single test, so leftovers are cleared before
    // the test and again after it.
    void SetUp() override {
        QFBlessTolvaneHelperTest::SetUp();
        QFAlerts::clearRecorded();
    }
    void TearDown() override {
        QFAlerts::clearRecorded();
        QFBlessTolvaneHelperTest::TearDown();
    }
    // Titles in the order in which the alerts were shown; an empty list means that the user saw
    // nothing.
    static QStringList titles() {
        QStringList shown;
        for (const QFAlertRequest& alert : QFAlerts::shown()) {
            shown.append(alert.title);
        }
        return shown;
    }
};

// Goes through the offer to install with nothing on disk. Agreeing leads to one blessing, quitting
// to none, and a failed blessing to a second alert, after which the start must not go on.
TEST_F(QFHelperInstallDialogueTest, AMissingHelperIsInstalledOnlyWhenTheUserAgrees) {
    struct Case {
        const char* name;
        int answer;
        bool blessingFails;
        // What the dialogue returns: true lets the application continue its start.
        bool goesOn;
        int alerts;
        // A refused blessing counts here too, because the blesser records before it answers.
        int blessings;
    } const cases[] = {
        {"install", kAlertFirstButton, false, true, 1, 1},
        {"quit", kAlertSecondButton, false, false, 1, 0},
        {"install fails", kAlertFirstButton, true, false, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing for every case makes the number of alerts below that case's own.
        QFAlerts::clearRecorded();
        m_blesser = std::make_shared<RecordingBlesser>();
        m_blesser->setFails(c.blessingFails);
        QFAlerts::setNextAnswer({c.answer, false});
        // The answers are used up in turn, so the second one must be queued now, before the
        // dialogue runs and shows both alerts.
        if (c.alerts == 2) {
            QFAlerts::setNextAnswer({}); // the failure alert's Quit
        }
        QFBlessTolvaneHelper blessing = helper();
        EXPECT_EQ(QFHelperInstallDialogue::installOrUpgradeHelper(blessing), c.goesOn);
        EXPECT_EQ(m_blesser->blessed().size(), c.blessings);
        // Stops the test here if nothing was shown, since first() and last() need at least one
        // alert.
        ASSERT_EQ(QFAlerts::shown().size(), c.alerts);
        const QFAlertRequest offer = QFAlerts::shown().first();
        EXPECT_TRUE(offer.title.endsWith(QStringLiteral(" Helper Tool Installation")));
        EXPECT_EQ(offer.firstButton, QStringLiteral("Install"));
        EXPECT_EQ(offer.secondButton, QStringLiteral("Quit"));
        // Two blank lines part the text into three paragraphs.
        EXPECT_EQ(offer.text.split(QStringLiteral("\n\n")).size(), 3);
        EXPECT_FALSE(offer.title.contains(QStringLiteral("Tolvane"))) << "the client's name";
        if (c.alerts == 2) {
            EXPECT_TRUE(QFAlerts::shown().last().title.endsWith(
                QStringLiteral(" Helper Tool Installation Failed")));
            EXPECT_EQ(QFAlerts::shown().last().firstButton, QStringLiteral("Quit"));
        }
    }
}

// Checks the states in which the user must not be disturbed. A helper held back by a mask is older
// than the own copy, yet it is neither upgraded nor blessed over.
TEST_F(QFHelperInstallDialogueTest, ACurrentOrHeldBackHelperIsLeftAloneAndAnOldOneUpgraded) {
    struct Case {
        const char* name;
        Installed installed;
        int blessings;
    } const cases[] = {
        {"current", Installed{}, 0},
        {"held back", Installed{.version = 58, .masked = true}, 0},
        // Nobody answers on the channel: the upgrade falls back to the blessing, without asking.
        {"older", Installed{.version = 58}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases share the root, and the mask of the second would otherwise hold back the third.
        uninstall();
        QFile::remove(maskPath());
        install(c.installed);
        m_blesser = std::make_shared<RecordingBlesser>();
        QFBlessTolvaneHelper blessing = helper();
        // True in every case: the start goes on even while a masked helper waits for approval.
        EXPECT_TRUE(QFHelperInstallDialogue::installOrUpgradeHelper(blessing));
        EXPECT_EQ(m_blesser->blessed().size(), c.blessings);
        // No alert at all, not even for the upgrade that falls back to a blessing.
        EXPECT_EQ(titles(), QStringList());
    }
}

// The decision still says that an upgrade is needed; it is the package's ownership of the file
// that stops it. The dialogue, the direct blessing and the install are each tried and must each
// refuse.
TEST_F(QFHelperInstallDialogueTest, AHelperThePackageManagerInstalledIsLeftToIt) {
    // An older helper than this copy needs, laid down by the package: dpkg's list names it.
    install(Installed{.version = 58});
    ASSERT_TRUE(m_root.listAsThePackages({installedProgram()}));
    // The helper would answer if it were asked, so the empty command list below shows restraint
    // and not a missing server.
    serve([](const QString&) { return std::nullopt; });
    QFBlessTolvaneHelper blessing = helper();
    ASSERT_EQ(blessing.helperNeedsInstallOrUpgrade(), QFBlessTolvaneHelper::kHelperNeedsUpgrade);
    QFAlerts::setNextAnswer({}); // its Quit

    // False, so the start does not go on with the older helper in place.
    EXPECT_FALSE(QFHelperInstallDialogue::installOrUpgradeHelper(blessing));

    ASSERT_EQ(QFAlerts::shown().size(), 1);
    const QFAlertRequest alert = QFAlerts::shown().first();
    EXPECT_TRUE(alert.title.endsWith(QStringLiteral("'s Helper Tool Belongs to Its Package")))
        << alert.title.toStdString();
    EXPECT_TRUE(alert.text.contains(QStringLiteral("package ravelock-pathmoor")));
    // "apt upgrade" alone does nothing for a package installed from its file.
    EXPECT_TRUE(alert.text.contains(
        QStringLiteral("apt install ./ravelock-pathmoor_<version>_<architecture>.deb")))
        << alert.text.toStdString();
    EXPECT_EQ(alert.firstButton, QStringLiteral("Quit"));
    // Nothing asked of the helper, the administrator or the blesser; the other ways in refuse too.
    QFError error;
    // Called past the dialogue, with the helper stated as installed; the refusal must come from
    // the blessing itself and name the package in its error.
    EXPECT_FALSE(blessing.blessHelperWithLabel(kLabel, &error, true));
    EXPECT_TRUE(error.message.contains(QStringLiteral("package ravelock-pathmoor")))
        << error.message.toStdString();
    EXPECT_FALSE(blessing.installHelper());
    // None of the recorders was reset, so these checks cover all three attempts together.
    EXPECT_TRUE(m_blesser->blessed().isEmpty());
    EXPECT_TRUE(m_authority->questions().isEmpty());
    EXPECT_TRUE(m_server->commands().isEmpty()) << "the helper was not told to go or update";
    QFile installed(installedProgram());
    ASSERT_TRUE(installed.open(QIODevice::ReadOnly));
    // Compared byte for byte with what install() wrote for version 58, so a replaced or altered
    // program would show.
    EXPECT_EQ(installed.readAll(), program(58)) << "the program as the package laid it down";
}

} // namespace
