#include "app/core/TolvaneAppDelegate.h"

#include "app/core/certificates/CertificateTrustPrompt.h"
#include "app/core/connections/ConnectionPrompts.h"
#include "app/core/connections/ConnectionScripts.h"
#include "app/core/desktop/QFOperatingSystem.h"
#include "app/core/support/QFAlerts.h"
#include "app/core/support/QFApplicationBundle.h"
#include "app/core/support/QFConnectionThreads.h"
#include "app/core/support/QFLocalizedStrings.h"
#include "app/core/support/QFMainQueue.h"
#include "app/core/support/QFUtilities.h"
#include "app/core/updates/VPPConnectionUpdate.h"
#include "framework/config/preferences/QFPreferences.h"
#include "framework/config/preferences/QFUserDefaults.h"
#include "framework/core/QFLog.h"
#include "framework/core/QFPaths.h"
#include "framework/core/propertylists/QFPropertyList.h"
#include "framework/ipc/QFTolvaneIPCConnection.h"
#include "framework/ipc/install/QFTolvaneHelperTools.h"

#include <QCoreApplication>
#include <QFile>

#include <future>
#include <thread>

namespace {

const QString kSubsystem = QStringLiteral("app");
/// How long the quit waits for the global channel's threads.
constexpr std::chrono::milliseconds kChannelCloseLimit{5000};
/// How long the quit's waits give an alert it closed to return from its loop, and how often.
constexpr std::chrono::milliseconds kQuitDeferral{10};
constexpr int kQuitDeferralsLimit = 100;

std::mutex gSharedLock; // guards gShared
std::weak_ptr<TolvaneAppDelegate> gShared;

std::shared_ptr<QFPreferences> settings() {
    return QFPreferences::userPreferences();
}

/// The integer "Version" of a helper-tools property list; 0 when the file or key is missing.
qint64 helperToolsVersion(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return 0;
    }
    const QFResult<QVariant> parsed = QFPropertyList::parse(file.readAll());
    return parsed.ok() ? parsed.value().toMap().value(QStringLiteral("Version")).toLongLong() : 0;
}

} // namespace

std::shared_ptr<TolvaneAppDelegate> TolvaneAppDelegate::create(std::unique_ptr<StartupHooks> hooks,
                                                               Timing timing) {
    auto delegate = std::make_shared<TolvaneAppDelegate>(std::move(hooks), timing);
    const std::scoped_lock lock(gSharedLock);
    gShared = delegate;
    return delegate;
}

std::shared_ptr<TolvaneAppDelegate>
TolvaneAppDelegate::create(std::unique_ptr<StartupHooks> hooks) {
    return create(std::move(hooks), Timing());
}

std::shared_ptr<TolvaneAppDelegate> TolvaneAppDelegate::shared() {
    const std::scoped_lock lock(gSharedLock);
    return gShared.lock();
}

TolvaneAppDelegate::TolvaneAppDelegate(std::unique_ptr<StartupHooks> hooks, Timing timing)
    : m_hooks(std::move(hooks)), m_timing(timing),
      m_backupQueue(QStringLiteral("app.backup-pause")) {
    m_idleTimer.setInterval(m_timing.idleCheckInterval);
    connect(&m_idleTimer, &QTimer::timeout, this, &TolvaneAppDelegate::idleTimerUpdate);
    m_quitLimit.setSingleShot(true);
    m_quitLimit.setInterval(m_timing.quitDisconnectLimit);
    connect(&m_quitLimit, &QTimer::timeout, this, [this] {
        // The helper ends a connection whose channel goes, and the channels go with the program.
        QFLog::warning(kSubsystem, QStringLiteral("connections still not down %1 ms after the "
                                                  "quit began: the quit goes on without them")
                                       .arg(m_timing.quitDisconnectLimit.count()));
        replyToApplicationShouldTerminate(true);
    });
}

TolvaneAppDelegate::~TolvaneAppDelegate() {
    m_terminating = true;
    if (const auto channel = getTolvaneIPC()) {
        channel->setDelegate({});
        channel->disconnect();
    }
}

