/*
 * Carries one VPN connection through its states and does the work each change calls for. connect()
 * hands the attempt to a thread of its own; setState() records each new state and passes it to
 * stateChanged(), which starts or ends the traffic sampler, the interface's DNS registration and
 * the scripts before the delegate is told. The sampler, the reachability check and the attempt run
 * on threads that hold the object alive, so the interface, the traffic figures, the end reason and
 * the delegate each have a lock of their own. The interface has to be attached before Connected is
 * set, because DNS registration does nothing without it.
 */
#include "app/core/connections/VPNGUIConnection.h"

#include "app/core/TolvaneAppDelegate.h"
#include "app/core/connections/ConnectionScripts.h"
#include "app/core/connections/QFInterfaceDNSRegistration.h"
#include "app/core/desktop/QFNetworkUtilities.h"
#include "app/core/desktop/QFNotifications.h"
#include "app/core/support/QFConnectionThreads.h"
#include "app/core/support/QFLocalizedStrings.h"
#include "app/core/support/QFMainQueue.h"
#include "framework/config/QFVPNConfiguration.h"
#include "framework/config/preferences/QFPreferences.h"
#include "framework/core/QFLog.h"
#include "framework/host/QFNetworkInterface.h"
#include "framework/host/QFRoute.h"
#include "framework/host/QFRoutingTable.h"
#include "framework/ipc/QFTolvaneIPCConnection.h"
#include "framework/platform/netlink/QFLinkTable.h"

#include <QDateTime>
#include <QFileInfo>
#include <QHash>
#include <QUuid>

#include <condition_variable>

namespace {

const QString kSubsystem = QStringLiteral("app");

std::shared_ptr<QFPreferences> settings() {
    return QFPreferences::userPreferences();
}

/// The helper's words when it answered `reply` with an error; none when it carried the request
/// out, or did not answer at all (the channel went: nothing to tell of the host).
std::optional<QString> refusal(const QFTolvaneIPCConnection::Reply& reply) {
    if (!reply || reply->value(QStringLiteral("status")) == QStringLiteral("OK")) {
        return std::nullopt;
    }
    return reply->value(QStringLiteral("output")).toStringList().join(QLatin1Char(' '));
}

/// The global helper channel, fetched from the application delegate on the main thread.
std::shared_ptr<QFTolvaneIPCConnection> globalChannel() {
    // The caller waits until the main thread has run the block, which is why `channel` can be
    // captured by reference. It stays null without a delegate, and callers test for that.
    std::shared_ptr<QFTolvaneIPCConnection> channel;
    QFMainQueue::performSync([&] {
        if (const auto delegate = TolvaneAppDelegate::shared()) {
            channel = delegate->getTolvaneIPCForRequest();
        }
    });
    return channel;
}

} // namespace

// connect() and the sampler call shared_from_this(), so a connection has to be owned by a
// shared_ptr; make_shared sees to that.
std::shared_ptr<VPNGUIConnection>
VPNGUIConnection::connectionWithConfiguration(std::unique_ptr<QFVPNConfiguration> configuration) {
    return std::make_shared<VPNGUIConnection>(std::move(configuration));
}

// A null configuration is replaced by the one QFVPNConfiguration::configuration() supplies,
// because the methods below dereference m_vpnConfiguration without a test.
VPNGUIConnection::VPNGUIConnection(std::unique_ptr<QFVPNConfiguration> configuration)
    : m_uuid(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()),
      m_vpnConfiguration(configuration ? std::move(configuration)
                                       : QFVPNConfiguration::configuration()) {
    // No shared_ptr owns the object yet, so nothing that setToDefaults() calls may use
    // shared_from_this(): it would throw std::bad_weak_ptr.
    VPNGUIConnection::setToDefaults();
}

VPNGUIConnection::~VPNGUIConnection() {
    m_trackTrafficRates = false;
}

