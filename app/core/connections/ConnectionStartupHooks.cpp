/*
 * Builds the connection side of the application at startup and answers for it at quit. The central
 * step obtains the connection manager and wires it to the network and sleep watchers, the
 * application delegate and the scripting service; starting automatic connections is a separate,
 * later step. The methods that need the manager test for it, so before it exists they do nothing
 * or give a neutral answer. A quit may be postponed while the manager still has work, and its
 * signal then delivers the final reply.
 */
#include "app/core/connections/ConnectionStartupHooks.h"

#include "app/core/TolvaneAppDelegate.h"
#include "app/core/connections/VPNConnectionManager.h"
#include "app/core/connections/VPNGUIConnection.h"
#include "app/core/crash/ApplicationCrashReporting.h"
#include "app/core/desktop/DNSSupport.h"
#include "app/core/desktop/NetworkEvents.h"
#include "app/core/desktop/QFSleepWatcher.h"
#include "app/core/install/QFBlessTolvaneHelper.h"
#include "app/core/install/QFHelperInstallDialogue.h"
#include "app/core/move/ApplicationMoveWatcher.h"
#include "app/core/move/LetsMove.h"
#include "app/core/preconfigure/Preconfigure.h"
#include "app/core/scripting/ScriptingService.h"
#include "framework/core/QFLog.h"

ConnectionStartupHooks::ConnectionStartupHooks() = default;

// Defaulted here, where the included headers make the members' types complete; destroying a
// unique_ptr requires that.
ConnectionStartupHooks::~ConnectionStartupHooks() = default;

void ConnectionStartupHooks::startCrashReporting() {
    ApplicationCrashReporting::startCrashReporting();
}

void ConnectionStartupHooks::installVPPBundle() {
    Preconfigure::installVPPBundle();
}

void ConnectionStartupHooks::offerMoveToApplications() {
    offerMoveToApplicationsFolder();
}

void ConnectionStartupHooks::startMoveWatcher() {
    m_moveWatcher = ApplicationMoveWatcher::watchForApplicationMoving();
    // No watcher may come back; the setting is then skipped and startup goes on.
    if (m_moveWatcher) {
        m_moveWatcher->setAllowContinue(true);
    }
}

