// The application delegate in-process (offscreen) against the real helper program on a socket in
// a temporary root.
#include "app/core/TolvaneAppDelegate.h"
#include "app/core/certificates/CertificateTrustPrompt.h"
#include "app/core/connections/ConnectionPrompts.h"
#include "app/core/connections/ConnectionStartupHooks.h"
#include "app/core/connections/VPNConnectionManager.h"
#include "app/core/connections/VPNGUIConnection.h"
#include "app/core/desktop/QFIdleTime.h"
#include "app/core/support/QFAlerts.h"
#include "app/core/support/QFApplicationBundle.h"
#include "app/core/support/QFLocalizedStrings.h"
#include "framework/config/preferences/QFPreferences.h"
#include "framework/config/preferences/QFUserDefaults.h"
#include "framework/core/QFLog.h"
#include "framework/core/QFPaths.h"
#include "framework/ipc/QFTolvaneIPCConnection.h"
#include "tests/app/AppTestSupport.h"
#include "tests/app/core/connections/RecordingPrompts.h"
#include "tests/app/interface/XSession.h"
#include "tests/support/Eventually.h"
#include "tests/support/system/files/TemporaryRoot.h"
#include "tests/support/system/processes/ChildProcess.h"
#include "tests/support/system/processes/RequireRoot.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

/// Records the hooks' steps in the order the delegate takes them.
class RecordingHooks : public StartupHooks {
public:
    // The delegate takes ownership of the hooks, so the step list is shared with the fixture: a
    // case can read or clear it without reaching into the delegate, and it survives the delegate's
    // end.
    RecordingHooks(std::shared_ptr<QStringList> steps, bool installed)
        : m_steps(std::move(steps)), m_installed(installed) {}

    // A case picks this answer through makeDelegate. With false, a failed connection to the helper
    // ends in the alert that names the installed place instead of the general one.
    bool startedWithClientGroup() override { return m_installed; }

    void startCrashReporting() override { record("crash reporting"); }
    void createDetailsWindow() override { record("details window"); }
    void installVPPBundle() override { record("preconfigured bundle"); }
    void offerMoveToApplications() override { record("move offer"); }
    // Nothing is installed here. The helper a case needs is already running from startHelper, and
    // true lets start-up go on to the connection manager.
    bool installOrUpgradeHelper() override {
        record("helper installation");
        return true;
    }
    // The step's text depends on the helper channel at this very moment, so the expected list of
    // steps also proves that the helper was connected before the manager was created. A missing
    // delegate, a missing channel and an invalidated one all record "no helper".
    void createConnectionManager() override {
        const auto delegate = TolvaneAppDelegate::shared();
        record(delegate && delegate->getTolvaneIPC() && !delegate->getTolvaneIPC()->invalidated()
                   ? "connection manager (helper connected)"
                   : "connection manager (no helper)");
    }
    void setUpMenu() override { record("menu"); }
    void createNotifications() override { record("notifications"); }
    void managerStarted() override { record("manager started"); }
    void startMoveWatcher() override { record("move watcher"); }
    void disconnectAll() override { record("disconnect all"); }
    void removeStatusItem() override { record("status item removed"); }
    void closeWindows() override { record("windows closed"); }
    // Keeps the folder in the recorded step, which shows that the delegate handed its own argument
    // on unchanged.
    bool processUpdatedConnections(const QString& folder) override {
        record(QStringLiteral("apply ") + folder);
        return true;
    }
    // Each feed check asks this once, so counting the recorded step counts the checks.
    bool connectionInConnectingState() override {
        record(QStringLiteral("asked whether connecting"));
        return true; // the feed then stops there
    }

private:
    void record(const char* step) { record(QString::fromLatin1(step)); }
    void record(const QString& step) { m_steps->append(step); }
    std::shared_ptr<QStringList> m_steps;
    bool m_installed;
};

/// The application's own connection hooks, without the steps that need a desktop or an installer.
class ManagerHooks : public ConnectionStartupHooks {
public:
    void startCrashReporting() override {}
    void installVPPBundle() override {}
    void offerMoveToApplications() override {}
    // Reports success without installing anything, because start-up would otherwise depend on an
    // installer. The helper is the one the case started itself.
    bool installOrUpgradeHelper() override { return true; }
    void startMoveWatcher() override {}
};