// Writes m_state directly instead of going through setState(), so a reset runs no scripts, sends
// no helper request and tells the delegate of no state change. It also drops the interface, whose
// name destroyInterface() needs: a registered connection has to reach Disconnected before it is
// reset.
void VPNGUIConnection::setToDefaults() {
    m_state = Disconnected;
    m_connectedTime = 0;
    changeSession([](SessionValues& values) { values = SessionValues(); });
    {
        const std::scoped_lock lock(m_interfaceLock);
        m_networkInterface.reset();
    }
    stopTrafficSampler();
    {
        const std::scoped_lock lock(m_trafficLock);
        // The window starts full of zeros. The sampler adds one entry and removes the oldest under
        // the same lock, so a reader finds kTrafficWindow entries from the first moment on.
        m_trafficInRates = QList<qint64>(kTrafficWindow, 0);
        m_trafficOutRates = QList<qint64>(kTrafficWindow, 0);
        m_currentTrafficRateIn = 0;
        m_currentTrafficRateOut = 0;
        m_lastTrafficIn = 0;
        m_lastTrafficOut = 0;
        m_firstTrafficRateRead = true;
    }
    m_loginDetailsInKeychain = false;
    m_hasStarted = false;
    m_hasConnected = false;
    m_manuallyDisconnected = false;
    m_reachabilityFailDisconnected = false;
    m_noLongerReachable = false;
    {
        const std::scoped_lock lock(m_endReasonLock);
        m_engineEndReason.clear();
    }
    m_allIPv4Traffic = false;
    m_allIPv6Traffic = false;
    m_attemptActive = false;
}

// Returns as soon as the thread is started; how the attempt fares shows in the state and the
// delegate's calls. In a state other than Disconnected the call does nothing.
void VPNGUIConnection::connect() {
    if (getState() != Disconnected) {
        return;
    }
    bool idle = false;
    // Two callers can both have seen Disconnected above. The exchange turns false into true for
    // just one of them, and the other leaves without starting a second thread.
    if (!m_attemptActive.compare_exchange_strong(idle, true)) {
        return; // an attempt was started and has not set its first state yet
    }
    // The thread holds the connection alive until its attempt is over.
    const bool started = QFConnectionThreads::start([self = shared_from_this()] {
        // Caught here so that a failure is logged under the connection's name and does not leave
        // the thread's function.
        try {
            self->connectionProcessing();
        } catch (const std::exception& error) {
            QFLog::error(kSubsystem, QStringLiteral("connection %1: processing failed: %2")
                                         .arg(self->getName(), QString::fromUtf8(error.what())));
        }
    });
    if (!started) {
        m_attemptActive = false; // the application is ending: no attempt begins now
    }
}

// Only asks for the end, by setting Disconnecting. A call that comes while the connection is
// already going down is ignored, so the first caller's `manual` stands.
void VPNGUIConnection::disconnectAndSetManualDisconnect(bool manual) {
    const qint64 state = getState();
    if (state == Disconnected || state == Disconnecting) {
        return;
    }
    // Set before the state, since setState() calls the delegate at once and a receiver that asks
    // getEndReason() must find the flag in place.
    m_manuallyDisconnected = manual;
    setState(Disconnecting);
}

void VPNGUIConnection::setEngineEndReason(const QString& word) {
    const std::scoped_lock lock(m_endReasonLock);
    m_engineEndReason = word;
}

// Picks the reason by rank: a manual disconnect gives an empty text, then the engine's word
// counts, and the reachability flags are asked only when there is no word. A word that is not a
// key of kWords gives an empty text too.
QString VPNGUIConnection::getEndReason() const {
    if (m_manuallyDisconnected) {
        return {};
    }
    QString word;
    {
        // Held for the copy alone; the lookup and the translation run unlocked.
        const std::scoped_lock lock(m_endReasonLock);
        word = m_engineEndReason;
    }
    // The engine's "Authentication attempt aborted" or a bare Disconnected says nothing of a
    // proxy's refusal or a server that went away: these say it as a user would.
    static const QHash<QString, QString> kWords = {
        {QStringLiteral("proxy"),
         QStringLiteral("The HTTP proxy refused the connection to the server.")},
        {QStringLiteral("server"), QStringLiteral("The server ended the session.")},
        {QStringLiteral("network"),
         QStringLiteral("The network connection to the server was lost.")},
        {QStringLiteral("unreachable"),
         QStringLiteral("The server could not be reached over the network.")},
    };
    // With the word "proxy" and m_noLongerReachable set, the answer stays "proxy". With no word
    // and both flags set it is "network", as that flag is tested first.
    if (word.isEmpty() && m_noLongerReachable) {
        word = QStringLiteral("network");
    } else if (word.isEmpty() && m_reachabilityFailDisconnected) {
        word = QStringLiteral("unreachable");
    }
    const auto found = kWords.constFind(word);
    return found != kWords.cend() ? QFLocalizedStrings::text(*found) : QString();
}