void ConnectionStartupHooks::createConnectionManager() {
    m_manager = VPNConnectionManager::manager();
    // DNS support is attached before the network signals are connected, so the manager has it by
    // the time the first change arrives.
    m_manager->setDNSSupport(std::make_shared<DNSSupport>(m_manager));
    m_networkEvents = std::make_unique<NetworkEvents>();
    QObject::connect(m_networkEvents.get(), &NetworkEvents::networkChanged, m_manager.get(),
                     &VPNConnectionManager::networkChanged);
    QObject::connect(m_networkEvents.get(), &NetworkEvents::dnsChanged, m_manager.get(),
                     &VPNConnectionManager::dnsChanged);
    // Watching starts only after both signals are connected, so a change reported right away is
    // not lost. A failure is logged and startup continues without these notifications.
    if (const auto watching = m_networkEvents->startWatching(); !watching.ok()) {
        QFLog::error(QStringLiteral("manager"), watching.error().message);
    }
    // Sleep waits for the connections to go down while holding logind's delay inhibitor.
    m_sleepWatcher = std::make_shared<QFSleepWatcher>();
    // The handlers below are stored in the watcher's own connections. A shared pointer to the
    // watcher captured there would keep it alive for ever, hence the weak one; the weak manager
    // likewise leaves the manager's lifetime to its owners.
    const std::weak_ptr<QFSleepWatcher> watcher = m_sleepWatcher;
    const std::weak_ptr<VPNConnectionManager> manager = m_manager;
    QObject::connect(m_sleepWatcher.get(), &QFSleepWatcher::willSleep, m_sleepWatcher.get(),
                     [watcher, manager, events = m_networkEvents.get()] {
                         // The network events are told of the sleep before the manager begins to
                         // take connections down, and of the waking before it resumes. The
                         // captured pointer is a plain one, so m_networkEvents must exist whenever
                         // these signals arrive.
                         events->setSleeping(true);
                         if (const auto held = manager.lock()) {
                             // The inhibitor is released from the manager's callback and not
                             // directly after this call, because going down may take longer than
                             // the call itself. The callback may come late, so it checks that the
                             // watcher still exists.
                             held->willSleep([watcher] {
                                 if (const auto sleeping = watcher.lock()) {
                                     sleeping->releaseInhibitor();
                                 }
                             });
                         }
                     });
    QObject::connect(m_sleepWatcher.get(), &QFSleepWatcher::didWake, m_sleepWatcher.get(),
                     [manager, events = m_networkEvents.get()] {
                         events->setSleeping(false);
                         if (const auto held = manager.lock()) {
                             held->didWakeFromSleep();
                         }
                     });
    // Started last, once both handlers are connected, so that the first sleep signal already finds
    // them.
    m_sleepWatcher->start();
    QObject::connect(m_manager.get(), &VPNConnectionManager::connectionStateChanged,
                     m_manager.get(), [](const QString&, qint64 state) {
                         // The delegate is looked up at each signal instead of being captured, and
                         // may be null. Of the state changes only the one to Connected is passed
                         // on.
                         const auto delegate = TolvaneAppDelegate::shared();
                         if (delegate && state == VPNGUIConnection::Connected) {
                             delegate->connectionUpdateVpnHasConnected();
                         }
                     });
    // Backups pause while connections are up (when the user asks for it).
    QObject::connect(m_manager.get(), &VPNConnectionManager::activeConnectionCountChanged,
                     m_manager.get(), [](qint64 active) {
                         if (const auto delegate = TolvaneAppDelegate::shared()) {
                             delegate->updateActiveConnectionsWithCount(active);
                         }
                     });
    // The second half of a postponed quit: after applicationTerminating has answered Later, this
    // signal lets the termination go ahead.
    QObject::connect(m_manager.get(), &VPNConnectionManager::readyToQuit, [] {
        if (const auto delegate = TolvaneAppDelegate::shared()) {
            delegate->replyToApplicationShouldTerminate(true);
        }
    });
    // Without a session bus the application runs on, unscriptable.
    m_scripting = std::make_unique<ScriptingService>(m_manager, QDBusConnection::sessionBus());
    // A failed start costs only scripting: it is logged as a warning and the object is kept.
    if (const QFStatus started = m_scripting->start(); started.failed()) {
        QFLog::warning(QStringLiteral("app"), started.error().message);
    }
}

void ConnectionStartupHooks::managerStarted() {
    if (m_manager) {
        m_manager->connectOnStart();
        m_fileOpener.applicationDidLaunch(m_manager);
    }
}

void ConnectionStartupHooks::disconnectAll() {
    if (m_manager) {
        m_manager->disconnectAll();
    }
}

StartupHooks::TerminateReply ConnectionStartupHooks::applicationTerminating() {
    // Without a manager, or when the manager returns true, the answer is Now. Only a manager
    // returning false gives Later, and the application then waits for readyToQuit.
    return m_manager && !m_manager->applicationTerminating() ? TerminateReply::Later
                                                             : TerminateReply::Now;
}

bool ConnectionStartupHooks::processUpdatedConnections(const QString& folder) {
    // Without a manager the test stops at the null pointer and the answer is false.
    return m_manager && m_manager->processUpdatedConnections(folder);
}

bool ConnectionStartupHooks::connectionInConnectingState() {
    return m_manager && m_manager->connectionInConnectingState();
}

bool ConnectionStartupHooks::installOrUpgradeHelper() {
    QFBlessTolvaneHelper helper;
    return QFHelperInstallDialogue::installOrUpgradeHelper(helper);
}

QFStatus ConnectionStartupHooks::installHelper() {
    // A fresh object: nothing was decided, so no old helper is asked to go first.
    QFError error;
    if (QFBlessTolvaneHelper().installHelper(&error)) {
        return {};
    }
    // The installer may fail without leaving a message; the text filled in here ensures that the
    // returned error says something.
    if (error.message.isEmpty()) {
        error.message =
            QStringLiteral("the helper could not be installed (the system log says why)");
    }
    return error;
}