// Creates missing parent folders and replaces earlier content. The file is closed when the
// function returns, so the caller's next step finds it complete. A failed open marks the test as
// failed but leaves only this function; the calling case carries on.
void writeFile(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

// Serves both sides of the version comparison: the copy in the bundle and the one in the helper's
// folder differ only in this number.
QByteArray toolsPlist(int version) {
    return QStringLiteral(
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
               "<key>Version</key><integer>%1</integer></dict></plist>\n")
        .arg(version)
        .toUtf8();
}

// Each case gets its own temporary root, bundle, step list and log. SetUp points process-wide
// state (environment, preferences, bundle path, log sink) at them and TearDown undoes it, since
// the next case may run in the same process. A case first adjusts files and settings, then calls
// makeDelegate, and start-up begins only with applicationDidFinishLaunching.
class TolvaneAppDelegateTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before the stores below are reset, so that whatever they open next lies under this
        // case's root and not in the home of whoever runs the tests.
        qputenv("XDG_DATA_HOME", m_root.file(QStringLiteral("data")).toUtf8());
        QFPreferences::resetSharedPreferences();
        // The user's store of an earlier case would still write under that case's root.
        QFUserDefaults::resetStandardUserDefaults();
        // A bundle of the test's own: the build's resources, with a helper-tools file to vary.
        m_bundle = m_root.file(QStringLiteral("RavelockPathmoor.app"));
        // QFile::copy neither creates folders nor overwrites, hence the mkpath first and the fresh
        // bundle path. Info.plist goes directly into Contents, the two others into
        // Contents/Resources; one mkpath of the deeper folder covers both.
        for (const char* name :
             {"Info.plist", "Resources/clientsettings.plist", "Resources/Localizable.plist"}) {
            const QString resource = QStringLiteral("/Contents/") + QString::fromLatin1(name);
            QDir().mkpath(m_bundle + QStringLiteral("/Contents/Resources"));
            ASSERT_TRUE(QFile::copy(QString::fromLatin1(PATHMOOR_APP_BUNDLE) + resource,
                                    m_bundle + resource));
        }
        // Version 4 is the bundled version that the helper-tools cases compare with: an installed
        // 3 or 5 counts as outdated, 4 does not.
        writeFile(m_bundle + QStringLiteral("/Contents/Resources/TolvaneTools.plist"),
                  toolsPlist(4));
        QFApplicationBundle::setPath(m_bundle);
        // Comes after setPath, so that the texts are read again with the test's bundle in place
        // and nothing loaded for an earlier path stays in use.
        QFLocalizedStrings::reload();
        QFAlerts::clearRecorded();
        // Messages can come from other threads, so the list is written under the lock. Only the
        // text is kept. The sink captures this fixture, so it has to be removed before the fixture
        // is destroyed, which TearDown does.
        QFLog::setSink([this](QFLog::Level, const QString&, const QString& text) {
            const std::scoped_lock lock(m_logLock);
            m_log.append(text);
        });
    }
    void TearDown() override {
        expectConnectionThreadsEnded();
        // Released while the log sink, the bundle and the preferences are still the test's own, so
        // that nothing the delegate does on its way out meets the restored defaults.
        m_delegate.reset();
        QFLog::setSink({});
        QFApplicationBundle::setPath({});
        QFAlerts::clearRecorded();
        QFIdleTime::setInstance(nullptr);
        QFUserDefaults::setWriteFailureHandler({});
        QFPreferences::resetSharedPreferences();
        QFUserDefaults::resetStandardUserDefaults();
        qunsetenv("XDG_DATA_HOME");
    }

    // The helper's client group is the group this test process runs with, so the in-process
    // delegate counts as a permitted client. The development anchor is put in place before the
    // program starts.
    void startHelper() {
        ASSERT_TRUE(m_root.installDevelopmentAnchor());
        const QString socket = QFPaths::path(QFPaths::Key::HelperSocket);
        QDir().mkpath(QFileInfo(socket).absolutePath());
        m_helper = std::make_unique<ChildProcess>(
            QString::fromLatin1(PATHMOOR_HELPER_PROGRAM),
            QStringList{QStringLiteral("--socket"), socket, QStringLiteral("--idle-timeout"),
                        QStringLiteral("60"), QStringLiteral("--client-group"),
                        QString::number(::getegid())});
        ASSERT_TRUE(m_helper->started());
        // A started process is not yet a listening one. Without waiting for the socket file, the
        // delegate's few quick attempts could all fall before the helper is ready.
        ASSERT_TRUE(eventually([&] { return QFileInfo::exists(socket); }));
    }
    /// Installs the helper files as the helper would: root-owned, folder 0755, file 0744.
    void installHelperTools(int version, QFile::Permissions filePermissions) {
        const QString folder = QFPaths::path(QFPaths::Key::HelperFilesFolder);
        writeFile(folder + QStringLiteral("/TolvaneTools.plist"), toolsPlist(version));
        // Set explicitly, because the modes that folder and file get at creation depend on the
        // process's umask. The owner is whoever runs the test, which is why the case using this
        // function requires root.
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                          QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                          QFile::ExeOther);
        QFile::setPermissions(folder + QStringLiteral("/TolvaneTools.plist"), filePermissions);
    }
    /// `installed`: the program was started with the client group.
    void makeDelegate(TolvaneAppDelegate::Timing timing = fastTiming(), bool installed = true) {
        m_delegate = TolvaneAppDelegate::create(
            std::make_unique<RecordingHooks>(m_steps, installed), timing);
    }
    // Keeps the cases without a helper short: three attempts with a retry delay of 10 ms add only
    // some hundredths of a second of waiting. Fields not set here, such as the length of the idle
    // minute, keep their defaults, and the cases that need others change them on the returned
    // copy.
    static TolvaneAppDelegate::Timing fastTiming() {
        TolvaneAppDelegate::Timing timing;
        timing.connectAttempts = 3;
        timing.pingLimit = 2s;
        timing.retryDelay = 10ms;
        return timing;
    }
    // Matches a whole message, not a part of one, so the text passed in must be exactly what is
    // logged. The same holds for logCount.
    bool logged(const QString& text) {
        const std::scoped_lock lock(m_logLock);
        return m_log.contains(text);
    }
    qsizetype logCount(const QString& text) {
        const std::scoped_lock lock(m_logLock);
        return m_log.count(text);
    }
    QStringList alertTitles() {
        QStringList titles;
        for (const QFAlertRequest& alert : QFAlerts::shown()) {
            titles.append(alert.title);
        }
        return titles;
    }

    // Declared first and therefore destroyed last: the helper process object and the delegate go
    // before the folder they work in.
    TemporaryRoot m_root;
    QString m_bundle;
    std::unique_ptr<ChildProcess> m_helper;
    std::shared_ptr<QStringList> m_steps = std::make_shared<QStringList>();
    std::shared_ptr<TolvaneAppDelegate> m_delegate;
    std::mutex m_logLock; // guards m_log
    QStringList m_log;
};