// The exchange stores the new state and yields the old one in a single step, so a change by
// another thread cannot slip in between. The work in stateChanged() runs on the caller's thread,
// scripts and helper requests included, and is done when this returns. Setting the same state
// again repeats that work.
void VPNGUIConnection::setState(qint64 state) {
    m_previousState = m_state.exchange(state);
    appendToLog(5, QStringLiteral("State changed to %1").arg(stateName(state)));
    stateChanged(state);
}

// The delegate comes last, so it hears of a state whose work is done. Disconnected can follow an
// attempt that never got an interface; destroyInterface() then returns early.
void VPNGUIConnection::stateChanged(qint64 state) {
    if (state == Disconnected) {
        stopTrafficSampler();
        destroyInterface();
        runDisconnectedScript();
        if (settings()->boolForKey(QStringLiteral("ResetNetOnDisconnect"))) {
            QFNetworkUtilities::resetNetwork();
        }
    } else if (state == Connected) {
        m_connectedTime = QDateTime::currentSecsSinceEpoch();
        startTrafficSampler();
        registerInterface();
        runConnectedScript();
        m_hasConnected = true;
    }
    if (const auto receiver = delegate()) {
        receiver->stateChanged(state, *this);
    }
}

void VPNGUIConnection::appendToLog(qint64 level, const QString& message) {
    m_log.append(message);
    if (const auto receiver = delegate()) {
        receiver->logChanged(level, message, *this);
    }
}

QStringList VPNGUIConnection::getLog() const {
    return m_log.lines();
}

QString VPNGUIConnection::getLogAsString() const {
    return m_log.lines().join(QLatin1Char('\n'));
}

// Level -1 with an empty text tells the delegate that the log was emptied, not that a line was
// added; the lines written in this code use levels 0, 2 and 5.
void VPNGUIConnection::clearLog() {
    m_log.clear();
    if (const auto receiver = delegate()) {
        receiver->logChanged(-1, QString(), *this);
    }
}

// Both figures are read under one lock, so they belong to the same sample.
VPNGUIConnection::TrafficPair VPNGUIConnection::getTrafficRates() const {
    const std::scoped_lock lock(m_trafficLock);
    return {m_currentTrafficRateIn, m_currentTrafficRateOut};
}

// These are the interface's own counters as last read, not a sum kept here. They move only when
// getInterfaceTrafficRates() runs, and start low again after the interface's counters were reset.
VPNGUIConnection::TrafficPair VPNGUIConnection::getTrafficTotals() const {
    const std::scoped_lock lock(m_trafficLock);
    return {m_lastTrafficIn, m_lastTrafficOut};
}

std::pair<QList<qint64>, QList<qint64>> VPNGUIConnection::getTrafficRateList() const {
    const std::scoped_lock lock(m_trafficLock);
    return {m_trafficInRates, m_trafficOutRates};
}

// Gives the bytes counted since the previous call, so the figure is per sampling interval,
// whatever its length. Readings of 1000, 1600 and 200 give 600 for the second and 200 for the
// third, which fell below its predecessor. Each call moves the baseline: a further caller beside
// the sampler would take bytes out of the sampler's next figure.
VPNGUIConnection::TrafficPair VPNGUIConnection::getInterfaceTrafficRates() {
    const auto interface = getNetworkInterface();
    if (!interface) {
        return {};
    }
    // Read before the lock is taken, so the getters for the rates do not wait for the interface.
    const trafficPair counters = interface->getTraffic();
    const auto in = static_cast<qint64>(counters.in);
    const auto out = static_cast<qint64>(counters.out);
    const std::scoped_lock lock(m_trafficLock);
    TrafficPair rates;
    // The first reading only sets the baseline. The interface may have counted traffic before, and
    // that would otherwise show up as one huge rate.
    if (m_firstTrafficRateRead) {
        m_firstTrafficRateRead = false;
    } else {
        // A counter below the last reading was reset (the interface came anew): count from 0.
        rates.in = in < m_lastTrafficIn ? in : in - m_lastTrafficIn;
        rates.out = out < m_lastTrafficOut ? out : out - m_lastTrafficOut;
    }
    m_lastTrafficIn = in;
    m_lastTrafficOut = out;
    return rates;
}

