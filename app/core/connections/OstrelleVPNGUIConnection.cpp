/*
 * Runs a VPN session by starting an engine through the helper and turning its messages into log
 * lines, session values and state changes. connectionProcessing prepares the attempt and starts
 * the engine; the channel's callbacks put events in the attempt's queue, and runEventLoop hands
 * them in order to handleEvent. Control lines gather addresses, routes and DNS servers, which
 * connectedProcessing merges with the profile before the state becomes Connected. A disconnect
 * works through fields under m_attemptLock, because the channel may not exist yet or its start may
 * still be unanswered. disconnectedProcessing then resets those fields and closes the channel.
 */
#include "app/core/connections/OstrelleVPNGUIConnection.h"

#include "app/core/desktop/QFOperatingSystem.h"
#include "app/core/support/QFLocalizedStrings.h"
#include "app/core/support/QFQueue.h"
#include "app/core/support/QFUtilities.h"
#include "framework/config/QFOstrelleConfiguration.h"
#include "framework/config/preferences/QFPreferences.h"
#include "framework/core/QFLog.h"
#include "framework/core/QFPaths.h"
#include "framework/ipc/QFTolvaneIPCConnection.h"
#include "framework/net/QFCertificate.h"

namespace {

const QString kSubsystem = QStringLiteral("connection");
// Names the helper's id for the connection both in the reply to the start request and in the
// disconnect message, so the two must stay the same key.
const QString kUUID = QStringLiteral("connectionUUID");
const QString kReference = QStringLiteral("reference");
const QString kSeparator = QStringLiteral(", ");
/// How long an attempt's end waits for its channel's threads; they end as soon as the output queued
/// for the helper is written.
constexpr std::chrono::milliseconds kChannelCloseLimit{5000};

// Replaces a null configuration by an empty one, so that m_profile, a reference, has an object to
// refer to.
std::unique_ptr<QFOstrelleConfiguration>
orEmptyProfile(std::unique_ptr<QFOstrelleConfiguration> configuration) {
    return configuration ? std::move(configuration) : std::make_unique<QFOstrelleConfiguration>();
}

// Keeps the first occurrence and its place in the list, so whoever appends earlier decides the
// order.
void appendOnce(QStringList& list, const QString& text) {
    if (!list.contains(text)) {
        list.append(text);
    }
}

} // namespace

// startConnection calls shared_from_this, which throws unless a shared_ptr owns the object;
// creating connections here meets that condition.
std::shared_ptr<OstrelleVPNGUIConnection> OstrelleVPNGUIConnection::connectionWithConfiguration(
    std::unique_ptr<QFOstrelleConfiguration> configuration) {
    return std::make_shared<OstrelleVPNGUIConnection>(std::move(configuration));
}

// The downcast for m_profile holds because the base class has just been given a
// QFOstrelleConfiguration. The base is constructed before the members, so its configuration is
// there to refer to. The closing setToDefaults creates the first event queue; until then
// m_processingQueue is null.
OstrelleVPNGUIConnection::OstrelleVPNGUIConnection(
    std::unique_ptr<QFOstrelleConfiguration> configuration)
    : VPNGUIConnection(orEmptyProfile(std::move(configuration))),
      m_profile(static_cast<QFOstrelleConfiguration&>(mutableVPNConfiguration())),
      m_helperSocketPath(QFPaths::path(QFPaths::Key::HelperSocket)) {
    m_vpnProtocol = QStringLiteral("ostrellessl");
    m_vpnProtocolDisplayName = QStringLiteral("Ostrelle SSL");
    OstrelleVPNGUIConnection::setToDefaults();
}

OstrelleVPNGUIConnection::~OstrelleVPNGUIConnection() = default;