void TolvaneAppDelegate::applicationDidFinishLaunching() {
    tellFailedSettingsWrites();
    // A quit (a signal, say) may begin while a step's window waits for the user: start-up then
    // goes no further, or it would connect and show its menu after the quit.
    m_hooks->startCrashReporting();
    if (m_quitHasBegun || refuseTooNewSystem()) {
        return;
    }
    m_hooks->createDetailsWindow();
    loadVendorPresets();
    QFUtilities::setupApplicationSupportDirectory();
    m_hooks->installVPPBundle();
    if (!QFUtilities::canRunFromCurrentLocation()) {
        m_hooks->offerMoveToApplications();
    }
    if (m_quitHasBegun) {
        return;
    }
    if (!m_hooks->installOrUpgradeHelper()) {
        terminate();
        return;
    }
    if (m_quitHasBegun || !connectToHelper()) {
        return;
    }
    checkHelperTools();
    m_hooks->createConnectionManager();
    m_hooks->setUpMenu();
    m_hooks->createNotifications();
    if (settings()->boolForKey(QStringLiteral("FirstRun"))) {
        settings()->setBool(false, QStringLiteral("FirstRun"));
    }
    m_appHasLaunched = true;
    if (settings()->boolForKey(QStringLiteral("DisconnectOnIdle"))) {
        startIdleDisconnectTimer();
    }
    m_hooks->managerStarted();
    m_hooks->startMoveWatcher();
    startConnectionUpdate();
}

void TolvaneAppDelegate::startConnectionUpdate() {
    const std::weak_ptr<TolvaneAppDelegate> weak = weak_from_this();
    VPPConnectionUpdate::Hooks hooks;
    hooks.connectionInConnectingState = [weak] {
        const auto delegate = weak.lock();
        return delegate && delegate->connectionInConnectingState();
    };
    hooks.applyPackage = [weak](const QString& folder) {
        const auto delegate = weak.lock();
        return delegate && delegate->processUpdatedConnections(folder);
    };
    hooks.askForCredentials = [weak](const std::shared_ptr<VPPConnectionUpdate>& client) {
        if (const auto delegate = weak.lock()) {
            delegate->m_hooks->askForUpdateCredentials(client);
        }
    };
    hooks.connectedDelay = m_timing.updateCheckAfterConnect;
    m_connectionUpdate = VPPConnectionUpdate::connectionUpdate(std::move(hooks));
    m_connectionUpdate->programHasStarted();
}

bool TolvaneAppDelegate::processUpdatedConnections(const QString& folder) {
    return m_hooks->processUpdatedConnections(folder);
}

bool TolvaneAppDelegate::connectionInConnectingState() {
    return m_hooks->connectionInConnectingState();
}

bool TolvaneAppDelegate::authoriseServer(const QString& server, int webPort) {
    if (m_quitHasBegun) {
        // No one would answer the window: the connection the update asked for is not made.
        QFLog::notice(kSubsystem,
                      QStringLiteral("server authorisation not asked, the application quits"));
        return false;
    }
    if (QFMainQueue::isMainThread()) {
        // The window needs the main thread that this wait would block.
        QFLog::error(kSubsystem, QStringLiteral("server authorisation asked on the main thread"));
        return false;
    }
    return m_hooks->authoriseServer(server, webPort);
}

void TolvaneAppDelegate::connectionUpdateVpnHasConnected() {
    if (m_connectionUpdate) {
        m_connectionUpdate->vpnHasConnected();
    }
}

void TolvaneAppDelegate::tellFailedSettingsWrites() {
    // The store keeps the change for this run and writes it with the next change that can be
    // saved; the user must know it may not survive a quit. The alert is queued to the main
    // thread, so the thread that made the change (a connection's, say) does not wait for it.
    QFUserDefaults::setWriteFailureHandler([](const QFError& failure) {
        QCoreApplication* const application = QCoreApplication::instance();
        if (!application) {
            return; // the application has ended: no one to tell, and the failure is logged
        }
        QMetaObject::invokeMethod(
            application,
            [message = failure.message] {
                QFUtilities::displayAlertWithTitle(
                    QFLocalizedStrings::text(QStringLiteral("SAVEFAIL")),
                    QFLocalizedStrings::textNamingClient(
                        QStringLiteral("Tolvane could not save its settings (%@). Your changes "
                                       "apply until Tolvane quits, and are saved with the next "
                                       "change once the file can be written."))
                        .replace(QStringLiteral("%@"), message));
            },
            Qt::QueuedConnection);
    });
}

bool TolvaneAppDelegate::refuseTooNewSystem() {
    if (!QFOperatingSystem::running().isTooNew()) {
        return false;
    }
    // These texts are used as they stand: no client name is put in.
    QFUtilities::displayAlertWithTitle(
        QFLocalizedStrings::text(QStringLiteral("Unsupported macOS Version")),
        QFLocalizedStrings::text(QStringLiteral(
            "Ravelock Pathmoor was unable to start as it does not support this version of macOS. "
            "Please check the website to see if an updated version is available.")),
        QFLocalizedStrings::text(QStringLiteral("Quit")));
    terminate();
    return true;
}