// The session number tells samplers apart when a stop is followed quickly by a start. If session 4
// runs, the stop makes the number 5 and the start makes it 6; the old thread may find
// m_trackTrafficRates true again, but 4 is not 6, so it ends and no two samplers feed the history.
void VPNGUIConnection::startTrafficSampler() {
    m_trackTrafficRates = true;
    const std::uint64_t session = ++m_trafficSession;
    (void)QFConnectionThreads::start(
        [self = shared_from_this(), session] { self->trackTrafficRates(session); });
}

void VPNGUIConnection::stopTrafficSampler() {
    m_trackTrafficRates = false;
    ++m_trafficSession;
    // A sampler waiting for its next sample returns now, not a second later.
    QFConnectionThreads::wake();
}

// Waits before it samples, so the first figure comes one interval after the start. The interval is
// loaded anew for each wait, so a changed value counts from the next round.
void VPNGUIConnection::trackTrafficRates(std::uint64_t session) {
    const auto stopped = [this, session] {
        return !m_trackTrafficRates || m_trafficSession != session;
    };
    while (QFConnectionThreads::sleepFor(m_sampleInterval.load(), stopped)) {
        // Takes m_trafficLock itself, so it has to be called before the block below takes that
        // lock.
        const TrafficPair rates = getInterfaceTrafficRates();
        {
            const std::scoped_lock lock(m_trafficLock);
            m_trafficInRates.append(rates.in);
            m_trafficOutRates.append(rates.out);
            while (m_trafficInRates.size() > kTrafficWindow) {
                m_trafficInRates.removeFirst();
            }
            while (m_trafficOutRates.size() > kTrafficWindow) {
                m_trafficOutRates.removeFirst();
            }
            m_currentTrafficRateIn = rates.in;
            m_currentTrafficRateOut = rates.out;
        }
        // Called after the lock is released, so the receiver may ask for getTrafficRates() or the
        // history from within the call.
        if (const auto receiver = delegate()) {
            receiver->trafficRateUpdate(rates.in, rates.out, *this);
        }
    }
}

// Works on one copy of the session values, so that servers, gateways and mode come from the same
// moment even if another thread changes the session meanwhile.
QVariantMap VPNGUIConnection::interfaceDNSContent() const {
    const SessionValues values = session();
    QFInterfaceDNSRegistration registration;
    registration.dnsServers = values.dnsServers;
    registration.winsServers = values.winsServers;
    registration.searchDomains = values.dnsSearchDomains;
    registration.ipv4Gateway =
        values.ipv4GatewayAddress ? values.ipv4GatewayAddress->address() : QString();
    registration.ipv6Gateway =
        values.ipv6GatewayAddress ? values.ipv6GatewayAddress->address() : QString();
    registration.fullDNS = values.dnsMode == DNSFull;
    // The IPv4 address wins when the server has both; the IPv6 one is used only without it.
    if (values.serverExternalIPv4Address) {
        registration.vpnServer = values.serverExternalIPv4Address->address();
    } else if (values.serverExternalIPv6Address) {
        registration.vpnServer = values.serverExternalIPv6Address->address();
    }
    registration.proxyServers = values.proxyServers;
    registration.allIPv4Traffic = m_allIPv4Traffic;
    registration.allIPv6Traffic = m_allIPv6Traffic;
    const auto interface = getNetworkInterface();
    registration.interface = interface ? interface->getInterfaceName() : QString();
    return registration.content(*m_vpnConfiguration);
}

// Uses the same conditions as destroyInterface(), so the two requests stay paired as long as DNS
// mode and interface do not change in between. Without a helper channel nothing is sent and
// nothing reported.
void VPNGUIConnection::registerInterface() {
    const auto interface = getNetworkInterface();
    if (getDNSMode() == DNSOff || !interface || interface->getInterfaceName().isEmpty()) {
        return;
    }
    if (const auto channel = globalChannel()) {
        // Without them the host keeps resolving names its own way: the connection stays up, and
        // the user hears why.
        if (const auto why = refusal(
                channel->sendMessage(QStringLiteral("setInterfaceDNS"), interfaceDNSContent()))) {
            // The helper's final full stop is dropped because the sentence added below brings its
            // own: "Failed." becomes "Failed. The connection stays up without them."
            QString message = *why;
            if (message.endsWith(QLatin1Char('.'))) {
                message.chop(1);
            }
            reportDNSFailure(message + QStringLiteral(". The connection stays up without them."));
        }
    }
}

