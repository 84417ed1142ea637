/** @brief The connection manager's side of the connections' reports and of the system's events:
 *  state fan-out, credentials, connect-all and the toggle, sleep and wake, network and DNS. */
#include "app/core/connections/VPNConnectionManager.h"

#include "app/core/connections/ConnectionPromptAnswers.h"
#include "app/core/connections/ConnectionPrompts.h"
#include "app/core/connections/OstrelleVPNGUIConnection.h"
#include "app/core/desktop/DNSSupport.h"
#include "app/core/desktop/QFNotifications.h"
#include "app/core/keychain/QFKeychain.h"
#include "app/core/keychain/QFSecretService.h"
#include "app/core/menu/MenuObject.h"
#include "app/core/support/QFConnectionThreads.h"
#include "app/core/support/QFLocalizedStrings.h"
#include "app/core/support/QFUtilities.h"
#include "framework/config/preferences/QFPreferences.h"
#include "framework/core/QFLog.h"

#include <QMetaObject>

namespace {

const QString kSubsystem = QStringLiteral("manager");

} // namespace

// The whole set.

void VPNConnectionManager::connectOnStart() {
    for (const auto& connection : connections()) {
        if (connection->getConnectOnStartFlag()) {
            connection->connect();
        }
    }
}

void VPNConnectionManager::connectAll() {
    for (const auto& connection : connections()) {
        if (connection->getState() == VPNGUIConnection::Disconnected) {
            connection->connect();
        }
    }
}

void VPNConnectionManager::connectDisconnectConnection(
    const std::shared_ptr<VPNGUIConnection>& connection) {
    if (!connection) {
        return;
    }
    const qint64 state = connection->getState();
    if (state == VPNGUIConnection::Disconnected) {
        connection->connect();
    } else if (state != VPNGUIConnection::Disconnecting) {
        connection->disconnect();
    }
}

void VPNConnectionManager::suspendResume() {
    const auto vendor =
        std::dynamic_pointer_cast<OstrelleVPNGUIConnection>(getFirstActiveConnectionOrNil());
    if (!vendor) {
        return;
    }
    if (vendor->isSuspended()) {
        vendor->resume();
    } else {
        vendor->suspend();
    }
    QMetaObject::invokeMethod(this, &VPNConnectionManager::connectionsChanged,
                              Qt::QueuedConnection);
}

// Network and DNS changes.

void VPNConnectionManager::setDNSSupport(std::shared_ptr<DNSSupport> dnsSupport) {
    const std::scoped_lock lock(m_listLock);
    m_dnsSupport = std::move(dnsSupport);
}

void VPNConnectionManager::networkChanged() {
    (void)QFConnectionThreads::start(
        [self = shared_from_this()] { self->checkReachabilityOfConnections(); });
}

void VPNConnectionManager::checkReachabilityOfConnections() {
    QFLog::notice(kSubsystem, QStringLiteral("Checking Reachability Of Connected Connections"));
    QList<std::shared_ptr<VPNGUIConnection>> toDisconnect;
    QList<std::shared_ptr<VPNGUIConnection>> toConnect;
    // Each check may take its whole time-out: they run on a copy of the list, so no walk of the
    // list waits for them.
    for (const auto& connection : connections()) {
        if (connection->isActive()) {
            if (!connection->checkReachability()) {
                toDisconnect.append(connection);
            }
        } else if (connection->getReconnectOnChange() && connection->checkReachability()) {
            toConnect.append(connection);
        }
    }
    for (const auto& connection : std::as_const(toDisconnect)) {
        QFLog::notice(kSubsystem, QStringLiteral("Disconnecting as it is no longer reachable: %1")
                                      .arg(connection->getName()));
        connection->setNoLongerReachable(true);
        connection->disconnectAndSetManualDisconnect(false);
    }
    for (const auto& connection : std::as_const(toConnect)) {
        QFLog::notice(
            kSubsystem,
            QStringLiteral("Connecting as it is now reachable: %1").arg(connection->getName()));
        {
            // The checks ran on a copy: a connection removed meanwhile must stay down, since
            // nothing could take it down again once up. Under the lock so that a removal comes
            // either before this test or after the start; `connect` only starts a thread.
            const std::scoped_lock lock(m_listLock);
            if (idForConnectionLocked(*connection).isEmpty()) {
                continue;
            }
            connection->connect();
        }
        connection->setReconnectOnChange(false);
    }
}