void TolvaneAppDelegate::loadVendorPresets() {
    QFile file(QFApplicationBundle::resource(QStringLiteral("clientsettings.plist")));
    if (!file.open(QIODevice::ReadOnly)) {
        return;
    }
    const QFResult<QVariant> presets = QFPropertyList::parse(file.readAll());
    if (presets.ok() && presets.value().typeId() == QMetaType::QVariantMap) {
        settings()->loadPreferencesFromDictionary(presets.value().toMap());
    }
}

bool TolvaneAppDelegate::connectToHelper() {
    {
        const std::scoped_lock lock(m_channelLock);
        m_connectingToHelper = true;
    }
    const auto attempt = [this] {
        auto channel = QFTolvaneIPCConnection::ipcConnectionWithDelegate({});
        {
            const std::scoped_lock lock(m_channelLock);
            m_tolvaneIPC = channel;
        }
        // Seen after the channel is in place: an interruption either finds it or is seen here.
        if (m_startUpInterrupted.load()) {
            channel->disconnect();
            return false;
        }
        channel->setPingLimit(m_timing.pingLimit);
        if (channel->isEstablished()) {
            channel->setDelegate(weak_from_this());
            // The helper may have gone between the ping and the delegate: nobody would hear it.
            if (!channel->invalidated()) {
                return true;
            }
        }
        channel->disconnect();
        return false;
    };
    bool connected = false;
    for (int tried = 0; tried < m_timing.connectAttempts && !connected; ++tried) {
        connected = attempt();
        if (!connected) {
            std::unique_lock lock(m_startUpLock);
            m_startUpInterruptedChanged.wait_for(lock, m_timing.retryDelay,
                                                 [this] { return m_startUpInterrupted.load(); });
        }
        if (m_startUpInterrupted.load()) {
            break;
        }
    }
    {
        const std::scoped_lock lock(m_channelLock);
        m_connectingToHelper = false;
    }
    if (connected) {
        QFLog::info(kSubsystem, QStringLiteral("connected to the helper"));
        return true;
    }
    if (m_startUpInterrupted.load()) {
        QFLog::info(kSubsystem, QStringLiteral("a quit came while reaching the helper"));
        return false;
    }
    if (!m_hooks->startedWithClientGroup()) {
        // Not started with the client group: a copy of the program (one the user made, where the
        // set-group-ID bit did not follow), or a start the kernel withheld it from. The helper
        // refuses such a client whatever it tries, so say what will work.
        QFLog::error(kSubsystem, QStringLiteral("not started as the installed program, which "
                                                "the helper demands"));
        QString text = QFLocalizedStrings::textNamingClient(
            QStringLiteral("This copy of Tolvane is not the installed program, and only the "
                           "installed program may use its helper tool. Please quit and open "
                           "Tolvane from %@, or reinstall Tolvane."));
        QFUtilities::displayAlertWithTitle(
            QFLocalizedStrings::textNamingClient(
                QStringLiteral("Tolvane Must Be Opened From Its Installed Place")),
            text.replace(QStringLiteral("%@"), QFApplicationBundle::installedPath()),
            QFLocalizedStrings::textNamingClient(QStringLiteral("Quit")));
        terminate();
        return false;
    }
    quitWithAlert(QStringLiteral("Tolvane Helper Connection Failed"),
                  QStringLiteral("Tolvane was unable to connect to its helper tool and must now "
                                 "quit. Please ensure that Tolvane has been correctly installed "
                                 "and isn't being blocked by any network security software, and "
                                 "then reopen Tolvane to try again."));
    return false;
}