void VPNGUIConnection::destroyInterface() {
    const auto interface = getNetworkInterface();
    if (getDNSMode() == DNSOff || !interface || interface->getInterfaceName().isEmpty()) {
        return;
    }
    if (const auto channel = globalChannel()) {
        if (const auto why = refusal(channel->sendMessage(
                QStringLiteral("removeInterfaceDNS"),
                {{QStringLiteral("interface"), interface->getInterfaceName()}}))) {
            reportDNSFailure(*why);
        }
    }
}

void VPNGUIConnection::reportDNSFailure(const QString& message) {
    appendToLog(2, message);
    QFNotifications::notifications().sendMessageWithTitle(getName(), message,
                                                          QStringLiteral("dnsFailed"));
}

// An empty optional means that the script was not readable or its run gave no result; an empty
// string means that it ran and said nothing. The caller waits for the script to end.
std::optional<QString> VPNGUIConnection::runScript(const QString& path) {
    if (!QFileInfo(path).isFile() || !QFileInfo(path).isReadable()) {
        return std::nullopt;
    }
    const std::optional<QStringList> output =
        ConnectionScripts::run(path, m_vpnConfiguration->getSavePathParentDirectory());
    if (!output) {
        return std::nullopt;
    }
    // Trimmed so that a trailing line break does not spoil the exact comparison in
    // runPreConnectScript().
    const QString result = output->join(QLatin1Char('\n')).trimmed();
    if (!result.isEmpty()) {
        appendToLog(0, QStringLiteral("AppleScript returned result: %1").arg(result));
    }
    return result;
}

// A relative path counts from the profile's folder: "up.scpt" for a profile in /a/b gives
// /a/b/up.scpt. Whether the file exists is left to runScript().
std::optional<QString> VPNGUIConnection::scriptPath(const QString& metaCommand) const {
    const QString path = m_vpnConfiguration->getFirstParameterForMetaCommand(metaCommand);
    if (path.isEmpty()) {
        return std::nullopt;
    }
    if (path.startsWith(QLatin1Char('/'))) {
        return path;
    }
    return m_vpnConfiguration->getSavePathParentDirectory() + QLatin1Char('/') + path;
}

// Only the exact answer "TolvaneNoConnect" holds the connection back. No script named, an
// unreadable one, a failed run or another answer lets it go on.
bool VPNGUIConnection::runPreConnectScript() {
    const auto path = scriptPath(QStringLiteral("preconnectscript"));
    return !path || runScript(*path) != std::optional<QString>(QStringLiteral("TolvaneNoConnect"));
}

void VPNGUIConnection::runGlobalScript(const QString& settingKey) {
    const QString path = settings()->stringForKey(settingKey);
    if (!path.isEmpty()) {
        runScript(path);
    }
}

void VPNGUIConnection::runConnectedScript() {
    if (const auto path = scriptPath(QStringLiteral("connectedscript"))) {
        runScript(*path);
        runGlobalScript(QStringLiteral("globalConnectedScript"));
    }
}

void VPNGUIConnection::runDisconnectedScript() {
    if (const auto path = scriptPath(QStringLiteral("disconnectedscript"))) {
        runScript(*path);
        runGlobalScript(QStringLiteral("globalDisconnectedScript"));
    }
}

// Judges by the host's routing and link tables alone, without contacting the address. It passes
// when a route exists, the route's link is up and running, and the route does not lead into this
// connection's own tunnel, which says nothing about reaching the server from outside.
bool VPNGUIConnection::testAddress(const QFIPAddress& address) {
    const QString text = address.address();
    const auto found = QFRoutingTable::getRouteForAddress(address, false);
    // A failed lookup and a lookup that found no route are separate results; both count as not
    // reachable.
    if (!found.ok() || !found.value()) {
        appendToLog(0, QStringLiteral("Testing address: %1 Not Reachable").arg(text));
        return false;
    }
    const QFRoute& route = *found.value();
    const auto link = QFLinkTable::link(route.interface());
    if (!link.ok() || !link.value().up || !link.value().running) {
        appendToLog(
            0, QStringLiteral("Testing address: %1 Route points to inactive interface").arg(text));
        return false;
    }
    const auto tunnel = getNetworkInterface();
    if (tunnel && route.interface() == tunnel->getInterfaceName()) {
        appendToLog(0,
                    QStringLiteral("Testing address: %1 Route points into VPN network").arg(text));
        appendToLog(
            0, QStringLiteral("Route: %1 %2")
                   .arg(route.getNetwork() ? route.getNetwork()->shortAddressAndMask() : QString(),
                        route.interface()));
        return false;
    }
    return true;
}

