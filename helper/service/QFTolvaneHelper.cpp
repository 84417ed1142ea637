#include "helper/service/QFTolvaneHelper.h"

#include "framework/config/preferences/QFPreferences.h"
#include "framework/core/QFLog.h"
#include "framework/ipc/QFTolvaneIPCConnection.h"
#include "framework/ipc/QFTolvaneIPCServer.h"
#include "framework/ipc/admission/QFCodeSignatureAdmission.h"
#include "framework/ipc/install/QFTolvaneHelperTools.h"
#include "framework/platform/crash/QFCrashReporter.h"
#include "helper/commands/QFBlockIPv6Routes.h"
#include "helper/commands/QFDHCPCommands.h"
#include "helper/commands/QFHelperCommandTable.h"
#include "helper/commands/QFNetworkReset.h"
#include "helper/commands/QFRootServices.h"
#include "helper/commands/QFTimeMachineCommands.h"
#include "helper/connections/QFHelperConnections.h"
#include "helper/dns/QFInterfaceDNS.h"
#include "helper/install/QFHelperInstallation.h"
#include "helper/openvpn/QFOpenVPNLaunch.h"
#include "helper/ostrelle/QFOstrelleConnection.h"
#include "helper/service/QFHelperResources.h"
#include "helper/service/QFHelperSleepDelay.h"
#include "helper/system/QFHelperReply.h"
#include "helper/system/cleanup/QFLeftoverCleanup.h"
#include "helper/tasks/QFHelperTasks.h"

#include <QScopeGuard>

#include <thread>