// Clears what one attempt learned and gives the next one a queue of its own, so events left over
// from an ended attempt stay in the old queue. The trust evaluator and the helper socket path are
// settings, not attempt data, and are kept. The two locks are taken one after the other, not
// nested, so no lock order arises between them.
void OstrelleVPNGUIConnection::setToDefaults() {
    VPNGUIConnection::setToDefaults();
    m_serverAssignedDNS.clear();
    m_serverAssignedWINS.clear();
    {
        const std::scoped_lock lock(m_attemptLock);
        m_connectionIPC.reset();
        m_processingQueue = QFQueue::queue();
        m_helperConnectionUUID.clear();
        m_disconnectPending = false;
        // Lifts the withdrawal that a disconnect may have left, otherwise the next startConnection
        // would return Withdrawn.
        m_processQueue = true;
        m_clientIdentityPem.clear();
        m_identityPromptOpen = false;
        m_trustPromptCancelled = false;
    }
    m_authenticationToken.clear();
    m_suspended = false;
    {
        const std::scoped_lock lock(m_routesLock);
        m_ipv4Routes.clear();
    }
    m_ipv4Mask.reset();
    // Below zero means the server pushed no mode; connectedProcessing tests for that.
    m_pushedDNSMode = -1;
    m_serverCertificate.reset();
    m_httpProxyServer.clear();
    m_trustedCertificates.clear();
}

int OstrelleVPNGUIConnection::getPort() const {
    return m_profile.getPort();
}

int OstrelleVPNGUIConnection::getWebPort() const {
    return m_profile.getWebPort();
}

QString OstrelleVPNGUIConnection::getServerExternalAddress() const {
    // This is the remote address as the profile states it, not the one the engine reports as
    // ServExternalIPv4Address, which goes into the session.
    return m_profile.getRemoteAddress();
}

QList<QFIPNetwork> OstrelleVPNGUIConnection::getIPv4Routes() const {
    const std::scoped_lock lock(m_routesLock);
    return m_ipv4Routes;
}

void OstrelleVPNGUIConnection::setTrustEvaluator(TrustEvaluator evaluator) {
    const std::scoped_lock lock(m_attemptLock);
    // Stored under the lock because the caller's thread need not be the processing thread that
    // runs the attempt.
    m_evaluator = std::move(evaluator);
}

// The attempt.

void OstrelleVPNGUIConnection::connectionProcessing() {
    VPNGUIConnection::connectionProcessing();
    logHeader();
    setState(Connecting);
    // A refusal by the script ends the attempt before a channel exists, so state and reset suffice
    // and disconnectedProcessing is not needed. The same holds for the reachability failure below.
    if (!runPreConnectScript()) {
        appendToLog(1, QFLocalizedStrings::text(
                           QStringLiteral("Before Connect script terminated connection attempt.")));
        setState(Disconnected);
        setToDefaults();
        return;
    }
    // Must come before the reachability check, which may test the proxy's address, and before the
    // start, which sends the profile text with the http-proxy command in it.
    applyHttpProxy();
    appendToLog(0, QFLocalizedStrings::text(
                       QStringLiteral("Checking reachability status of connection...")));
    if (!checkReachability()) {
        appendToLog(2, QFLocalizedStrings::text(
                           QStringLiteral("Connection is not reachable. Disconnecting.")));
        setReachabilityFailDisconnected(true);
        setState(Disconnected);
        setToDefaults();
        return;
    }
    appendToLog(0, QFLocalizedStrings::text(
                       QStringLiteral("Connection is reachable. Starting connection attempt.")));
    // A shared copy taken under the lock, so the loop keeps reading this attempt's queue even if
    // the member is replaced by a reset.
    std::shared_ptr<QFQueue> queue;
    {
        const std::scoped_lock lock(m_attemptLock);
        queue = m_processingQueue;
    }
    // Failed and Withdrawn skip the loop but still pass through disconnectedProcessing, which
    // reports the state and resets. The flag is tested again because it can be cleared from
    // another thread.
    if (startConnection() == Start::Started && m_processQueue) {
        runEventLoop(queue);
    }
    disconnectedProcessing();
}

void OstrelleVPNGUIConnection::logHeader() {
    appendToLog(0, QStringLiteral("%1 Mac %2 (%3)")
                       .arg(QStringLiteral("Tolvane"), QFUtilities::appVersionNumber(),
                            QFUtilities::appBuildNumber()));
    appendToLog(0, QStringLiteral("Tolvane %1 Engine Started").arg(getVPNProtocolDisplayName()));
    appendToLog(0,
                QStringLiteral("Running on %1").arg(QFOperatingSystem::running().nameAndVersion()));
    appendToLog(0, QStringLiteral("---------"));
}