void TolvaneAppDelegate::checkHelperTools() {
    const QFTolvaneHelperTools tools;
    const QString name = QStringLiteral("TolvaneTools.plist");
    bool install = !tools.helperToolsHaveValidPermissions();
    if (install) {
        QFLog::info(kSubsystem, QStringLiteral("helper tools missing or with wrong permissions"));
    } else {
        const qint64 installed = helperToolsVersion(
            QFTolvaneHelperTools::getApplicationSupportDirectory() + QLatin1Char('/') + name);
        const qint64 shipped = helperToolsVersion(QFApplicationBundle::resource(name));
        if (installed != shipped) {
            QFLog::notice(kSubsystem, QStringLiteral("Updating helper tools"));
            install = true;
        }
    }
    if (install) {
        // A helper that cannot install leaves the installed files in place and says why; the
        // start goes on either way, the reason in this log too.
        const auto reply = getTolvaneIPC()->sendMessage(
            QStringLiteral("installHelperTools"),
            {{QStringLiteral("appBundlePath"), QFApplicationBundle::path()}});
        if (reply && reply->value(QStringLiteral("status")) != QStringLiteral("OK")) {
            QFLog::warning(kSubsystem, QStringLiteral("the helper did not install its files: %1")
                                           .arg(reply->value(QStringLiteral("output")).toString()));
        }
    }
}

std::shared_ptr<QFTolvaneIPCConnection> TolvaneAppDelegate::getTolvaneIPC() const {
    const std::scoped_lock lock(m_channelLock);
    return m_tolvaneIPC;
}

std::shared_ptr<QFTolvaneIPCConnection> TolvaneAppDelegate::getTolvaneIPCForRequest() {
    const auto lost = getTolvaneIPC();
    if (!lost || !lost->invalidated()) {
        return lost;
    }
    auto fresh = QFTolvaneIPCConnection::ipcConnectionWithDelegate({});
    fresh->setPingLimit(m_timing.pingLimit);
    if (!fresh->isEstablished()) {
        fresh->disconnect();
        return lost;
    }
    QFLog::notice(kSubsystem, QStringLiteral("a new global channel replaces the lost one"));
    const std::scoped_lock lock(m_channelLock);
    m_tolvaneIPC = fresh;
    return fresh;
}

void TolvaneAppDelegate::quitWithAlert(const QString& titleKey, const QString& textKey) {
    QFUtilities::displayAlertWithTitle(
        QFLocalizedStrings::textNamingClient(titleKey),
        QFLocalizedStrings::textNamingClient(textKey),
        QFLocalizedStrings::textNamingClient(QStringLiteral("Quit")));
    terminate();
}

void TolvaneAppDelegate::clientDisconnected(const std::shared_ptr<QFTolvaneIPCConnection>&) {
    if (m_terminating) {
        return;
    }
    QFLog::error(kSubsystem, QStringLiteral("the helper's global channel is gone"));
    // The prompts' answers have nowhere to go now. Closed first, none stays behind the alert:
    // what the user types there would reach the alert (modal windows get the keyboard) and press
    // its Quit.
    ConnectionPrompts::closeAll();
    CertificateTrustPrompts::cancelAll();
    quitWithAlert(QStringLiteral("Tolvane Helper Connection Lost"),
                  QStringLiteral("Tolvane's connection to its helper tool was severed and so it "
                                 "must now quit. Please reopen Tolvane to try again."));
}

void TolvaneAppDelegate::terminate() {
    const std::weak_ptr<TolvaneAppDelegate> weak = weak_from_this();
    QMetaObject::invokeMethod(
        this,
        [weak] {
            if (const auto delegate = weak.lock()) {
                delegate->applicationShouldTerminate();
            }
        },
        Qt::QueuedConnection);
}

void TolvaneAppDelegate::interruptStartUp() {
    {
        const std::scoped_lock lock(m_startUpLock);
        m_startUpInterrupted = true;
    }
    m_startUpInterruptedChanged.notify_all();
    // Ends a ping waiting for a helper that does not answer.
    const std::scoped_lock lock(m_channelLock);
    if (m_connectingToHelper && m_tolvaneIPC) {
        m_tolvaneIPC->disconnect();
    }
}

StartupHooks::TerminateReply TolvaneAppDelegate::applicationShouldTerminate() {
    if (m_quitHasBegun.exchange(true)) {
        QFLog::info(kSubsystem, QStringLiteral("a quit is already under way"));
        return StartupHooks::TerminateReply::Later;
    }
    QFLog::info(kSubsystem, QStringLiteral("quitting"));
    // No one answers an alert after a quit, and a connection's thread that waits for one never
    // takes its connection down, which the quit waits for.
    QFAlerts::dismissFromNowOn();
    // A script of a connection would hold its thread, and with it the connection's way down.
    ConnectionScripts::endFromNowOn(m_timing.quitScriptAllowance);
    m_hooks->removeStatusItem();
    m_hooks->closeWindows();
    const StartupHooks::TerminateReply reply = m_hooks->hasConnectionManager()
                                                   ? m_hooks->applicationTerminating()
                                                   : StartupHooks::TerminateReply::Now;
    if (reply == StartupHooks::TerminateReply::Now) {
        replyToApplicationShouldTerminate(true);
    } else if (!m_quitReplied) {
        m_quitLimit.start();
    }
    return reply;
}