void VPNConnectionManager::dnsChanged() {
    std::shared_ptr<DNSSupport> dns;
    {
        const std::scoped_lock lock(m_listLock);
        dns = m_dnsSupport;
    }
    if (dns) {
        (void)QFConnectionThreads::start([dns] { dns->dnsChangeDetected(); });
    }
}

void VPNConnectionManager::disconnectAll() {
    for (const auto& connection : connections()) {
        if (connection->isActive()) {
            connection->disconnect();
        }
    }
}

qint64 VPNConnectionManager::activeConnectionCount() const {
    const std::scoped_lock lock(m_listLock);
    return m_activeConnections;
}

bool VPNConnectionManager::applicationTerminating() {
    {
        // Counted and marked together, so a connection that goes down meanwhile is seen by the
        // recount in `stateChanged`. Marked in any case: an attempt that began before the count
        // but had set no state yet is taken down when it shows (`stateChanged`).
        const std::scoped_lock lock(m_listLock);
        m_applicationTerminating = true;
        m_activeConnections =
            std::count_if(m_connectionList.cbegin(), m_connectionList.cend(),
                          [](const auto& connection) { return connection->isActive(); });
        if (m_activeConnections == 0) {
            m_quitReplied = true; // answered now
            return true;
        }
    }
    disconnectAll();
    return false;
}

// Sleep and wake.

void VPNConnectionManager::willSleep(std::function<void()> down) {
    const auto all = connections();
    bool anyActive = false;
    for (const auto& connection : all) {
        if (connection->isActive()) {
            anyActive = true;
            connection->setSleepFlag(true);
            connection->disconnect();
        }
    }
    const bool resetNetwork = anyActive && QFPreferences::userPreferences()->boolForKey(
                                               QStringLiteral("ResetNetOnDisconnect"));
    // The wait runs off the main thread, which must go on serving the connections' hops. The
    // application's end cuts it short: the system may sleep at once then.
    const auto wait = [all, down, limit = m_sleepWaitLimit.load(), resetNetwork] {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        const auto anyStillActive = [&] {
            return std::any_of(all.cbegin(), all.cend(),
                               [](const auto& each) { return each->isActive(); });
        };
        bool waiting = true;
        while (waiting && anyStillActive() && std::chrono::steady_clock::now() < deadline) {
            waiting = QFConnectionThreads::sleepFor(std::chrono::milliseconds(50));
        }
        if (waiting && resetNetwork) {
            // The network reset runs after the disconnect.
            (void)QFConnectionThreads::sleepFor(
                std::chrono::duration_cast<std::chrono::milliseconds>(limit / 5));
        }
        if (down) {
            down();
        }
    };
    if (!QFConnectionThreads::start(wait) && down) {
        down(); // the application is ending
    }
}

void VPNConnectionManager::didWakeFromSleep() {
    const bool reconnect =
        QFPreferences::userPreferences()->boolForKey(QStringLiteral("ReconnectOnWake"));
    for (const auto& connection : connections()) {
        if (connection->getSleepFlag()) {
            connection->setSleepFlag(false);
            if (reconnect) {
                connection->connect();
            }
        }
    }
}

// What the connections report: re-emitted on the manager's thread, without waiting for it.