// Brings the profile's http-proxy command in line with the user's preferences and saves the
// profile when it changes it. Without a usable host and port, a command already in the profile is
// removed. A failed save is logged and the attempt goes on with the command as set in memory.
void OstrelleVPNGUIConnection::applyHttpProxy() {
    const auto settings = QFPreferences::userPreferences();
    const QString type = settings->stringForKey(QStringLiteral("ProxyServerType"));
    QString host;
    qint64 port = 0;
    if (type == QStringLiteral("http")) {
        host = settings->stringForKey(QStringLiteral("ProxyServerAddress"));
        port = settings->integerForKey(QStringLiteral("ProxyServerPort"));
        // Port 0 stands for no port: address "proxy.example" with port 0 ends up with an empty
        // host and takes the branch that removes the command.
        if (port == 0) {
            host.clear();
        }
    } else if (type == QStringLiteral("system-http")) {
        if (const auto proxy = QFUtilities::getSystemProxyForType(QStringLiteral("HTTP"))) {
            host = proxy->first;
            port = proxy->second;
        }
    }
    if (!host.isEmpty() && port != 0) {
        const QString portText = QString::number(port);
        // Saved under the profile's lock: what is written back holds every edit made so far.
        const QFStatus saved = withProfile([&](QFVPNConfiguration&) {
            m_profile.setCommand(QStringLiteral("http-proxy"),
                                 {host, portText, QStringLiteral("auto")});
            return m_profile.save();
        });
        if (!saved.ok()) {
            QFLog::error(kSubsystem, saved.error().message);
        }
        m_httpProxyServer = host;
        appendToLog(0, QFLocalizedStrings::textFilling(
                           QStringLiteral("HTTP proxy server set to %@:%@."), {host, portText}));
    } else {
        const std::optional<QFStatus> saved =
            withProfile([&](QFVPNConfiguration&) -> std::optional<QFStatus> {
                // Leaves the profile unwritten when there is nothing to remove; the empty optional
                // tells this apart from a save that failed.
                if (m_profile.getHttpProxy().isEmpty()) {
                    return std::nullopt;
                }
                m_profile.removeCommand(QStringLiteral("http-proxy"));
                return m_profile.save();
            });
        if (saved && !saved->ok()) {
            QFLog::error(kSubsystem, saved->error().message);
        }
    }
}

// Tests one address, the first that is known: the server's external IPv4 address, its IPv6
// address, the HTTP proxy, then the profile's remote address. The proxy comes before the remote
// address because the connection is to go through it. The number passed along is the IP version,
// and both the proxy and the remote address are tested as version 4.
bool OstrelleVPNGUIConnection::checkReachability() {
    if (const auto address = getServerExternalIPv4Address()) {
        return checkAddressReachability(address->address(), 4);
    }
    if (const auto address = getServerExternalIPv6Address()) {
        return checkAddressReachability(address->address(), 6);
    }
    if (!m_httpProxyServer.isEmpty()) {
        return checkAddressReachability(m_httpProxyServer, 4);
    }
    return checkAddressReachability(m_profile.getRemoteAddress(), 4);
}