void TolvaneAppDelegate::replyToApplicationShouldTerminate(bool shouldTerminate) {
    // Once: the manager's reply may come while the quit's own waits serve events.
    if (!shouldTerminate || m_quitReplied) {
        return;
    }
    if (QFAlerts::anyOpen() && m_quitDeferrals < kQuitDeferralsLimit) {
        // Called inside the loop of an alert the quit closed: the thread that asked for it waits
        // until that loop returns, which it does only after this call. The waits below come
        // after it, or they would wait for that thread in vain. (An alert that does not close
        // holds them up no longer than the limit.)
        ++m_quitDeferrals;
        const std::weak_ptr<TolvaneAppDelegate> weak = weak_from_this();
        QTimer::singleShot(kQuitDeferral, this, [weak] {
            if (const auto delegate = weak.lock()) {
                delegate->replyToApplicationShouldTerminate(true);
            }
        });
        return;
    }
    m_quitReplied = true;
    m_quitLimit.stop();
    m_terminating = true;
    stopIdleDisconnectTimer();
    // The connections are down, but their threads may still wind down (an attempt's end, its
    // channel's, a sampler, a check): the program must not end under them. They may hop to this
    // thread, which serves its events meanwhile.
    (void)QFConnectionThreads::waitForAll(m_timing.quitThreadsLimit);
    // No connection is up any more, and the menu that reports the count may be gone already: a
    // pause of ours ends here, before the channel does.
    updateActiveConnectionsWithCount(0);
    waitForBackupPauseRuns();
    if (const auto channel = getTolvaneIPC()) {
        // Closed, not only asked to end: its threads would otherwise outlive the program.
        if (!channel->close(kChannelCloseLimit)) {
            QFLog::warning(kSubsystem, QStringLiteral("the helper's global channel did not end"));
        }
    }
    QCoreApplication::quit();
}

void TolvaneAppDelegate::startIdleDisconnectTimer() {
    m_idleTimer.start();
}

void TolvaneAppDelegate::stopIdleDisconnectTimer() {
    m_idleTimer.stop();
}

void TolvaneAppDelegate::idleTimerUpdate() {
    const qint64 minutes = settings()->integerForKey(QStringLiteral("IdleTime"));
    if (minutes > 0 &&
        QFUtilities::systemIdleTime() * 1000 >= minutes * m_timing.idleMinute.count()) {
        m_hooks->disconnectAll();
    }
}

void TolvaneAppDelegate::updateActiveConnectionsWithCount(qint64 activeCount) {
    m_latestActiveCount = activeCount;
    const std::weak_ptr<TolvaneAppDelegate> weak = weak_from_this();
    m_backupQueue.async([weak] {
        if (const auto delegate = weak.lock()) {
            delegate->updateBackupPause();
        }
    });
}

void TolvaneAppDelegate::updateActiveConnections() {
    updateActiveConnectionsWithCount(m_latestActiveCount);
}

void TolvaneAppDelegate::updateBackupPause() {
    const auto channel = getTolvaneIPC();
    if (!channel) {
        return;
    }
    // The count read now, not the one of the refresh that queued this run: runs are serial, so
    // the last one always leaves the pause matching the connections that are up.
    const qint64 count = m_latestActiveCount;
    // The setting decides only whether a pause starts: a pause of ours ends once nothing is up
    // or the user turns the setting off, and backups this application did not pause are never
    // started.
    const bool pauseWanted =
        count > 0 && settings()->boolForKey(QStringLiteral("DisableTimeMachine"));
    if (pauseWanted && !m_disabledTimeMachine) {
        QFLog::info(kSubsystem, QStringLiteral("pausing backups while connections are up"));
        channel->sendMessage(QStringLiteral("killTimeMachine"));
        m_disabledTimeMachine = true;
    } else if (!pauseWanted && m_disabledTimeMachine) {
        QFLog::info(kSubsystem, QStringLiteral("resuming the backups this application paused"));
        channel->sendMessage(QStringLiteral("startTimeMachine"));
        m_disabledTimeMachine = false;
    }
}

void TolvaneAppDelegate::waitForBackupPauseRuns() {
    if (m_backupQueue.isCurrent()) {
        return;
    }
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    m_backupQueue.async([&done] { done.set_value(); });
    finished.wait();
}