// Blocks the caller for at most the configured number of seconds, while the name lookup, which may
// take longer, runs on another thread. One address that passes testAddress() is enough. A failed
// lookup, a timeout and an ending application all give false.
bool VPNGUIConnection::checkAddressReachability(const QString& addressOrHost, int ipVersion) {
    struct Check {
        std::mutex lock; // guards done, reachable
        std::condition_variable finished;
        bool done = false;
        bool reachable = false;
    };
    const auto check = std::make_shared<Check>();
    const auto limit =
        std::chrono::seconds(settings()->integerForKey(QStringLiteral("ReachabilityCheckTimeout")));
    // The check is shared: an answer later than the limit lands in it unread.
    const bool started = QFConnectionThreads::start([self = shared_from_this(), check,
                                                     addressOrHost, ipVersion] {
        bool reachable = false;
        const QStringList addresses =
            QFNetworkUtilities::dnsLookupAddress(addressOrHost, ipVersion);
        if (addresses.isEmpty()) {
            self->appendToLog(0, QStringLiteral("DNS resolution failed for %1").arg(addressOrHost));
        }
        for (const QString& address : addresses) {
            if (self->testAddress(QFIPAddress(address))) {
                reachable = true;
                break;
            }
        }
        // Taken only to hand over the result. Held during the lookup, it would keep wait_for()
        // from returning at its limit, since that has to get the mutex back first.
        const std::scoped_lock lock(check->lock);
        check->reachable = reachable;
        check->done = true;
        check->finished.notify_all();
    });
    if (!started) {
        return false; // the application is ending
    }
    std::unique_lock lock(check->lock);
    // The predicate covers a thread that finished before the wait began, and wake-ups without a
    // result. With a limit of 0 it is merely a look at whether the answer is already there.
    return check->finished.wait_for(lock, limit, [&] { return check->done; }) && check->reachable;
}

// A refusal is only logged and the caller is not told. Mind the order: the utility takes the
// gateway before the mask, the reverse of this method.
void VPNGUIConnection::applyManualIPv4Address(const QString& address, const QString& mask,
                                              const QString& gateway) {
    const auto interface = getNetworkInterface();
    const QString name = interface ? interface->getInterfaceName() : QString();
    if (!QFNetworkUtilities::setIPAddress(address, gateway, mask, name)) {
        appendToLog(2, QStringLiteral("The manual address %1/%2 was not applied to %3: the helper "
                                      "does not set addresses")
                           .arg(address, mask, name));
    }
}

// As for IPv4, with a prefix length for the mask. The arg() calls are chained because the form
// that takes several values at once accepts only strings, and the prefix is a number.
void VPNGUIConnection::applyManualIPv6Address(const QString& address, qint64 prefix,
                                              const QString& gateway) {
    const auto interface = getNetworkInterface();
    const QString name = interface ? interface->getInterfaceName() : QString();
    if (!QFNetworkUtilities::setIPv6Address(address, gateway, prefix, name)) {
        appendToLog(2, QStringLiteral("The manual address %1/%2 was not applied to %3: the helper "
                                      "does not set addresses")
                           .arg(address)
                           .arg(prefix)
                           .arg(name));
    }
}

// The new object is attached before the lock is taken, so readers never meet a half-attached
// interface. If it has no name afterwards, null is stored in its place, and an earlier interface
// is dropped as well.
void VPNGUIConnection::attachNetworkInterface(const QString& name) {
    auto interface = std::make_shared<QFNetworkInterface>();
    interface->attachToExistingInterface(name, false);
    const std::scoped_lock lock(m_interfaceLock);
    m_networkInterface = interface->getInterfaceName().isEmpty() ? nullptr : interface;
}

// The returned pointer keeps the interface alive for the caller, even if another thread replaces
// or resets it meanwhile.
std::shared_ptr<QFNetworkInterface> VPNGUIConnection::getNetworkInterface() const {
    const std::scoped_lock lock(m_interfaceLock);
    return m_networkInterface;
}