OstrelleVPNGUIConnection::Start OstrelleVPNGUIConnection::startConnection() {
    const auto self = std::static_pointer_cast<OstrelleVPNGUIConnection>(shared_from_this());
    const auto channel = QFTolvaneIPCConnection::ipcConnectionWithDelegate(
        std::static_pointer_cast<QFTolvaneIPCDelegate>(self), m_helperSocketPath);
    bool withdrawn = false;
    {
        // Either a disconnect already withdrew the attempt (and no engine is started for it), or
        // it will find this channel and wait for the start's reply.
        const std::scoped_lock lock(m_attemptLock);
        withdrawn = !m_processQueue;
        if (!withdrawn) {
            m_connectionIPC = channel;
        }
    }
    // This channel was never stored in m_connectionIPC, so disconnectedProcessing would not find
    // it; it has to be closed here. The failures further down leave their channel in the member
    // and need no close of their own.
    if (withdrawn) {
        closeChannel(*channel);
        return Start::Withdrawn;
    }
    if (!channel->isEstablished()) {
        appendToLog(2, QStringLiteral("Could not start connection: Unable to connect to helper."));
        return Start::Failed;
    }
    // Text and folder are read in one withProfile call so that both belong to the same state of
    // the profile.
    const auto [text, folder] = withProfile([&](QFVPNConfiguration&) {
        return std::pair(m_profile.generateRawConfigurationData(),
                         m_profile.getSavePathParentDirectory());
    });
    if (!text.ok()) {
        appendToLog(2, QStringLiteral("Could not start connection: %1").arg(text.error().message));
        return Start::Failed;
    }
    // Events the engine sends before this reply are already accepted, since the channel is stored,
    // but they wait in the queue. The loop starts after this method returns, so handlers find the
    // helper's id in place.
    const auto reply = channel->sendMessage(
        QStringLiteral("startOstrelleSSL"),
        {{QStringLiteral("configuration"), text.value()}, {QStringLiteral("configDir"), folder}});
    if (!reply) {
        appendToLog(2, QStringLiteral("Could not start connection: No reply data from helper."));
        return Start::Failed;
    }
    // Logged before the status is looked at, so the helper's own explanation of a failed start
    // reaches the user too. Line ends are removed: "no route\r\n" is logged as "no route".
    for (QString line : reply->value(QStringLiteral("output")).toStringList()) {
        appendToLog(0, line.remove(QLatin1Char('\n')).remove(QLatin1Char('\r')));
    }
    // A reply without a status gives an empty string and counts as a failure.
    if (reply->value(QStringLiteral("status")).toString() != QStringLiteral("OK")) {
        appendToLog(2, QStringLiteral("Could not start connection: Status failure."));
        return Start::Failed;
    }
    bool disconnectPending = false;
    {
        const std::scoped_lock lock(m_attemptLock);
        // The id is stored and the pending mark taken in one locked step. A disconnect arriving
        // earlier finds no id and leaves the mark; one arriving later finds the id and sends the
        // message itself. Splitting the step could lose a disconnect.
        m_helperConnectionUUID = reply->value(kUUID).toString();
        disconnectPending = m_disconnectPending;
        m_disconnectPending = false;
    }
    // The disconnect that arrived while the start was outstanding now has an id to name.
    if (disconnectPending) {
        // The attempt still counts as started: the loop then serves events until the engine
        // reports Disconnected or the channel ends.
        sendToHelper(QStringLiteral("disconnect"), {});
    }
    return Start::Started;
}

void OstrelleVPNGUIConnection::runEventLoop(const std::shared_ptr<QFQueue>& queue) {
    while (true) {
        const QVariantList event = queue->dequeue().toList();
        if (event.size() != 2) {
            return; // the end marker
        }
        // The flag is read after the event has been handled, so a withdrawal takes effect between
        // events, not in the middle of one.
        if (!handleEvent(event.at(0).toString(), event.at(1).toMap()) || !m_processQueue) {
            return;
        }
    }
}

// Unknown commands and unknown references are ignored and the loop goes on; the one event that
// ends it here is the Disconnected state.
bool OstrelleVPNGUIConnection::handleEvent(const QString& command, const QVariantMap& content) {
    if (command == QStringLiteral("vpnLogChanged")) {
        processLine(content.value(QStringLiteral("logLine")).toString(),
                    content.value(QStringLiteral("logLevel")).toLongLong());
    } else if (command == QStringLiteral("vpnStateChanged")) {
        const qint64 state = content.value(QStringLiteral("state")).toLongLong();
        // The state is not set here: disconnectedProcessing first logs the end reason and then
        // sets it.
        if (state == Disconnected) {
            return false;
        }
        // Goes through connectedProcessing instead of setState, so the DNS settings are complete
        // when the state changes.
        if (state == Connected) {
            connectedProcessing();
        } else if (state != getState()) {
            setState(state);
        }
    } else if (command == QStringLiteral("vpnNeedUsernamePassword")) {
        if (const auto receiver = delegate()) {
            receiver->needUsernamePassword(content.value(kReference).toString(), *this, QString(),
                                           QString());
        }
    } else if (command == QStringLiteral("vpnNeedString")) {
        const QString reference = content.value(kReference).toString();
        if (reference == QStringLiteral("server_cert_verify")) {
            verifyServerCertificate(content.value(QStringLiteral("data")).toString());
        } else if (reference == QStringLiteral("client_identity")) {
            clientIdentityRequested();
        } else if (reference == QStringLiteral("auth_token")) {
            sendAuthenticationToken();
        }
    }
    return true;
}

void OstrelleVPNGUIConnection::disconnectedProcessing() {
    // The last line of the attempt says why it ended, where the user reads the log.
    if (const QString why = getEndReason(); !why.isEmpty()) {
        appendToLog(2, why);
    }
    setState(Disconnected);
    // Fetched before the reset, which empties m_connectionIPC. It is null when the attempt was
    // withdrawn.
    const auto channel = currentChannel();
    // The reset first: the next attempt need not wait for this channel's end, whose notices no
    // longer reach the connection.
    setToDefaults();
    if (channel) {
        closeChannel(*channel);
    }
}