namespace {

const QString kSubsystem = QStringLiteral("helper");
/// How long a stop waits for the commands that were under way when it began, after its tasks and
/// connections have ended: what a command still running then changes is on record for the next
/// start.
constexpr std::chrono::milliseconds kCommandsEndLimit{2'000};
/// How long a stop then waits for the channels to write the last replies and end.
constexpr std::chrono::milliseconds kChannelsEndLimit{1'000};

/// Null when the Info.plist gives no usable full-access requirement or the client group does not
/// exist: then the listener does not start, since nobody could be admitted.
/// `developmentRequirement`, when given, is one more way to full access.
std::unique_ptr<QFClientAdmission> makeAdmission(const QVariantMap& infoPlist,
                                                 const QString& developmentRequirement,
                                                 const QString& clientGroup) {
    const QFResult<gid_t> group = QFClientGroup::resolve(clientGroup);
    if (!group) {
        QFLog::error(kSubsystem,
                     QStringLiteral("no client can be admitted: %1").arg(group.error().message));
        return nullptr;
    }
    QString full = QFTolvaneIPCServer::getSignatureInfoRequirement(infoPlist);
    if (!full.isNull() && !developmentRequirement.isEmpty()) {
        QFLog::notice(
            kSubsystem,
            QStringLiteral("also admitting clients that meet %1").arg(developmentRequirement));
        full += QStringLiteral(" or (%1)").arg(developmentRequirement);
    }
    return QFCodeSignatureAdmission::create(
        full, QFTolvaneIPCServer::getSignatureInfoRequirementWithAllowLowerVersion(infoPlist, true),
        group.value());
}

} // namespace

std::shared_ptr<QFTolvaneHelper> QFTolvaneHelper::create(Options options) {
    auto helper = std::make_shared<QFTolvaneHelper>(Tag{}, std::move(options));
    helper->m_ipc->setDelegate(helper);
    helper->m_connections->setConnectionEnded([weak = std::weak_ptr<QFTolvaneHelper>(helper)] {
        if (const auto owner = weak.lock()) {
            // The ended connection's tunnel is gone; DNS its client never took back goes too.
            owner->m_interfaceDNS->removeDNSOfVanishedInterfaces();
            owner->updateIdleTimer();
        }
    });
    // In the connection's own teardown, whatever ends it: the resolver stops naming the tunnel's
    // servers before the routes that reach them go.
    helper->m_connections->setTunnelEnding(
        [dns = std::weak_ptr<QFInterfaceDNS>(helper->m_interfaceDNS)](const QString& interface) {
            if (const auto owner = dns.lock()) {
                owner->withdrawInterfaceDNS(interface);
            }
        });
    return helper;
}

QFTolvaneHelper::QFTolvaneHelper(Tag, Options options)
    : m_options(std::move(options)),
      m_ipc(QFTolvaneIPCServer::tolvaneIPCServer(
          QFHelperResources::infoPlist(), m_options.socketPath,
          makeAdmission(QFHelperResources::infoPlist(), m_options.developmentClientRequirement,
                        m_options.clientGroup))),
      // The engine is chosen here, where every part is known: the connection list knows none.
      m_connections(QFHelperConnections::create(
          [] { return QFTolvaneHelperTools().helperToolsHaveValidPermissions(); },
          QFOstrelleConnection::factory(m_options.engineTiming))),
      m_tasks(QFHelperTasks::create()), m_sleepDelay(QFHelperSleepDelay::create(m_tasks)),
      m_interfaceDNS(std::make_shared<QFInterfaceDNS>()),
      m_idleTimer(m_options.idleTimeout, [this] { idleTimeoutExpired(); }) {
    m_ipc->setAllowLimitedAccessConnections(true);
    const std::weak_ptr<QFHelperSleepDelay> sleepDelay = m_sleepDelay;
    const std::weak_ptr<QFInterfaceDNS> interfaceDNS = m_interfaceDNS;
    m_tasks->setCountObserver([sleepDelay, interfaceDNS](int) {
        if (const auto delay = sleepDelay.lock()) {
            delay->tasksChanged();
        }
        // An ended OpenVPN task's tunnel went with its program; the DNS (and the routes that
        // came with it) its client set on that tunnel and never took back go too.
        if (const auto dns = interfaceDNS.lock()) {
            dns->removeDNSOfVanishedInterfaces();
        }
    });
    // A tunnel taken from its OpenVPN program: the DNS set on it goes at once, not when the
    // program has ended.
    m_tasks->setDeviceLostObserver([interfaceDNS](const QString& device) {
        if (const auto dns = interfaceDNS.lock()) {
            dns->removeDNSOfLostInterface(device);
        }
    });
    setupCrashReporting();
    registerHandlers();
}

void QFTolvaneHelper::setupCrashReporting() {
    m_crashReporter = std::make_shared<QFCrashReporter>();
    if (const QFStatus enabled = m_crashReporter->enableCrashReporter(); enabled.failed()) {
        QFLog::warning(kSubsystem, QStringLiteral("Warning: Could not enable crash reporter: %1")
                                       .arg(enabled.error().message));
    }
}

QFTolvaneHelper::~QFTolvaneHelper() = default;

void QFTolvaneHelper::registerHandlers() {
    m_handlers[QStringLiteral("ping")] = [](const QVariantMap&, const auto&) {
        return std::optional<QVariantMap>(
            QFHelperReply::ok({{QFHelperReply::kOutput, QStringLiteral("pong")}}));
    };
    registerConnectionHandlers();
    registerRootServiceHandlers();
    registerInstallationHandlers();
    const std::shared_ptr<QFHelperTasks> tasks = m_tasks;
    m_handlers[QStringLiteral("terminateTask")] = [tasks](const QVariantMap&, const auto& client) {
        tasks->terminateTask(client);
        return std::optional<QVariantMap>();
    };
    const auto openVPN = std::make_shared<QFOpenVPNLaunch>(tasks, QFOpenVPNLaunch::Options());
    m_handlers[QStringLiteral("startOpenVPN")] = [openVPN](const QVariantMap& content,
                                                           const auto& client) {
        return std::optional<QVariantMap>(
            openVPN->startOpenVPN(content.value(QStringLiteral("configuration")).toString(),
                                  content.value(QStringLiteral("fileData")).toMap(),
                                  content.value(QStringLiteral("version")).toString(),
                                  content.value(QStringLiteral("guiVersion")).toString(), client));
    };
    m_handlers[QStringLiteral("sendManagementStringToTask")] = [openVPN](const QVariantMap& content,
                                                                         const auto& client) {
        openVPN->sendManagementStringToTask(content.value(QStringLiteral("data")).toString(),
                                            client);
        return std::optional<QVariantMap>();
    };
    m_handlers[QStringLiteral("sendWebRequestToTask")] = [openVPN](const QVariantMap& content,
                                                                   const auto& client) {
        openVPN->sendWebRequestToTask(content.value(QStringLiteral("url")).toString(),
                                      content.value(QStringLiteral("uid")).toString(), client);
        return std::optional<QVariantMap>();
    };

    const std::shared_ptr<QFInterfaceDNS> dns = m_interfaceDNS;
    m_handlers[QStringLiteral("setInterfaceDNS")] = [dns](const QVariantMap& content, const auto&) {
        return dns->handleSetInterfaceDNS(content);
    };
    m_handlers[QStringLiteral("removeInterfaceDNS")] = [dns](const QVariantMap& content,
                                                             const auto&) {
        return dns->handleRemoveInterfaceDNS(content);
    };
    m_handlers[QStringLiteral("resetNetwork")] = [](const QVariantMap&, const auto&) {
        QFNetworkReset().resetNetwork();
        return std::optional<QVariantMap>();
    };

    // The backup service is chosen once, from the secure global settings as they are at start.
    const auto timeMachine = std::make_shared<QFTimeMachineCommands>(
        QFBackupControl::fromSecureSettings(QFPreferences(QFPreferences::Mode::SecureGlobal)));
    m_handlers[QStringLiteral("killTimeMachine")] = [timeMachine](const QVariantMap&, const auto&) {
        return std::optional<QVariantMap>(timeMachine->killTimeMachine());
    };
    m_handlers[QStringLiteral("startTimeMachine")] = [timeMachine](const QVariantMap&,
                                                                   const auto&) {
        return std::optional<QVariantMap>(timeMachine->startTimeMachine());
    };
    m_handlers[QStringLiteral("enableDHCPAndAutoIPv6")] = [](const QVariantMap& content,
                                                             const auto&) {
        return QFDHCPCommands::handleEnable(content);
    };
    m_handlers[QStringLiteral("disableDHCPAndAutoIPv6")] = [](const QVariantMap& content,
                                                              const auto&) {
        return QFDHCPCommands::handleDisable(content);
    };
    m_handlers[QStringLiteral("addBlockIPv6Routes")] = [](const QVariantMap&, const auto&) {
        QFBlockIPv6Routes::addBlockIPv6Routes();
        return std::optional<QVariantMap>();
    };
    m_handlers[QStringLiteral("removeBlockIPv6Routes")] = [](const QVariantMap&, const auto&) {
        QFBlockIPv6Routes::removeBlockIPv6Routes();
        return std::optional<QVariantMap>();
    };
}

void QFTolvaneHelper::registerConnectionHandlers() {
    // The handlers hold the connection list, not the helper, so they never keep it alive.
    const std::shared_ptr<QFHelperConnections> connections = m_connections;
    const auto text = [](const QVariantMap& content, const char* key) {
        return content.value(QString::fromLatin1(key)).toString();
    };
    m_handlers[QStringLiteral("startOstrelleSSL")] = [=](const QVariantMap& content,
                                                         const auto& client) {
        return std::optional<QVariantMap>(connections->startOstrelleSSL(
            text(content, "configuration"), text(content, "configDir"), client));
    };
    m_handlers[QStringLiteral("sendUsernamePassword")] = [=](const QVariantMap& content,
                                                             const auto&) {
        connections->sendUsername(text(content, "username"), text(content, "password"),
                                  text(content, "reference"), text(content, "connectionUUID"));
        return std::optional<QVariantMap>();
    };
    m_handlers[QStringLiteral("sendPassword")] = [=](const QVariantMap& content, const auto&) {
        connections->sendPassword(text(content, "password"), text(content, "reference"),
                                  text(content, "connectionUUID"));
        return std::optional<QVariantMap>();
    };
    m_handlers[QStringLiteral("sendString")] = [=](const QVariantMap& content, const auto&) {
        connections->sendString(text(content, "data"), text(content, "reference"),
                                text(content, "connectionUUID"));
        return std::optional<QVariantMap>();
    };
    m_handlers[QStringLiteral("disconnect")] = [=](const QVariantMap& content, const auto&) {
        connections->disconnectConnection(text(content, "connectionUUID"));
        return std::optional<QVariantMap>();
    };
    m_handlers[QStringLiteral("suspend")] = [=](const QVariantMap& content, const auto&) {
        connections->suspendConnection(text(content, "connectionUUID"));
        return std::optional<QVariantMap>();
    };
    m_handlers[QStringLiteral("resume")] = [=](const QVariantMap& content, const auto&) {
        connections->resumeConnection(text(content, "connectionUUID"));
        return std::optional<QVariantMap>();
    };
}

void QFTolvaneHelper::registerRootServiceHandlers() {
    const auto services = std::make_shared<QFRootServices>(m_crashReporter);
    const auto text = [](const QVariantMap& content, const char* key) {
        return content.value(QString::fromLatin1(key)).toString();
    };
    // The authorization string must have been made by the process at the other end.
    const auto requester = [](const std::shared_ptr<QFTolvaneIPCConnection>& client) {
        return client ? client->peerCredentials() : QFPeerCredentials{};
    };
    m_handlers[QStringLiteral("readFile")] = [=](const QVariantMap& content, const auto& client) {
        return std::optional<QVariantMap>(services->readFileAtPath(
            text(content, "path"), text(content, "authorization"), requester(client)));
    };
    m_handlers[QStringLiteral("readWendbrookConnections")] = [=](const QVariantMap& content,
                                                                 const auto& client) {
        return std::optional<QVariantMap>(services->readWendbrookConnectionsWithAuthorization(
            text(content, "authorization"), requester(client)));
    };
    m_handlers[QStringLiteral("getSecureGlobalSetting")] = [=](const QVariantMap& content,
                                                               const auto&) {
        return std::optional<QVariantMap>(
            services->getSecureGlobalSetting(text(content, "setting")));
    };
    m_handlers[QStringLiteral("setSecureGlobalSetting")] = [=](const QVariantMap& content,
                                                               const auto& client) {
        return std::optional<QVariantMap>(services->setSecureGlobalSetting(
            text(content, "setting"), content.value(QStringLiteral("value")),
            text(content, "authorization"), requester(client)));
    };
    m_handlers[QStringLiteral("checkForCrashReport")] = [=](const QVariantMap&, const auto&) {
        return std::optional<QVariantMap>(services->checkForCrashReport());
    };
}

void QFTolvaneHelper::registerInstallationHandlers() {
    QFHelperInstallation::Options options;
    options.ownInfoPlist = QFHelperResources::infoPlist();
    options.systemctlPath = m_options.systemctlPath;
    // The installation is owned by this object, so the flag setters never outlive it.
    options.markUpdating = [this] {
        setExiting(true);
        setUpdating(true);
    };
    options.markUninstalling = [this] {
        setExiting(true);
        setUninstalling(true);
    };
    m_installation = std::make_shared<QFHelperInstallation>(std::move(options));
    const std::shared_ptr<QFHelperInstallation> installation = m_installation;
    const auto bundlePath = [](const QVariantMap& content) {
        return content.value(QStringLiteral("appBundlePath")).toString();
    };
    m_handlers[QStringLiteral("installHelperTools")] = [=](const QVariantMap& content,
                                                           const auto&) {
        return std::optional<QVariantMap>(installation->installHelperTools(bundlePath(content)));
    };
    m_handlers[QStringLiteral("automaticUpdateSupport")] = [](const QVariantMap&, const auto&) {
        return std::optional<QVariantMap>(QFHelperInstallation::automaticUpdateSupport());
    };
    m_handlers[QStringLiteral("updateHelper")] = [=](const QVariantMap& content, const auto&) {
        return installation->updateHelperFromBundle(bundlePath(content));
    };
    m_handlers[QStringLiteral("uninstallHelper")] = [=](const QVariantMap&, const auto&) {
        return installation->uninstallHelper();
    };
}

void QFTolvaneHelper::startService() {
    QFLog::notice(kSubsystem, QStringLiteral("starting"));
    // What an earlier run left behind goes before any client can be served.
    QFLeftoverCleanup cleanup;
    cleanup.cleanupAll();
    if (cleanup.resolverFailed()) {
        // The host's resolver file still names a dead run's tunnel: tried again while this run
        // lasts, as after a removal that failed.
        m_interfaceDNS->retryResolverLater();
    }
    (void)m_sleepDelay->start(); // without logind the helper runs on, without delaying sleep
    clientDisconnected(nullptr); // no client yet: arms the idle countdown
    m_ipc->startServerAndBlock();
    // The listener returns only when stopped, usually by a stop already running on another
    // thread: this waits for that one to end the process.
    stopService();
}

void QFTolvaneHelper::idleTimeoutExpired() {
    {
        // A client accepted as the countdown ran out keeps the helper up.
        std::scoped_lock lock(m_idleLock);
        if (m_ipc->clientCount() > 0 || m_connections->count() > 0 || exiting()) {
            return;
        }
        // A client still being judged may yet be admitted: count down again, so a refused one
        // does not keep the helper up.
        if (m_ipc->admissionsInProgress() > 0) {
            m_idleTimer.arm();
            return;
        }
    }
    QFLog::notice(kSubsystem, QStringLiteral("no client for a while; stopping"));
    stopService();
}

void QFTolvaneHelper::stopService() {
    if (m_stopStarted.exchange(true)) {
        std::unique_lock lock(m_stopLock);
        m_stopFinishedChanged.wait(lock, [this] { return m_stopFinished; });
        return;
    }
    setExiting(true);
    // From here on no command changes the host behind the clean-up's back.
    m_serving.store(false);
    // A DNS registration waiting for its tunnel to become primary is answered now, not after
    // its wait: the stop ends its tunnel anyway.
    m_interfaceDNS->stopWaiting();
    m_idleTimer.cancel();
    QFLog::notice(kSubsystem, QStringLiteral("stopping"));
    // Nobody new is let in; the clients already here hear their connections end.
    m_ipc->stopAccepting();
    // Child programs get 7 s to end (the stop waits for them at most 8 s) while the tunnels,
    // routes and interfaces are taken down beside them: together they stay well inside the
    // unit's stop timeout, after which systemd kills whatever is left.
    std::thread tasksEnding([tasks = m_tasks] {
        if (!tasks->terminateAllAndWait(7, std::chrono::seconds(8))) {
            QFLog::warning(kSubsystem, QStringLiteral("tasks still running at exit"));
        }
    });
    if (!m_connections->disconnectAllAndWait(m_options.disconnectLimit)) {
        QFLog::warning(kSubsystem, QStringLiteral("connections still running at exit"));
    }
    tasksEnding.join();
    // The uninstall and the self-update are commands that wait for this stop themselves.
    if (!uninstalling() && !updating() && !waitForCommandsToEnd(kCommandsEndLimit)) {
        QFLog::warning(kSubsystem, QStringLiteral("commands still running at exit"));
    }
    // What an engine or task that did not end in time still holds (the resolver, routes, rules,
    // OpenVPN processes) is taken back as after a crash: the host outlives this process.
    QFLeftoverCleanup().cleanupAll();
    m_ipc->stopServer();
    // A command's reply is written after the command returns: each channel ends only once its
    // replies are out, so the clients hear every answer before the process goes.
    if (!uninstalling() && !updating() && !m_ipc->waitForClientsToEnd(kChannelsEndLimit)) {
        QFLog::warning(kSubsystem, QStringLiteral("channels still open at exit"));
    }
    // Threads of channels and connections may still run: end without running static destructors
    // under them.
    m_options.exitProcess(0);
    {
        std::scoped_lock lock(m_stopLock);
        m_stopFinished = true;
    }
    m_stopFinishedChanged.notify_all();
}

bool QFTolvaneHelper::waitForCommandsToEnd(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_commandsLock);
    return m_commandsEnded.wait_for(lock, limit, [this] { return m_commandsRunning.load() == 0; });
}

bool QFTolvaneHelper::validateCommand(const QVariant& command, const QVariant& content) {
    return QFHelperCommandTable::validate(command, content);
}

std::optional<QVariantMap>
QFTolvaneHelper::processCommand(const QString& command, const QVariantMap& content,
                                const std::shared_ptr<QFTolvaneIPCConnection>& client) {
    m_commandsRunning.fetch_add(1);
    const auto ended = qScopeGuard([this] {
        if (m_commandsRunning.fetch_sub(1) == 1 && !m_serving.load()) {
            // Under the lock: the stop is either waiting by now or has yet to look at the count.
            std::scoped_lock lock(m_commandsLock);
            m_commandsEnded.notify_all();
        }
    });
    if (!m_serving.load()) {
        return QFHelperReply::error(QStringLiteral("The helper is stopping"));
    }
    return carryOut(command, content, client);
}

std::optional<QVariantMap>
QFTolvaneHelper::carryOut(const QString& command, const QVariantMap& content,
                          const std::shared_ptr<QFTolvaneIPCConnection>& client) {
    if (client && client->shouldLimitAccess() && command != QStringLiteral("ping") &&
        command != QStringLiteral("uninstallHelper")) {
        return QFHelperReply::status(QFHelperReply::kInvalid);
    }
    if (const auto handler = m_handlers.find(command); handler != m_handlers.end()) {
        return handler->second(content, client);
    }
    // What the table says for a command without a handler: only an acknowledgement, or nothing.
    const QFHelperCommandTable::Entry* entry = QFHelperCommandTable::find(command);
    if (entry && entry->handling == QFHelperCommandTable::Handling::AcceptedWithoutAction) {
        return std::nullopt;
    }
    return QFHelperReply::notAvailable();
}

QStringList QFTolvaneHelper::handledCommands() const {
    QStringList commands;
    for (const auto& [command, handler] : m_handlers) {
        commands.append(command);
    }
    return commands;
}

void QFTolvaneHelper::clientConnected(const std::shared_ptr<QFTolvaneIPCConnection>&) {
    std::scoped_lock lock(m_idleLock);
    m_idleTimer.cancel();
}

void QFTolvaneHelper::clientDisconnected(const std::shared_ptr<QFTolvaneIPCConnection>& client) {
    m_tasks->terminateTask(client);
    m_connections->clientDisconnected(client);
    updateIdleTimer();
}

void QFTolvaneHelper::updateIdleTimer() {
    // Count and decide under one lock, so a client that connects meanwhile always cancels after.
    std::scoped_lock lock(m_idleLock);
    if (m_ipc->clientCount() == 0 && m_connections->count() == 0 && !exiting()) {
        m_idleTimer.arm();
    } else {
        m_idleTimer.cancel();
    }
}