void VPNConnectionManager::stateChanged(qint64 state, VPNGUIConnection& connection) {
    QString id;
    qint64 active = 0;
    bool quitNow = false;
    bool terminating = false;
    {
        // Recounted, tested and marked under the lock: of two connections ending together only
        // one sees the count reach zero, and the quit is answered once.
        const std::scoped_lock lock(m_listLock);
        id = idForConnectionLocked(connection);
        m_activeConnections = std::count_if(m_connectionList.cbegin(), m_connectionList.cend(),
                                            [](const auto& each) { return each->isActive(); });
        active = m_activeConnections;
        terminating = m_applicationTerminating;
        if (m_applicationTerminating && active == 0 && !m_quitReplied) {
            m_quitReplied = true;
            quitNow = true;
        }
    }
    if (terminating && state != VPNGUIConnection::Disconnected &&
        state != VPNGUIConnection::Disconnecting) {
        // An attempt that began before the quit counted the connections: it goes down too, or
        // the quit waits for it in vain. From the main thread, after this report is delivered.
        QMetaObject::invokeMethod(
            this, [held = connection.shared_from_this()] { held->disconnect(); },
            Qt::QueuedConnection);
    }
    std::shared_ptr<DNSSupport> dns;
    {
        const std::scoped_lock lock(m_listLock);
        dns = m_dnsSupport;
    }
    if (dns && connection.getDNSMode() == VPNGUIConnection::DNSFull) {
        if (state == VPNGUIConnection::Connected) {
            dns->connectEvent();
        } else if (state == VPNGUIConnection::Disconnected) {
            dns->disconnectEvent();
        }
    }
    if (state == VPNGUIConnection::Disconnecting || state == VPNGUIConnection::Disconnected) {
        ConnectionPrompts::closeUsernamePasswordFor(&connection);
    }
    updateMenuItemForConnection(id, state, connection.getName());
    if (state == VPNGUIConnection::Connected || state == VPNGUIConnection::Disconnected) {
        notifyUser(state, connection);
    }
    if (state == VPNGUIConnection::Disconnected && !terminating) {
        reconnectConnection(connection.shared_from_this());
    }
    QMetaObject::invokeMethod(
        this,
        [this, id, state, active, quitNow] {
            Q_EMIT connectionStateChanged(id, state);
            Q_EMIT activeConnectionCountChanged(active);
            if (quitNow) {
                Q_EMIT readyToQuit();
            }
        },
        Qt::QueuedConnection);
}

void VPNConnectionManager::updateMenuItemForConnection(const QString& id, qint64 state,
                                                       const QString& name) {
    QMetaObject::invokeMethod(
        this,
        [this, id, state, name] {
            const auto root = getMenuStructure();
            const auto node = root ? root->searchForSubObjectByName(id) : nullptr;
            if (!node || node->isFolder()) {
                return;
            }
            if (const auto item = node->getCocoaMenuItem()) {
                item->setTitle(QFLocalizedStrings::textNamingConnection(
                    state == VPNGUIConnection::Disconnected ? QStringLiteral("CONNECT")
                                                            : QStringLiteral("DISCONNECT"),
                    name));
            }
            if (const auto item = node->getDetailsMenuItem()) {
                item->setTitle(name);
            }
        },
        Qt::QueuedConnection);
}

void VPNConnectionManager::logChanged(qint64 level, const QString& line,
                                      VPNGUIConnection& connection) {
    const QString id = getIdForConnection(connection);
    QMetaObject::invokeMethod(
        this, [this, id, level, line] { Q_EMIT connectionLogChanged(id, level, line); },
        Qt::QueuedConnection);
}

void VPNConnectionManager::trafficRateUpdate(qint64 inRate, qint64 outRate,
                                             VPNGUIConnection& connection) {
    const QString id = getIdForConnection(connection);
    QMetaObject::invokeMethod(
        this, [this, id, inRate, outRate] { Q_EMIT connectionTrafficUpdated(id, inRate, outRate); },
        Qt::QueuedConnection);
}

void VPNConnectionManager::notifyUser(qint64 state, VPNGUIConnection& connection) {
    const QString name = connection.getName();
    if (state == VPNGUIConnection::Connected) {
        const auto address = connection.getIPv4Address();
        const QString description =
            address
                ? QFLocalizedStrings::textFilling(
                      QStringLiteral("The connection %@ has connected with an IP address of %@."),
                      {name, address->address()})
                : QFLocalizedStrings::textNamingConnection(QStringLiteral("GROWLCONNECTEDDESC"),
                                                           name);
        QFNotifications::notifications().sendMessageWithTitle(
            QFLocalizedStrings::textNamingConnection(QStringLiteral("GROWLCONNECTED"), name),
            description, QStringLiteral("connected"));
    } else {
        QString description =
            QFLocalizedStrings::textNamingConnection(QStringLiteral("GROWLDISCONNECTEDDESC"), name);
        if (const QString why = connection.getEndReason(); !why.isEmpty()) {
            description += QLatin1Char(' ') + why;
        }
        QFNotifications::notifications().sendMessageWithTitle(
            QFLocalizedStrings::textNamingConnection(QStringLiteral("GROWLDISCONNECTED"), name),
            description, QStringLiteral("disconnected"));
    }
}