void OstrelleVPNGUIConnection::closeChannel(QFTolvaneIPCConnection& channel) {
    // A timeout is only logged: the attempt's thread goes on after the limit instead of hanging on
    // a stuck channel.
    if (!channel.close(kChannelCloseLimit)) {
        QFLog::warning(kSubsystem,
                       QStringLiteral("connection %1: its helper channel did not end within %2 ms")
                           .arg(getName())
                           .arg(kChannelCloseLimit.count()));
    }
}

void OstrelleVPNGUIConnection::disconnectAndSetManualDisconnect(bool manual) {
    // Makes a repeated call harmless: once the state is Disconnecting or Disconnected, no second
    // request goes out.
    const qint64 state = getState();
    if (state == Disconnected || state == Disconnecting) {
        return;
    }
    VPNGUIConnection::disconnectAndSetManualDisconnect(manual);
    cancelIdentityPrompt();
    // The processing thread may be waiting for the trust prompt: it must go on to the end.
    cancelTrustPrompt();
    std::shared_ptr<QFQueue> queue;
    {
        const std::scoped_lock lock(m_attemptLock);
        // Three stages of an attempt need three answers. With a channel and an id, the helper is
        // told at once. With a channel but no id, the request is left for startConnection to send.
        // Without a channel, the attempt is withdrawn. The lock keeps the stage from changing
        // between test and action.
        if (m_connectionIPC && !m_helperConnectionUUID.isEmpty()) {
            // Sent without waiting, because the lock is held and the caller may be any thread. The
            // attempt ends later, when the engine's state or the channel's end arrives as an
            // event.
            m_connectionIPC->sendMessageAndDontWait(QStringLiteral("disconnect"),
                                                    {{kUUID, m_helperConnectionUUID}});
            return;
        }
        if (m_connectionIPC) {
            m_disconnectPending = true; // the start request is outstanding
            return;
        }
        // startConnection reads this flag under the same lock before it stores its channel, so
        // either it sees the withdrawal or this method sees the channel.
        m_processQueue = false;
        queue = m_processingQueue;
    }
    // A list of one element is the end marker: runEventLoop takes only pairs of command and
    // content as events.
    queue->enqueue(QVariantList{QVariant()});
}

// Engine log and control lines.

void OstrelleVPNGUIConnection::processLine(const QString& line, qint64 level) {
    // Sorts by level: 0, 1, 2 and 8 are text for the log, 3 is a control line, and 4 matters only
    // when its first part is "AuthToken". Other lines are dropped. Splitting an empty line still
    // yields one empty part, so constFirst has an element to return.
    if (level == 0 || level == 1 || level == 2 || level == 8) {
        appendToLog(level, line);
    } else if (level == 3) {
        applyControlLine(line.split(kSeparator));
    } else if (level == 4 && line.split(kSeparator).constFirst() == QStringLiteral("AuthToken")) {
        sendAuthenticationToken();
    }
}

std::optional<QFIPAddress> OstrelleVPNGUIConnection::parsedAddress(const QString& what,
                                                                   const QString& text) {
    // A value that does not parse costs one log line, not the attempt; callers skip the setting
    // when the result is empty.
    auto address = QFIPAddress::ipAddressWithAddress(text);
    if (!address) {
        appendToLog(0, QStringLiteral("Ignored %1 that is not an address: %2").arg(what, text));
    }
    return address;
}