// This is 0744. One case adds WriteOther, which gives 0746 and must be noticed as wrong
// permissions.
const QFile::Permissions kToolsFileMode =
    QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ReadOther;

TEST_F(TolvaneAppDelegateTest, StartsUpInOrderAndQuitsCleanly) {
    startHelper();
    // Replaces the copied presets before launch. The same key is then given a different user
    // value, so the result tells which of the two wins.
    writeFile(m_bundle + QStringLiteral("/Contents/Resources/clientsettings.plist"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
              "<key>MenuBarIcons</key><string>Preset</string></dict></plist>\n");
    QFPreferences::userPreferences()->setObject(QStringLiteral("Mine"),
                                                QStringLiteral("MenuBarIcons"));
    makeDelegate();

    m_delegate->applicationDidFinishLaunching();

    // Checked straight after the call, without serving events: all these steps are taken within
    // applicationDidFinishLaunching itself.
    EXPECT_EQ(*m_steps, (QStringList{
                            QStringLiteral("crash reporting"),
                            QStringLiteral("details window"),
                            QStringLiteral("preconfigured bundle"),
                            QStringLiteral("helper installation"),
                            QStringLiteral("connection manager (helper connected)"),
                            QStringLiteral("menu"),
                            QStringLiteral("notifications"),
                            QStringLiteral("manager started"),
                            QStringLiteral("move watcher"),
                        }));
    EXPECT_TRUE(m_delegate->appHasLaunched());
    const auto preferences = QFPreferences::userPreferences();
    EXPECT_EQ(preferences->stringForKey(QStringLiteral("MenuBarIcons")), QStringLiteral("Preset"))
        << "vendor presets overwrite the user's settings at every launch";
    EXPECT_FALSE(preferences->boolForKey(QStringLiteral("FirstRun")));
    EXPECT_TRUE(QFileInfo(m_root.file(QStringLiteral("data/TolvaneVPP/OstrelleSSL"))).isDir());
    EXPECT_TRUE(alertTitles().isEmpty());

    // Held separately so that the channel can still be observed after terminate, whatever the
    // delegate does with its own reference.
    const auto channel = m_delegate->getTolvaneIPC();
    ASSERT_TRUE(channel);
    EXPECT_TRUE(channel->isEstablished());

    // Drops the nine start-up steps, so the comparison below sees only what quitting does.
    m_steps->clear();
    m_delegate->terminate();
    ASSERT_TRUE(eventuallyServingEvents([&] { return channel->invalidated(); }));
    EXPECT_EQ(*m_steps, (QStringList{QStringLiteral("status item removed"),
                                     QStringLiteral("windows closed")}));
    EXPECT_TRUE(alertTitles().isEmpty()) << "a quit of our own is no lost helper";
    // The helper is a separate program with its own lifetime; quitting the application closes the
    // channel, not the helper.
    EXPECT_TRUE(m_helper->isRunning());
}

TEST_F(TolvaneAppDelegateTest, TheUpdateFeedStartsWithTheApplicationAndAsksThroughIt) {
    startHelper();
    // Set before launch, because the first check already happens during start-up.
    QFPreferences::userPreferences()->setObject(QStringLiteral("https://127.0.0.1:9/feed.xml"),
                                                QStringLiteral("VPPConnectionUpdateAddress"));
    TolvaneAppDelegate::Timing timing = fastTiming();
    // The second check is delayed after a connection comes up; 10 ms keeps it well within the time
    // the test waits.
    timing.updateCheckAfterConnect = 10ms;
    makeDelegate(timing);
    const auto asked = [&] { return m_steps->count(QStringLiteral("asked whether connecting")); };

    m_delegate->applicationDidFinishLaunching();
    ASSERT_TRUE(m_delegate->connectionUpdate());
    EXPECT_EQ(asked(), 1) << "the first check comes at start-up";
    // In a launch with these hooks "move watcher" is the ninth step, at index 8, so the first
    // question has to stand at index 9, with nothing in between.
    EXPECT_EQ(m_steps->indexOf(QStringLiteral("asked whether connecting")),
              m_steps->indexOf(QStringLiteral("move watcher")) + 1)
        << "after everything else has started";

    m_delegate->connectionUpdateVpnHasConnected();
    EXPECT_TRUE(eventuallyServingEvents([&] { return asked() == 2; }))
        << "a connection coming up asks for another check";
    EXPECT_TRUE(m_delegate->processUpdatedConnections(QStringLiteral("/tmp/package")));
    EXPECT_TRUE(m_steps->contains(QStringLiteral("apply /tmp/package")));
}

// Which state of the installed helper files makes the application ask the helper to install them.
TEST_F(TolvaneAppDelegateTest, HelperToolsAreInstalledWhenOutdatedOrWithWrongPermissions) {
    REQUIRE_ROOT() << "the helper files must be owned by root";
    // The two flags name the log message expected for a case, and no case expects both. Any
    // difference from the bundled version 4 counts as outdated, a newer 5 as much as an older 3,
    // while absent files are reported together with wrong permissions.
    struct Case {
        const char* name;
        std::optional<int> installedVersion; ///< none: no files installed
        QFile::Permissions mode;
        bool outdated;
        bool wrongPermissions;
    } const cases[] = {
        {"same version, right permissions", 4, kToolsFileMode, false, false},
        {"older version installed", 3, kToolsFileMode, true, false},
        {"newer version installed", 5, kToolsFileMode, true, false},
        {"same version, writable by all", 4, kToolsFileMode | QFile::WriteOther, false, true},
        {"nothing installed", std::nullopt, kToolsFileMode, false, true},
    };
    startHelper();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the case before left, including anything the helper itself put there, so
        // that "nothing installed" really starts from nothing.
        QDir(QFPaths::path(QFPaths::Key::HelperFilesFolder)).removeRecursively();
        if (c.installedVersion) {
            installHelperTools(*c.installedVersion, c.mode);
        }
        {
            // The block ends the lock before the delegate is made. The sink takes the same mutex,
            // which is not recursive, so a message logged from this thread while it was held would
            // block for good.
            const std::scoped_lock lock(m_logLock);
            m_log.clear();
        }
        makeDelegate();
        m_delegate->applicationDidFinishLaunching();
        ASSERT_TRUE(m_delegate->appHasLaunched());
        // Compared with the flag instead of only expecting true, so the cases that need no
        // installation also prove that the message stays away.
        EXPECT_EQ(logged(QStringLiteral("Updating helper tools")), c.outdated);
        EXPECT_EQ(logged(QStringLiteral("helper tools missing or with wrong permissions")),
                  c.wrongPermissions);
        EXPECT_TRUE(m_delegate->getTolvaneIPC()->isEstablished())
            << "the helper answered the request and still serves";
        // Ends this delegate before the next one is created; the one helper started above the loop
        // serves them all in turn.
        m_delegate.reset();
    }
}