void VPNConnectionManager::reconnectConnection(
    const std::shared_ptr<VPNGUIConnection>& connection) {
    if (!connection->getReconnectOnDisconnect() || connection->getSleepFlag() ||
        connection->getManuallyDisconnected()) {
        return;
    }
    if (connection->getReachabilityFailDisconnected()) {
        connection->setReconnectOnChange(true); // the next network change that reaches it connects
        return;
    }
    if (!connection->hasConnected()) {
        return;
    }
    // The application's end cuts the delay short, and then nothing connects.
    (void)QFConnectionThreads::start([connection, delay = m_reconnectDelay.load()] {
        if (!QFConnectionThreads::sleepFor(delay)) {
            return;
        }
        // The old run still winds down (its reset follows state 2): wait for it, 10 times at most.
        for (int wait = 0; wait < 10 && connection->getConnectionHasStarted(); ++wait) {
            if (!QFConnectionThreads::sleepFor(delay)) {
                return;
            }
        }
        connection->connect();
    });
}

bool VPNConnectionManager::isProxyRequest(const QString& reference) {
    return reference == QStringLiteral("HTTP Proxy") ||
           reference == QStringLiteral("SOCKS Proxy") || reference == QStringLiteral("http_proxy");
}

void VPNConnectionManager::needUsernamePassword(const QString& reference,
                                                VPNGUIConnection& connection,
                                                const QString& prefilledUsername,
                                                const QString& prefilledPassword) {
    const QString id = getIdForConnection(connection);
    const auto answers =
        std::make_shared<ConnectionPromptAnswers>(connection.shared_from_this(), id, reference,
                                                  ConnectionPromptAnswers::Request::credentials);
    if (!prefilledUsername.isEmpty()) {
        ConnectionPrompts::showUsernamePassword(&connection, answers, reference, prefilledUsername,
                                                prefilledPassword);
        return;
    }
    const auto settings = QFPreferences::userPreferences();
    // A proxy's login is never answered with the connection's own user name and password.
    if (settings->boolForKey(QStringLiteral("KeyChainSupport")) && !isProxyRequest(reference)) {
        const QString name = connection.getName();
        const auto stored =
            QFKeychain::lookUpUsernamePassword(connection.getVPNProtocol(), name, id);
        if (stored && stored.value() && !stored.value()->username.isEmpty()) {
            connection.setLoginDetailsInKeychain(true);
            connection.sendUsername(stored.value()->username, stored.value()->password, reference);
            return;
        }
        if (!stored && stored.error().code == QFSecretService::kLockedCode) {
            // A saved login may lie behind the lock: say so before asking for it, or the prompt
            // looks as if it had been forgotten.
            connection.appendToLog(
                0, QStringLiteral("The saved login could not be read: the Keychain is locked."));
            QFUtilities::displayAlertWithTitle(
                QFLocalizedStrings::textNamingConnection(QStringLiteral("KEYCHAINUNREADABLE"),
                                                         name),
                QFLocalizedStrings::textNamingConnection(QStringLiteral("KEYCHAINLOCKEDLOGINDESC"),
                                                         name));
        }
    }
    // What the user types now is not the keychain's: a refusal must not delete stored items.
    connection.setLoginDetailsInKeychain(false);
    const QString username = settings->boolForKey(QStringLiteral("RememberUsername"))
                                 ? settings->stringForKey(QStringLiteral("LastUsername"))
                                 : QString();
    ConnectionPrompts::showUsernamePassword(&connection, answers, reference, username, QString());
}

void VPNConnectionManager::usernamePasswordAuthFailed(VPNGUIConnection& connection) {
    const QString name = connection.getName();
    QString title = QStringLiteral("AUTHFAILED");
    QString text = QStringLiteral("AUTHFAILEDDESC");
    if (connection.getLoginDetailsInKeychain()) {
        // The stored pair was refused: the next attempt asks the user instead.
        QFKeychain::deleteUsernamePasswordWithProtocol(connection.getVPNProtocol(), name,
                                                       getIdForConnection(connection));
        connection.setLoginDetailsInKeychain(false);
        title = QStringLiteral("AUTHFAILEDKEYCHAIN");
        text = QStringLiteral("AUTHFAILEDKEYCHAINDESC");
    }
    QFUtilities::displayAlertWithTitle(QFLocalizedStrings::textNamingConnection(title, name),
                                       QFLocalizedStrings::textNamingConnection(text, name));
}