void OstrelleVPNGUIConnection::applyControlLine(const QStringList& parts) {
    const QString& key = parts.constFirst();
    // Tested before the size check because this key comes without a value.
    if (key == QStringLiteral("AUTH_FAILED")) {
        if (const auto receiver = delegate()) {
            receiver->usernamePasswordAuthFailed(*this);
        }
        return;
    }
    if (parts.size() < 2) {
        return;
    }
    const QString& value = parts.at(1);
    if (key == QStringLiteral("EndReason")) {
        setEngineEndReason(value);
        return;
    }
    if (key == QStringLiteral("IPv4Address")) {
        if (const auto address = parsedAddress(key, value)) {
            changeSession([&](SessionValues& values) { values.ipv4Address = address; });
            appendToLog(0, QStringLiteral("Local IPv4 Address: %1").arg(address->address()));
        }
    } else if (key == QStringLiteral("IPv4Mask")) {
        if (const auto mask = parsedAddress(key, value)) {
            m_ipv4Mask = mask;
            appendToLog(0, QStringLiteral("Local IPv4 Mask: %1").arg(mask->address()));
        }
    } else if (key == QStringLiteral("ServerIPv4Address")) {
        if (const auto address = parsedAddress(key, value)) {
            // The server's tunnel address serves as the gateway as well. A manual gateway in the
            // profile later replaces serverIPv4Address alone.
            changeSession([&](SessionValues& values) {
                values.serverIPv4Address = address;
                values.ipv4GatewayAddress = address;
            });
            appendToLog(0, QStringLiteral("Server IPv4 Address: %1").arg(address->address()));
        }
    } else if (key == QStringLiteral("ServExternalIPv4Address")) {
        if (const auto address = parsedAddress(key, value)) {
            changeSession(
                [&](SessionValues& values) { values.serverExternalIPv4Address = address; });
        }
    } else if (key == QStringLiteral("IPv4Route")) {
        if (parts.size() < 3) {
            return;
        }
        const QFIPNetwork network(value, parts.at(2));
        if (!network.isValid()) {
            appendToLog(0, QStringLiteral("Ignored %1 that is not a network: %2/%3")
                               .arg(key, value, parts.at(2)));
            return;
        }
        {
            // Routes have their own lock because getIPv4Routes may be called from other threads,
            // unlike the DNS and WINS lists. A route sent twice is listed twice.
            const std::scoped_lock lock(m_routesLock);
            m_ipv4Routes.append(network);
        }
        if (network.isDefault()) {
            setAllIPv4Traffic(true);
        }
    } else if (key == QStringLiteral("DNS")) {
        if (const auto address = parsedAddress(key, value)) {
            serverDNSProcessing(*address);
        }
    } else if (key == QStringLiteral("DNSMode")) {
        // An unknown word leaves the mode as it was, and of several valid ones the last counts.
        if (value == QStringLiteral("off")) {
            m_pushedDNSMode = DNSOff;
        } else if (value == QStringLiteral("split")) {
            m_pushedDNSMode = DNSSplit;
        } else if (value == QStringLiteral("full")) {
            m_pushedDNSMode = DNSFull;
        }
    } else if (key == QStringLiteral("WINS")) {
        if (const auto address = parsedAddress(key, value)) {
            serverWINSProcessing(*address);
        }
    } else if (key == QStringLiteral("Interface")) {
        attachNetworkInterface(value);
        appendToLog(0, QStringLiteral("VPN Interface: %1").arg(value));
    }
}

void OstrelleVPNGUIConnection::serverDNSProcessing(const QFIPAddress& address) {
    // Only collected here; the address enters the session's DNS settings when connectedProcessing
    // runs.
    if (!m_serverAssignedDNS.contains(address)) {
        appendToLog(0, QStringLiteral("DNS Server sent by server: %1").arg(address.address()));
        m_serverAssignedDNS.append(address);
    }
}

void OstrelleVPNGUIConnection::serverWINSProcessing(const QFIPAddress& address) {
    if (!m_serverAssignedWINS.contains(address)) {
        appendToLog(0, QStringLiteral("WINS Server sent by server: %1").arg(address.address()));
        m_serverAssignedWINS.append(address);
    }
}