TEST_F(TolvaneAppDelegateTest, UnreachableHelperEndsWithAnAlertNamingTheClient) {
    QFPreferences::userPreferences()->setObject(QStringLiteral("Brand X"),
                                                QStringLiteral("ClientName"));
    // Presets overwrite the user's settings at launch, so an empty set makes sure the client name
    // given above is the one in effect.
    writeFile(
        m_bundle + QStringLiteral("/Contents/Resources/clientsettings.plist"),
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict/></plist>\n");
    makeDelegate();
    // Queued before launching, because the alert is raised and answered inside
    // applicationDidFinishLaunching.
    QFAlerts::setNextAnswer({});

    m_delegate->applicationDidFinishLaunching();

    EXPECT_FALSE(m_delegate->appHasLaunched());
    ASSERT_EQ(QFAlerts::shown().size(), 1);
    const QFAlertRequest alert = QFAlerts::shown().first();
    EXPECT_EQ(alert.title, QStringLiteral("Brand X Helper Connection Failed"));
    EXPECT_TRUE(
        alert.text.startsWith(QStringLiteral("Brand X was unable to connect to its helper")));
    // A client under another name must not show the built-in one anywhere in the text.
    EXPECT_FALSE(alert.text.contains(QStringLiteral("Tolvane")));
    EXPECT_EQ(alert.firstButton, QStringLiteral("Quit"));
    EXPECT_FALSE(m_steps->contains(QStringLiteral("menu")));
    // Quitting goes through the event loop, so the step is not there yet when launching returns;
    // events have to be served to see it.
    ASSERT_TRUE(eventuallyServingEvents([&] {
        return m_steps->contains(QStringLiteral("status item removed"));
    })) << "the application quits after the alert";
}

// A copy the user made runs without the client group, and the helper refuses it however often it
// tries: the alert says what will work instead.
TEST_F(TolvaneAppDelegateTest, ACopyThatIsNotTheInstalledProgramSaysWhereTheInstalledOneIs) {
    // No helper is started in this case either, so the connection fails just as in the case
    // before. What changes the alert is only the hook's answer about the client group.
    makeDelegate(fastTiming(), /*installed=*/false);
    QFAlerts::setNextAnswer({});

    m_delegate->applicationDidFinishLaunching();

    EXPECT_FALSE(m_delegate->appHasLaunched());
    ASSERT_EQ(QFAlerts::shown().size(), 1);
    const QFAlertRequest alert = QFAlerts::shown().first();
    EXPECT_EQ(alert.title,
              QStringLiteral("Ravelock Pathmoor Must Be Opened From Its Installed Place"));
    EXPECT_TRUE(alert.text.contains(QFApplicationBundle::installedPath()))
        << alert.text.toStdString();
    EXPECT_TRUE(alert.text.contains(QStringLiteral("or reinstall Ravelock Pathmoor.")));
    EXPECT_EQ(alert.firstButton, QStringLiteral("Quit"));
    ASSERT_TRUE(eventuallyServingEvents([&] {
        return m_steps->contains(QStringLiteral("status item removed"));
    })) << "the application quits after the alert";
}

/// A trust prompt that stays open until it is cancelled, noting how many alerts came before.
class OpenTrustPrompt : public CertificateTrustPresenter {
public:
    // The presenter is handed over to CertificateTrustPrompts, so the count lives in a shared
    // object that the test can still read. It is atomic because the presenter and the test may use
    // it on different threads.
    explicit OpenTrustPrompt(std::shared_ptr<std::atomic<qsizetype>> alertsBeforeCancel)
        : m_alertsBeforeCancel(std::move(alertsBeforeCancel)) {}
    // Never calls the answer function, so whoever asked stays waiting until the prompt is
    // cancelled.
    void present(const CertificateTrustPromptRequest&, std::function<void(bool)>) override {}
    // Taken at the moment of closing: 0 means that the prompt closed before the alert was shown, 1
    // that the alert came first.
    void cancel(const CertificateTrustPromptRequest&) override {
        *m_alertsBeforeCancel = QFAlerts::shown().size();
    }

private:
    std::shared_ptr<std::atomic<qsizetype>> m_alertsBeforeCancel;
};

// The alert is modal: a prompt left behind it would take no input, and what the user typed for
// it would go to the alert and press Quit. The prompts, whose answers have nowhere to go, close
// first.
TEST_F(TolvaneAppDelegateTest, HelperGoingAwayClosesThePromptsAndEndsTheApplicationWithAnAlert) {
    startHelper();
    makeDelegate();
    m_delegate->applicationDidFinishLaunching();
    ASSERT_TRUE(m_delegate->appHasLaunched());
    QFAlerts::setNextAnswer({});
    auto prompts = std::make_unique<RecordingPrompts>();
    // Taken before the move, since the unique_ptr is empty afterwards. It is valid only as long as
    // ConnectionPrompts keeps this presenter, so nothing may use it after setPresenter(nullptr)
    // below.
    const RecordingPrompts& shown = *prompts;
    ConnectionPrompts::setPresenter(std::move(prompts));
    // Only the address matters: it identifies the asker for both prompts and again for cancelFor.
    // The variable therefore has to outlive the thread.
    const int asker = 1;
    ConnectionPrompts::showUsernamePassword(&asker, std::make_shared<CredentialPromptDelegate>(),
                                            QStringLiteral("auth_token_login"), {}, {});
    // Starts at -1, a value no alert count can have. If the prompt were never cancelled, the check
    // for 0 below would fail instead of passing by accident.
    const auto alertsBeforeTrustCancel = std::make_shared<std::atomic<qsizetype>>(-1);
    CertificateTrustPrompts::setPresenter(
        std::make_unique<OpenTrustPrompt>(alertsBeforeTrustCancel));
    std::atomic<bool> trustAnswered = false;
    // run blocks until the prompt is answered or cancelled, so it needs a thread of its own while
    // the main thread serves the events that bring the alert. A cancelled prompt returns false,
    // the same as a certificate that is not trusted.
    std::thread trusting([&] {
        const CertificateTrustPrompts::Asker asking(&asker, QStringLiteral("Office"));
        EXPECT_FALSE(CertificateTrustPrompts::run({}));
        trustAnswered = true;
    });
    ASSERT_TRUE(shown.usernameOpen());

    // SIGKILL cannot be handled, so the helper sends no farewell and the application has to learn
    // of the loss from the broken connection alone.
    m_helper->signal(SIGKILL);

    ASSERT_TRUE(eventuallyServingEvents([&] { return !QFAlerts::shown().isEmpty(); }));
    EXPECT_EQ(alertTitles(),
              QStringList{QStringLiteral("Ravelock Pathmoor Helper Connection Lost")});
    EXPECT_FALSE(shown.usernameOpen());
    // The credential prompt noted the number of alerts when it closed; 0 shows that it was gone
    // before the alert appeared. The trust prompt is checked the same way further down.
    EXPECT_EQ(shown.alertsBeforeClose(), 0);
    EXPECT_TRUE(eventuallyServingEvents([&] { return trustAnswered.load(); }));
    EXPECT_EQ(alertsBeforeTrustCancel->load(), 0);
    CertificateTrustPrompts::cancelFor(&asker); // ends the thread also when the check above failed
    trusting.join();
    // Only after the join, when the thread can no longer be inside a prompt. Both presenters are
    // process-wide and would otherwise stay in place for the next case.
    ConnectionPrompts::setPresenter(nullptr);
    CertificateTrustPrompts::setPresenter(nullptr);
    EXPECT_TRUE(eventuallyServingEvents(
        [&] { return m_steps->contains(QStringLiteral("status item removed")); }));
}

// The user's settings file cannot be written (its folder's place is taken by a file, which root
// cannot write through either): start-up goes on, the settings made stay in effect, and the user
// is told once, naming the file, however many changes fail.
TEST_F(TolvaneAppDelegateTest, SettingsThatCannotBeSavedAreToldToTheUserOnce) {
    startHelper();
    const QString settingsFile = QFPaths::path(QFPaths::Key::UserSettingsFile);
    // The path given is the settings folder's own, so an empty file takes its place. This works
    // only while the folder does not exist, so it has to happen before the first setting is saved.
    writeFile(QFileInfo(settingsFile).absolutePath(), "");
    writeFile(m_bundle + QStringLiteral("/Contents/Resources/clientsettings.plist"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
              "<key>MenuBarIcons</key><string>Preset</string></dict></plist>\n");
    makeDelegate();

    m_delegate->applicationDidFinishLaunching();

    EXPECT_TRUE(m_delegate->appHasLaunched());
    // Launching completes without waiting for the user; the alert arrives afterwards through the
    // event loop.
    ASSERT_TRUE(eventuallyServingEvents([&] { return !QFAlerts::shown().isEmpty(); }))
        << "the failed save was only logged";
    const QFAlertRequest alert = QFAlerts::shown().constFirst();
    // A missing text would come back as its key on both sides and this comparison would still
    // hold, which is why the next line rules out the key itself.
    EXPECT_EQ(alert.title, QFLocalizedStrings::text(QStringLiteral("SAVEFAIL")));
    EXPECT_NE(alert.title, QStringLiteral("SAVEFAIL")) << "a raw key on screen";
    EXPECT_TRUE(alert.text.contains(settingsFile)) << alert.text.toStdString();
    EXPECT_TRUE(alert.text.startsWith(QStringLiteral("Ravelock Pathmoor")))
        << alert.text.toStdString();
    const auto preferences = QFPreferences::userPreferences();
    EXPECT_EQ(preferences->stringForKey(QStringLiteral("MenuBarIcons")), QStringLiteral("Preset"));
    EXPECT_FALSE(preferences->boolForKey(QStringLiteral("FirstRun")));
    // One more change whose save fails, made after the alert has been shown. It must not bring a
    // second one.
    preferences->setBool(true, QStringLiteral("DisableTimeMachine"));
    // An alert for that change would be queued to the main thread ahead of this mark.
    bool served = false;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [&] { served = true; }, Qt::QueuedConnection);
    ASSERT_TRUE(eventuallyServingEvents([&] { return served; }));
    EXPECT_EQ(QFAlerts::shown().size(), 1) << "told at every change";
}

TEST_F(TolvaneAppDelegateTest, TooNewSystemIsRefusedBeforeAnythingElse) {
    startHelper();
    // Placed under the temporary root, where the program looks for the system's files during the
    // test, and written before launch because the version check comes almost first. Debian 14
    // stands here for a system that is too new.
    writeFile(m_root.file(QStringLiteral("etc/os-release")), "ID=debian\nVERSION_ID=\"14\"\n");
    makeDelegate();
    QFAlerts::setNextAnswer({});

    m_delegate->applicationDidFinishLaunching();

    // Crash reporting is the only step ahead of the version check; no window, menu or manager has
    // been created when the system is refused.
    EXPECT_EQ(*m_steps, QStringList{QStringLiteral("crash reporting")});
    EXPECT_EQ(alertTitles(), QStringList{QStringLiteral("Unsupported Operating System Version")});
    EXPECT_FALSE(m_delegate->getTolvaneIPC()) << "no helper work on a refused system";
    EXPECT_TRUE(eventuallyServingEvents(
        [&] { return m_steps->contains(QStringLiteral("status item removed")); }));
}

// Stands in for the application's own idle source with a figure that never changes, so the limit
// can be tested to the second without waiting.
class FixedIdleTime : public QFIdleTime {
public:
    explicit FixedIdleTime(qint64 seconds) : m_seconds(seconds) {}
    // The field is 64 bits wide, so the product is too: the longest case, 100'000 s, gives 10^14
    // ns, far beyond 32 bits but well within range.
    std::optional<qint64> idleNanoseconds() override { return m_seconds * 1'000'000'000; }

private:
    qint64 m_seconds;
};

TEST_F(TolvaneAppDelegateTest, IdleTimerDisconnectsAllOnceTheUserIsAwayLongEnough) {
    makeDelegate();
    // The limit is inclusive: 10 minutes are 600 s, so an idle time of 600 disconnects and 599
    // does not. A setting of 0 turns the feature off, however long the user has been away. These
    // figures rely on the default minute of 60 s, which fastTiming leaves alone.
    struct Case {
        qint64 idleTimeMinutes;
        qint64 idleSeconds;
        bool disconnects;
    } const cases[] = {
        {10, 600, true},
        {10, 599, false},
        {0, 100'000, false},
        {1, 60, true},
    };
    for (const Case& c : cases) {
        // The setting and the idle source are changed under the same delegate, so each update has
        // to read both anew. Neither a launch nor a helper is needed, as idleTimerUpdate is called
        // directly.
        QFPreferences::userPreferences()->setInteger(c.idleTimeMinutes, QStringLiteral("IdleTime"));
        QFIdleTime::setInstance(std::make_unique<FixedIdleTime>(c.idleSeconds));
        m_steps->clear();
        m_delegate->idleTimerUpdate();
        EXPECT_EQ(m_steps->contains(QStringLiteral("disconnect all")), c.disconnects)
            << c.idleTimeMinutes << " min, idle " << c.idleSeconds << " s";
    }
}

// A desktop whose session tells logind nothing of idleness (openbox, here with no session at all):
// the X server itself knows when a key or button was last pressed. The idle figure is the real
// server's; only the length of the "minute" of the setting is the test's, so it need not wait
// minutes.
TEST_F(TolvaneAppDelegateTest, IdleDisconnectTakesTheIdleTimeFromTheXServer) {
    if (const auto missing = xsession::missingTool(
            {QStringLiteral("Xvfb"), QStringLiteral("openbox"), QStringLiteral("xdotool")})) {
        GTEST_SKIP() << missing->toStdString()
                     << " is not installed (scripts/packages/desktop.txt)";
    }
    QProcessEnvironment environment = xsession::environmentUnder(m_root.path());
    xsession::XSession session(environment);
    ASSERT_TRUE(session.start()) << session.serverErrors().toStdString();
    // The application's display is the session's while the test runs.
    struct DisplayOfTheSession {
        // Remembers the earlier value before replacing it. The object is declared after the
        // session and therefore destroyed first, so DISPLAY is back to what it was before the
        // session object goes, also when an assertion leaves the test early.
        explicit DisplayOfTheSession(const QString& display) : earlier(qgetenv("DISPLAY")) {
            qputenv("DISPLAY", display.toUtf8());
        }
        ~DisplayOfTheSession() {
            // qgetenv gives a null array for an unset variable and an empty one for a variable set
            // to nothing. The difference matters here, because restoring an unset DISPLAY as an
            // empty one would leave the environment changed.
            if (earlier.isNull()) {
                qunsetenv("DISPLAY");
            } else {
                qputenv("DISPLAY", earlier);
            }
        }
        DisplayOfTheSession(const DisplayOfTheSession&) = delete;
        DisplayOfTheSession& operator=(const DisplayOfTheSession&) = delete;
        const QByteArray earlier;
    } const displayed(environment.value(QStringLiteral("DISPLAY")));
    QFIdleTime::setInstance(nullptr); // the application's own source

    // With IdleTime set to 1, this makes the limit 3 s, checked every 100 ms. The typing phase
    // lasts two such minutes, 6 s, so a source that ignored the key presses would reach the limit
    // while it is still going on.
    constexpr auto kMinute = 3s;
    TolvaneAppDelegate::Timing timing = fastTiming();
    timing.idleCheckInterval = 100ms;
    timing.idleMinute = kMinute;
    makeDelegate(timing);
    QFPreferences::userPreferences()->setInteger(1, QStringLiteral("IdleTime"));
    m_delegate->startIdleDisconnectTimer();

    // The user types now and then, never resting a whole "minute": nothing is disconnected.
    const auto typing = std::chrono::steady_clock::now() + 2 * kMinute;
    while (std::chrono::steady_clock::now() < typing) {
        // A lone shift counts as input for the X server but enters no text anywhere.
        ASSERT_TRUE(session.xdotool({QStringLiteral("key"), QStringLiteral("shift")}));
        const auto rest = std::chrono::steady_clock::now() + 300ms;
        // Waits 300 ms while serving events. The idle timer needs them to fire; with a plain sleep
        // it would never run during the typing, and the check below would prove nothing.
        eventuallyServingEvents([&] { return std::chrono::steady_clock::now() >= rest; });
    }
    EXPECT_FALSE(m_steps->contains(QStringLiteral("disconnect all")))
        << "disconnected while the user was typing";

    // Then rests: once the server has seen no input for the "minute", all are disconnected.
    const auto lastKey = std::chrono::steady_clock::now();
    EXPECT_TRUE(eventuallyServingEvents(
        [&] { return m_steps->contains(QStringLiteral("disconnect all")); }, 20s))
        << "the X server's idle time was not taken";
    // lastKey is taken after the final 300 ms rest, so the server may already have counted that
    // long: disconnecting can come about 2.7 s after it. The lower bound of 2.5 s allows for that
    // and still catches a disconnect that comes too early.
    EXPECT_GE(std::chrono::steady_clock::now() - lastKey, kMinute - 500ms);

    m_delegate->stopIdleDisconnectTimer();
}

TEST_F(TolvaneAppDelegateTest, BackupPauseFollowsTheLatestConnectionCount) {
    startHelper();
    makeDelegate();
    m_delegate->applicationDidFinishLaunching();
    ASSERT_TRUE(m_delegate->appHasLaunched());
    QFPreferences::userPreferences()->setBool(true, QStringLiteral("DisableTimeMachine"));

    // Refreshes in quick succession, as connections come and go: whatever order the runs take,
    // the pause ends as the last count says.
    for (int round = 0; round < 20; ++round) {
        // The calls do not wait for the runs they cause, so 60 refreshes may overlap. The last one
        // says 0, and a late run for 1 or 2 must not leave the backups paused.
        m_delegate->updateActiveConnectionsWithCount(1);
        m_delegate->updateActiveConnectionsWithCount(2);
        m_delegate->updateActiveConnectionsWithCount(0);
    }
    m_delegate->waitForBackupPauseRuns();
    EXPECT_FALSE(m_delegate->backupsPaused());

    // The opposite direction: the last count is 1, so a late run for 0 must not end the pause.
    m_delegate->updateActiveConnectionsWithCount(0);
    m_delegate->updateActiveConnectionsWithCount(1);
    m_delegate->waitForBackupPauseRuns();
    EXPECT_TRUE(m_delegate->backupsPaused());
}

// The count the manager reports as connections come and go reaches the backup pause.
TEST_F(TolvaneAppDelegateTest, AConnectionUpPausesBackupsUntilItGoesDown) {
    startHelper();
    // TearDown does not know this variable, so the case removes it itself at its end. The
    // preferences are reset once more so that they are opened with the new folder in place, before
    // the setting below is made.
    qputenv("XDG_CONFIG_HOME", m_root.file(QStringLiteral("config")).toUtf8());
    QFPreferences::resetSharedPreferences();
    QFPreferences::userPreferences()->setBool(true, QStringLiteral("DisableTimeMachine"));
    // Written before launch, when the manager looks for connections. The folder's name, 1, is the
    // identifier by which the connection is fetched below.
    writeFile(m_root.file(QStringLiteral("data/TolvaneVPP/OstrelleSSL/1/config.conf")),
              "#tolvane name Office\nremote vpn.test\n");
    auto owned = std::make_unique<ManagerHooks>();
    // Kept because ownership moves to the delegate in the next line. The pointer is good only
    // while that delegate lives.
    ManagerHooks* hooks = owned.get();
    m_delegate = TolvaneAppDelegate::create(std::move(owned), fastTiming());
    m_delegate->applicationDidFinishLaunching();
    ASSERT_TRUE(m_delegate->appHasLaunched());
    const auto connection = hooks->connectionManager()->getConnectionById(QStringLiteral("1"));
    ASSERT_TRUE(connection);

    // Only the state is set, no VPN is started: the way from a change of state to the manager's
    // count to the pause is what this case is about.
    connection->setState(VPNGUIConnection::Connecting);
    connection->setState(VPNGUIConnection::Connected);
    // The new count reaches the delegate by way of events, so one wait for the runs might come
    // before there is any run. Waiting inside the condition repeats it after each round of events.
    EXPECT_TRUE(eventuallyServingEvents([&] {
        m_delegate->waitForBackupPauseRuns();
        return m_delegate->backupsPaused();
    }));
    connection->setState(VPNGUIConnection::Disconnected);
    EXPECT_TRUE(eventuallyServingEvents([&] {
        m_delegate->waitForBackupPauseRuns();
        return !m_delegate->backupsPaused();
    }));
    // Ended here and not in TearDown, so that the delegate goes while its configuration folder is
    // still the test's.
    m_delegate.reset();
    qunsetenv("XDG_CONFIG_HOME");
}

// Backups this application paused are resumed once the setting is off, at the last disconnect
// and at quit; backups it did not pause are never started.
TEST_F(TolvaneAppDelegateTest, OnlyBackupsPausedHereAreResumed) {
    startHelper();
    makeDelegate();
    m_delegate->applicationDidFinishLaunching();
    ASSERT_TRUE(m_delegate->appHasLaunched());
    const auto preferences = QFPreferences::userPreferences();
    // The log counts complement backupsPaused, which tells only the present state: a needless
    // resume or a second pause would show up only here.
    const auto pauses = [this] {
        return logCount(QStringLiteral("pausing backups while connections are up"));
    };
    const auto resumes = [this] {
        return logCount(QStringLiteral("resuming the backups this application paused"));
    };
    // What the General pane does when the switch changes.
    const auto setSwitch = [&](bool on) {
        // Changing the preference does nothing to the pause by itself. updateActiveConnections
        // then applies it to the last known connection count, so the effect can be checked once
        // the runs are over.
        preferences->setBool(on, QStringLiteral("DisableTimeMachine"));
        m_delegate->updateActiveConnections();
        m_delegate->waitForBackupPauseRuns();
    };
    // Waits for the runs as well, so that each check below sees a settled state.
    const auto count = [&](qint64 active) {
        m_delegate->updateActiveConnectionsWithCount(active);
        m_delegate->waitForBackupPauseRuns();
    };

    // The switch is off: connections come and go, backups are neither paused nor started.
    setSwitch(false);
    count(1);
    count(0);
    EXPECT_FALSE(m_delegate->backupsPaused());
    EXPECT_EQ(pauses(), 0);
    EXPECT_EQ(resumes(), 0);

    // Turned off while a connection is up: the pause ends at once, and does not come back.
    setSwitch(true);
    count(1);
    ASSERT_TRUE(m_delegate->backupsPaused());
    setSwitch(false);
    EXPECT_FALSE(m_delegate->backupsPaused());
    EXPECT_EQ(resumes(), 1);
    // With the switch off, neither the rise to 2 nor the fall to 0 may do anything, so both totals
    // stay at 1.
    count(2);
    count(0);
    EXPECT_EQ(pauses(), 1);
    EXPECT_EQ(resumes(), 1) << "nothing of ours is paused: nothing is started";

    // Turned off while paused, then the last connection goes.
    setSwitch(true);
    EXPECT_FALSE(m_delegate->backupsPaused()) << "nothing is up";
    count(1);
    ASSERT_TRUE(m_delegate->backupsPaused());
    // Set directly and not through setSwitch, which would refresh and end the pause at once. This
    // way the pause is still on when the last connection goes, and count(0) has to resume although
    // the switch is already off.
    preferences->setBool(false, QStringLiteral("DisableTimeMachine"));
    count(0);
    EXPECT_FALSE(m_delegate->backupsPaused());
    EXPECT_EQ(resumes(), 2);

    // Paused at quit, with no refresh of the count to follow: quitting resumes them.
    setSwitch(true);
    count(1);
    ASSERT_TRUE(m_delegate->backupsPaused());
    // Fetched before terminate, so that the end of the channel can be awaited as the sign that
    // quitting is done.
    const auto channel = m_delegate->getTolvaneIPC();
    m_delegate->terminate();
    ASSERT_TRUE(eventuallyServingEvents([&] { return channel->invalidated(); }));
    EXPECT_FALSE(m_delegate->backupsPaused());
    // Three pauses, one for each count(1) made with the switch on, and three resumes: by the
    // switch, by the last disconnect and by quitting. Each pause is thus matched by exactly one
    // resume.
    EXPECT_EQ(pauses(), 3);
    EXPECT_EQ(resumes(), 3);
}

} // namespace