// Authenticating is named here; the other states get their names from QFConnectionState.
QString VPNGUIConnection::stateName(qint64 state) {
    return state == Authenticating ? QStringLiteral("Authenticating")
                                   : QFConnectionState::name(state);
}

QString VPNGUIConnection::getDNSModeAsString() const {
    return QFDNSMode::name(getDNSMode());
}

// `edit` runs with m_profileLock held, so it should be short and must not call getName() on this
// connection, which takes the same lock.
void VPNGUIConnection::editVPNConfiguration(const std::function<void(QFVPNConfiguration&)>& edit) {
    const std::scoped_lock lock(m_profileLock);
    edit(*m_vpnConfiguration);
}

QString VPNGUIConnection::getName() const {
    // Read from the connection's threads as well (log lines, notifications).
    const QString name = [this] {
        // The lock ends with the lambda, so the translation of the fallback name is looked up
        // without it.
        const std::scoped_lock lock(m_profileLock);
        return m_vpnConfiguration->displayName();
    }();
    return name.isEmpty() ? QFLocalizedStrings::text(QStringLiteral("Unnamed Connection")) : name;
}

// Counts from the time stateChanged() noted at Connected. Other states give 0, so the stamp of an
// earlier session is not counted on.
qint64 VPNGUIConnection::getTimeConnected() const {
    if (getState() != Connected) {
        return 0;
    }
    return QDateTime::currentSecsSinceEpoch() - m_connectedTime;
}

QString VPNGUIConnection::getTimeConnectedString() const {
    if (getState() != Connected) {
        return {};
    }
    return timeConnectedText(getTimeConnected());
}

// Splits the seconds into units and leaves out those that are zero: 93784 gives "1 day, 2 hours, 3
// minutes, 4 seconds", and 3605 gives "1 hour, 5 seconds". For 0 the text is empty.
QString VPNGUIConnection::timeConnectedText(qint64 seconds) {
    // The operators work from left to right: for 93784 the hours are 93784 % 86400 = 7384, then
    // 7384 / 3600 = 2.
    const qint64 counts[] = {seconds / 86400, seconds % 86400 / 3600, seconds % 3600 / 60,
                             seconds % 60};
    const char* const words[][2] = {
        {"day", "days"}, {"hour", "hours"}, {"minute", "minutes"}, {"second", "seconds"}};
    QStringList parts;
    for (std::size_t unit = 0; unit < std::size(counts); ++unit) {
        if (counts[unit] >= 1) {
            // Singular and plural are looked up as separate words, so a translation need not build
            // one from the other.
            const QString word = QFLocalizedStrings::text(
                QString::fromLatin1(words[unit][counts[unit] == 1 ? 0 : 1]));
            parts.append(QStringLiteral("%1 %2").arg(counts[unit]).arg(word));
        }
    }
    return parts.join(QStringLiteral(", "));
}

// Empty both without an interface and for an interface that has no Ethernet address.
QString VPNGUIConnection::getEtherAddress() const {
    const auto interface = getNetworkInterface();
    const auto ether = interface ? interface->getEthernetAddress() : std::nullopt;
    return ether ? ether->address() : QString();
}

bool VPNGUIConnection::getConnectOnStartFlag() const {
    return m_vpnConfiguration->getFirstParameterForMetaCommand(QStringLiteral("startonopen")) ==
           QStringLiteral("true");
}

// On unless the profile says exactly "false", so a profile without the command reconnects.
// getConnectOnStartFlag() is the other way round and needs an explicit "true".
bool VPNGUIConnection::getReconnectOnDisconnect() const {
    return m_vpnConfiguration->getFirstParameterForMetaCommand(QStringLiteral("autoreconnect")) !=
           QStringLiteral("false");
}

// Turns the weak pointer into a strong one, which keeps the receiver alive for the caller's whole
// call; it is null when the receiver is gone or was never set. The lock is released on return, so
// a receiver may call setDelegate() while it is being notified.
std::shared_ptr<QFVPNGUIConnectionDelegate> VPNGUIConnection::delegate() const {
    const std::scoped_lock lock(m_delegateLock);
    return m_delegate.lock();
}

// Held weakly: the connection does not keep its receiver alive, and a null pointer ends the
// notifications.
void VPNGUIConnection::setDelegate(std::weak_ptr<QFVPNGUIConnectionDelegate> delegate) {
    const std::scoped_lock lock(m_delegateLock);
    m_delegate = std::move(delegate);
}