void OstrelleVPNGUIConnection::connectedProcessing() {
    if (m_profile.getFirstParameterForMetaCommand(QStringLiteral("ipv4")) ==
        QStringLiteral("manual")) {
        // A gateway that does not parse leaves the address the server sent in place.
        if (const auto gateway = QFIPAddress::ipAddressWithAddress(
                m_profile.getFirstParameterForMetaCommand(QStringLiteral("ipv4gateway")))) {
            changeSession([&](SessionValues& values) { values.serverIPv4Address = gateway; });
        }
    }
    if (m_profile.getFirstParameterForMetaCommand(QStringLiteral("ipv6")) ==
        QStringLiteral("manual")) {
        if (const auto gateway = QFIPAddress::ipAddressWithAddress(
                m_profile.getFirstParameterForMetaCommand(QStringLiteral("ipv6gateway")))) {
            changeSession([&](SessionValues& values) { values.serverIPv6Address = gateway; });
        }
    }
    // Worked out on a copy and stored whole, so a reader never sees half of the DNS settings.
    SessionValues values = session();
    // The profile's word outranks the server's, and split is the fallback. With no dns command in
    // the profile, a pushed "full" gives DNSFull; with nothing pushed the value is still -1 and
    // the result is DNSSplit.
    const QString profileMode = m_profile.getFirstParameterForMetaCommand(QStringLiteral("dns"));
    if (profileMode == QStringLiteral("off")) {
        values.dnsMode = DNSOff;
    } else if (profileMode == QStringLiteral("full")) {
        values.dnsMode = DNSFull;
    } else if (profileMode == QStringLiteral("split")) {
        values.dnsMode = DNSSplit;
    } else {
        values.dnsMode = m_pushedDNSMode >= 0 ? m_pushedDNSMode : DNSSplit;
    }
    appendToLog(0, QStringLiteral("DNS mode set to %1").arg(QFDNSMode::name(values.dnsMode)));
    // With DNS off, neither the profile's nor the server's addresses are added to the session.
    if (values.dnsMode != DNSOff) {
        // The profile's own servers first; a value that is not an address never reaches the helper.
        const auto profileAddresses = [&](const QString& name, QStringList& list) {
            for (const QStringList& parameters :
                 m_profile.getMetaCommands(name).value_or(QFVPNConfiguration::Occurrences())) {
                if (!parameters.isEmpty()) {
                    if (const auto address = parsedAddress(name, parameters.constFirst())) {
                        appendOnce(list, address->address());
                    }
                }
            }
        };
        profileAddresses(QStringLiteral("dnsserver"), values.dnsServers);
        for (const QFIPAddress& address : std::as_const(m_serverAssignedDNS)) {
            appendOnce(values.dnsServers, address.address());
        }
        profileAddresses(QStringLiteral("winsserver"), values.winsServers);
        for (const QFIPAddress& address : std::as_const(m_serverAssignedWINS)) {
            appendOnce(values.winsServers, address.address());
        }
        // Search domains are names, so they are not parsed as addresses.
        for (const QStringList& parameters : m_profile.getMetaCommands(QStringLiteral("dnsdomain"))
                                                 .value_or(QFVPNConfiguration::Occurrences())) {
            if (!parameters.isEmpty()) {
                appendOnce(values.dnsSearchDomains, parameters.constFirst());
            }
        }
    }
    // Overwrites the whole session, so a change made since the copy was taken would be lost.
    // Control lines cannot fall in between, because they are handled on this same thread.
    changeSession([&](SessionValues& stored) { stored = std::move(values); });
    // Comes last, so whoever reacts to Connected finds the session complete.
    setState(Connected);
}

// The channel's side: only enqueue, and only for the current channel.

bool OstrelleVPNGUIConnection::validateCommand(const QVariant& command, const QVariant& content) {
    // Accepts exactly a string and a map, the pair that handleEvent unpacks; a command without
    // details must still carry an empty map.
    return command.typeId() == QMetaType::QString && content.typeId() == QMetaType::QVariantMap;
}

std::optional<QVariantMap>
OstrelleVPNGUIConnection::processCommand(const QString& command, const QVariantMap& content,
                                         const std::shared_ptr<QFTolvaneIPCConnection>& client) {
    std::shared_ptr<QFQueue> queue;
    {
        const std::scoped_lock lock(m_attemptLock);
        if (client != m_connectionIPC) {
            return std::nullopt;
        }
        // Taken in the same locked step as the comparison, so an event cannot land in the queue of
        // a later attempt.
        queue = m_processingQueue;
    }
    queue->enqueue(QVariantList{command, content});
    return std::nullopt;
}

void OstrelleVPNGUIConnection::clientDisconnected(
    const std::shared_ptr<QFTolvaneIPCConnection>& client) {
    std::shared_ptr<QFQueue> queue;
    {
        const std::scoped_lock lock(m_attemptLock);
        // A late notice of an earlier attempt's channel must not end the current attempt.
        if (client != m_connectionIPC) {
            return;
        }
        queue = m_processingQueue;
    }
    // The marker goes behind the events already queued, so the last log lines and an end reason
    // sent before the channel broke are still served.
    queue->enqueue(QVariantList{QVariant()});
}
