/*
 * Runs one SSL VPN connection from its first request to the removal of its last route. The session
 * thread enters at connectionProcessing: negotiate checks the settings, resolves one IPv4 address,
 * gets a token, opens the TLS stream and fetches the tunnel's configuration over it, then
 * runTunnel builds the interface and routes and pumps packets through that same stream. Questions
 * to the application block the session thread until sendString, sendUsername or disconnect wakes
 * it from another thread. Answers pass between the threads under m_answerLock; the running pump,
 * the interface name and the counters pass under m_pumpLock. Whichever way the session ends,
 * Disconnected is the last state reported here.
 */
#include "helper/ostrelle/QFOstrelleConnection.h"

#include "framework/core/QFLog.h"
#include "framework/core/addresses/QFHost.h"
#include "framework/host/QFNetworkInterface.h"
#include "framework/net/QFCertificate.h"
#include "framework/net/QFIdentity.h"
#include "framework/net/sockets/QFTCPSocket.h"
#include "framework/net/tls/QFTCPSSLSocket.h"
#include "framework/platform/netlink/QFLinkTable.h"
#include "framework/platform/netlink/QFLinkWatch.h"
#include "framework/vpn/QFOstrelleRequests.h"
#include "helper/system/changes/QFHelperChangeRecord.h"

#include <QRandomGenerator>

namespace {

// The blank line that closes an HTTP header block; negotiate reads the reply to its tunnel request
// up to this.
const QString kHeaderEnd = QStringLiteral("\r\n\r\n");
// These words travel with each request so that the application knows what is being asked. The
// proxy one also comes back: sendUsername compares it to choose which pair of fields an answer
// fills.
const QString kReferenceToken = QStringLiteral("auth_token");
const QString kReferenceLogin = QStringLiteral("auth_token_login");
const QString kReferenceServerCertificate = QStringLiteral("server_cert_verify");
const QString kReferenceClientIdentity = QStringLiteral("client_identity");
const QString kReferenceProxy = QStringLiteral("http_proxy");

// Gives one of the name's IPv4 addresses, chosen at random, so repeated connections to a name with
// several addresses spread over them. With three addresses bounded(3) yields 0, 1 or 2, each a
// valid index. The empty list has to be refused first, because there even index 0 is out of range.
std::optional<QFIPAddress> randomIPv4Address(const QString& name) {
    QFHost host(name);
    const QList<QFIPAddress> addresses = host.addressesIPv4();
    if (addresses.isEmpty()) {
        return std::nullopt;
    }
    const QFIPAddress& chosen = addresses.at(static_cast<qsizetype>(
        QRandomGenerator::global()->bounded(static_cast<quint32>(addresses.size()))));
    // An unusable pick ends the lookup with nothing; no other address of the list is tried in its
    // place.
    if (!chosen.isValid() || chosen.ipVersion() != 4) {
        return std::nullopt;
    }
    return chosen;
}

} // namespace

// The timing is captured by value, so the returned function can be kept and called long after this
// call. Each call makes its connection with std::make_shared, which self() depends on.
QFHelperConnections::Factory QFOstrelleConnection::factory(QFOstrelleTiming timing) {
    return [timing](std::unique_ptr<QFOstrelleConfiguration> configuration) {
        return std::static_pointer_cast<QFVPNConnection>(
            std::make_shared<QFOstrelleConnection>(std::move(configuration), timing));
    };
}

// The base takes ownership of the configuration and m_configuration then refers to that same
// object, so the reference is good for as long as the base keeps it. The downcast holds because
// this constructor accepts nothing but a QFOstrelleConfiguration. After the std::move the
// parameter is empty, hence the detour through vpnConfiguration().
QFOstrelleConnection::QFOstrelleConnection(std::unique_ptr<QFOstrelleConfiguration> configuration,
                                           Timing timing)
    : QFVPNConnection(std::move(configuration)),
      m_configuration(*static_cast<QFOstrelleConfiguration*>(vpnConfiguration())), m_timing(timing),
      m_web(*this, timing) {
    setVPNProtocol(QStringLiteral("ostrellessl"), QStringLiteral("Ostrelle SSL"));
}

// Waiting in a base destructor would be too late: m_web, m_routes and the mutexes would already be
// destroyed, and virtual calls made by the thread would no longer reach this class.
QFOstrelleConnection::~QFOstrelleConnection() {
    // The session thread must be gone before the members it uses.
    waitForSessionThread();
}

// Works only on an object already owned by a shared_ptr; called from the constructor,
// shared_from_this would throw.
std::shared_ptr<QFOstrelleConnection> QFOstrelleConnection::self() {
    return std::static_pointer_cast<QFOstrelleConnection>(shared_from_this());
}

// ---- the owner's side ----------------------------------------------------------------------

void QFOstrelleConnection::disconnect() {
    // The base call comes first because it settles what manuallyDisconnected() answers. runTunnel
    // tests that under m_pumpLock before it publishes its pump, so one of two things happens: this
    // method finds the pump and cancels it, or runTunnel sees the disconnect and never starts one.
    QFVPNConnection::disconnect();
    if (!manuallyDisconnected()) {
        return;
    }
    {
        // The lock is held across cancel() because m_pump points at a local variable of runTunnel.
        // That function clears the pointer under the same lock before the variable goes away, so
        // the pump cannot vanish in the middle of the call.
        std::scoped_lock lock(m_pumpLock);
        if (m_pump != nullptr) {
            // The pump's thread closes the stream itself once the pump has stopped using it.
            m_pump->cancel();
            return;
        }
    }
    // No pump now means none later: the tunnel starts one only before a disconnect.
    m_web.cancel();
}

// Stores the answer in the proxy pair only when the reference is the proxy's and a proxy is in
// use; any other combination fills the login pair. askUsernamePassword makes the same test when it
// clears and reads the fields, and the two must stay alike or an answer lands where nobody looks.
void QFOstrelleConnection::sendUsername(const QString& username, const QString& password,
                                        const QString& reference) {
    {
        std::scoped_lock lock(m_answerLock);
        if (reference == kReferenceProxy && m_useProxy.load()) {
            m_proxyUsername = username;
            m_proxyPassword = password;
        } else {
            m_username = username;
            m_password = password;
        }
    }
    // Wakes the session only after the answer is stored and the lock released, so the woken thread
    // finds the answer and can take the lock at once.
    endWaitForEvent();
}

// One reply field serves the token, certificate and identity requests alike; askString empties it
// before each of them.
void QFOstrelleConnection::sendString(const QString& string, const QString&) {
    {
        std::scoped_lock lock(m_answerLock);
        m_stringReply = string;
    }
    endWaitForEvent();
}

void QFOstrelleConnection::suspend() {
    // The result tells whether the call changed anything, so a call that was ignored leaves no
    // line in the log.
    if (m_routes.suspend()) {
        appendToLog(kLogInformation, QStringLiteral("Connection suspended"));
    }
}

void QFOstrelleConnection::resume() {
    if (m_routes.resume()) {
        appendToLog(kLogInformation, QStringLiteral("Connection resumed"));
    }
}

// Empty until runTunnel has created the interface. The name stays readable after the tunnel has
// ended, since nothing clears it.
QString QFOstrelleConnection::interfaceName() const {
    std::scoped_lock lock(m_pumpLock);
    return m_interfaceName;
}

// Filled once the pump's run has returned; until then the counters have their initial values.
QFOstrellePacketPump::Counters QFOstrelleConnection::lastPumpCounters() const {
    std::scoped_lock lock(m_pumpLock);
    return m_counters;
}

// The connection answers the handshake's questions itself, in verifySSLServerCertificate and
// clientSSLIdentityNeeded.
std::shared_ptr<QFTCPSSLSocketDelegate> QFOstrelleConnection::tlsDelegate() {
    return self();
}

std::shared_ptr<QFHTTPProxySocketDelegate> QFOstrelleConnection::proxyDelegate() {
    return self();
}

// ---- requests to the application -----------------------------------------------------------

std::optional<QString> QFOstrelleConnection::askString(const QString& reference,
                                                       const QString& data) {
    {
        // Emptied before the new question goes out, so a leftover answer to an earlier one is not
        // taken for this one's.
        std::scoped_lock lock(m_answerLock);
        m_stringReply.reset();
    }
    // Raised before the request goes out, so an answer that comes at once still ends the wait.
    beginWaitForEvent();
    // No lock is held here: the application may answer from within this call, and sendString would
    // then block for ever on a mutex its own thread holds.
    needString(reference, data);
    if (!waitForEvent()) {
        return std::nullopt;
    }
    std::scoped_lock lock(m_answerLock);
    // Still empty when something other than sendString ended the wait, for example a sendUsername;
    // the caller then gets nothing, just as after a disconnect.
    return m_stringReply;
}

// Follows the same steps as askString with a pair of fields. The choice between proxy and login is
// made once at the top, so the fields cleared are also the fields read; it can rely on m_useProxy
// because resolveServer sets that before the first question.
std::optional<QFOstrelleConnection::Credentials>
QFOstrelleConnection::askUsernamePassword(const QString& reference) {
    const bool proxy = reference == kReferenceProxy && m_useProxy.load();
    {
        std::scoped_lock lock(m_answerLock);
        (proxy ? m_proxyUsername : m_username).reset();
        (proxy ? m_proxyPassword : m_password).reset();
    }
    beginWaitForEvent();
    // The base must be named: this class's own two-argument needUsernamePassword hides the base's
    // one-argument version from an unqualified call.
    QFVPNConnection::needUsernamePassword(reference);
    if (!waitForEvent()) {
        return std::nullopt;
    }
    std::scoped_lock lock(m_answerLock);
    const std::optional<QString>& username = proxy ? m_proxyUsername : m_username;
    const std::optional<QString>& password = proxy ? m_proxyPassword : m_password;
    // Both halves must have arrived. An empty string counts as an answer here; obtainToken is the
    // one that turns away an empty user name.
    if (!username || !password) {
        return std::nullopt;
    }
    return Credentials{*username, *password};
}

// Hands the chain to the application as PEM text and lets its verdict decide the handshake; a
// missing chain goes out as empty text. In the final fallback the test for empty text matters:
// m_acceptedChainPEM starts out empty, so without it a missing chain would equal "nothing accepted
// yet" and pass.
bool QFOstrelleConnection::verifySSLServerCertificate(const std::shared_ptr<QFCertificate>& chain) {
    const QString pem = chain ? chain->certificatesAsPEM() : QString();
    const std::optional<QString> verdict = askString(kReferenceServerCertificate, pem);
    if (verdict) {
        // Only the exact word passes: "OK", "yes" or an empty string all refuse the server.
        const bool accepted = *verdict == QStringLiteral("ok");
        if (accepted) {
            // The whole text is kept, because the logout's fallback compares all of it: a server
            // that then shows a different chain is refused.
            m_acceptedChainPEM = pem;
        }
        return accepted;
    }
    // Unanswered because the connection is going down: nothing passes, except, for the logout,
    // the very chain the application accepted earlier in this session.
    return m_loggingOut && !pem.isEmpty() && pem == m_acceptedChainPEM;
}

// Returns null when there is no identity to present, which covers an unanswered request, an empty
// answer and text that yields no identity.
std::shared_ptr<QFIdentity> QFOstrelleConnection::clientSSLIdentityNeeded() {
    std::optional<QString> answer = askString(kReferenceClientIdentity, QStringLiteral(""));
    // Only a missing answer is replaced by the earlier identity. An empty answer is a decision by
    // the application and stands, even during the logout.
    if (!answer && m_loggingOut && !m_givenIdentityPEM.isEmpty()) {
        answer = m_givenIdentityPEM;
    }
    if (!answer || answer->isEmpty()) {
        return nullptr;
    }
    std::shared_ptr<QFIdentity> identity = QFIdentity::identityWithPEMString(*answer);
    // Remembered only once it has produced an identity, so the logout never falls back on text
    // that was of no use before.
    if (identity) {
        m_givenIdentityPEM = *answer;
    }
    return identity;
}

// One override serves both the TLS delegate interface and the web session's owner. Naming the base
// in the call keeps it from calling itself.
void QFOstrelleConnection::appendToLog(qint64 level, const QString& text) {
    QFVPNConnection::appendToLog(level, text);
}

std::optional<QVariantMap> QFOstrelleConnection::needUsernamePassword(const QString&,
                                                                      QFHTTPProxySocket*) {
    // The proxy's kind and socket play no part in the question. When no answer comes, the map
    // still holds both keys, with empty values, instead of the method returning nothing.
    const std::optional<Credentials> answer = askUsernamePassword(kReferenceProxy);
    if (!answer) {
        return QVariantMap{{QStringLiteral("username"), QStringLiteral("")},
                           {QStringLiteral("password"), QStringLiteral("")}};
    }
    return QVariantMap{{QStringLiteral("username"), answer->first},
                       {QStringLiteral("password"), answer->second}};
}

// ---- the session ---------------------------------------------------------------------------

void QFOstrelleConnection::connectionProcessing() {
    setState(Connecting);
    // On false, fail has already given the reason and reported Disconnected, so nothing more is
    // reported here.
    if (negotiate()) {
        runTunnel();
    }
    // Placed after both outcomes because the logout at the end of either one still goes through
    // m_web.
    m_web.forgetConnections();
}

// Ends a session that has no running tunnel. The order matters to the application: message, end
// reason, logout, and Disconnected last, so it knows why before it hears that the connection is
// over. The TLS socket is not closed here; callers that have one open close it first.
void QFOstrelleConnection::fail(const QString& message, bool withLogout, qint64 level) {
    // Callers pass an empty message when they have nothing to add, as after getXMLConfiguration,
    // which logs its own errors.
    if (!message.isEmpty()) {
        appendToLog(level, message);
    }
    // The message names the stage that failed ("Authentication attempt aborted"); when a
    // connection to the web port was what failed, the application is told whose it was.
    switch (m_web.lastFailure()) {
    case QFOstrelleWebSession::Failure::Proxy:
        reportEnd(QStringLiteral("proxy"));
        break;
    case QFOstrelleWebSession::Failure::Network:
        reportEnd(QStringLiteral("unreachable"));
        break;
    case QFOstrelleWebSession::Failure::None:
        break;
    }
    // Only a token the engine obtained by logging in is logged out. One handed over by the
    // application belongs to a session the engine did not open, and stays valid.
    if (withLogout && m_logOffSession) {
        logout();
    }
    setState(Disconnected);
}

// Fills in the endpoint that the later connections use. Its external address is the machine this
// host really talks to, the proxy if one is set and otherwise the server, and it is what runTunnel
// keeps outside the tunnel. With a proxy, the server's own name is not resolved here.
bool QFOstrelleConnection::resolveServer() {
    const QVariantList proxy = m_configuration.getHttpProxy();
    QFOstrelleWebSession::Endpoint endpoint;
    endpoint.serverAddress = m_configuration.getRemoteAddress();
    endpoint.serverPort = m_configuration.getWebPort();
    if (!proxy.isEmpty()) {
        endpoint.proxyAddress = proxy.value(0).toString();
        // value() gives a default for a missing entry, so a list holding just a host yields port 0
        // and not an access out of range.
        endpoint.proxyPort = proxy.value(1).toLongLong();
        appendToLog(kLogInformation, QStringLiteral("Attempting to resolve proxy server address ") +
                                         endpoint.proxyAddress);
        const std::optional<QFIPAddress> address = randomIPv4Address(endpoint.proxyAddress);
        if (!address) {
            fail(QStringLiteral("IPv4 address of proxy server could not be resolved"), false);
            return false;
        }
        endpoint.proxyIPAddress = *address;
        endpoint.externalIPAddress = *address;
        endpoint.useProxy = true;
        appendToLog(kLogInformation, QStringLiteral("Proxy server address resolved to IPv4 "
                                                    "address ") +
                                         address->address());
    } else {
        appendToLog(kLogInformation, QStringLiteral("Attempting to resolve server address ") +
                                         endpoint.serverAddress);
        // Resolved once: the connections go to exactly this address and the host route keeps
        // exactly this address outside the tunnel.
        const std::optional<QFIPAddress> address = randomIPv4Address(endpoint.serverAddress);
        if (!address) {
            fail(QStringLiteral("IPv4 address of server could not be resolved"), false);
            return false;
        }
        endpoint.externalIPAddress = *address;
        appendToLog(kLogInformation, QStringLiteral("Server address resolved to IPv4 address ") +
                                         address->address());
    }
    m_web.setEndpoint(endpoint);
    // Set before the first question to the application. It is atomic because sendUsername reads it
    // on whatever thread brings the answer.
    m_useProxy = endpoint.useProxy;
    appendToLog(kLogControlLine,
                QStringLiteral("ServExternalIPv4Address, ") + endpoint.externalIPAddress.address());
    return true;
}

// Takes the token from the application if it has one, and otherwise logs in with a user name and
// password to get one from the server. On false the failure has already been reported through
// fail.
bool QFOstrelleConnection::obtainToken() {
    appendToLog(kLogInformation, QStringLiteral("Requesting authentication token from client"));
    // Cleared first and set again only after a successful login, so m_logOffSession always says
    // whether there is a login of the engine's own to undo.
    m_logOffSession = false;
    m_authenticationToken.clear();
    const std::optional<QString> token = askString(kReferenceToken, QStringLiteral(""));
    // An unanswered request and an empty answer are treated alike: both lead to the login.
    if (token && !token->isEmpty()) {
        m_authenticationToken = *token;
    }
    if (m_authenticationToken.isEmpty()) {
        appendToLog(kLogInformation, QStringLiteral("No authentication token present, requesting "
                                                    "authentication details"));
        const std::optional<Credentials> credentials = askUsernamePassword(kReferenceLogin);
        // An empty user name counts as giving up; an empty password is passed on to the server.
        if (!credentials || credentials->first.isEmpty()) {
            fail(QStringLiteral("Authentication attempt aborted"), false);
            return false;
        }
        appendToLog(kLogInformation, QStringLiteral("Requesting authentication token from server"));
        const std::optional<QString> loginToken =
            m_web.requestToken(credentials->first, credentials->second);
        if (!loginToken) {
            fail(QStringLiteral("Authentication attempt aborted"), false);
            return false;
        }
        m_authenticationToken = *loginToken;
        // From here on each failure path asks fail for a logout, so the session just opened on the
        // server is not left behind.
        m_logOffSession = true;
    }
    appendToLog(kLogInformation, QStringLiteral("Authentication token present"));
    appendToLog(kLogInformation, QStringLiteral("Starting connection negotiation with server"));
    return true;
}

// Takes the session up to a parsed tunnel configuration with m_sslSocket open and ready for
// packets. The settings are checked before anything is resolved or asked, and each path that
// returns false has already gone through fail, so the caller must not report again.
bool QFOstrelleConnection::negotiate() {
    if (m_configuration.getRemoteAddress().isEmpty()) {
        fail(QStringLiteral("Invalid or missing remote server address"), false);
        return false;
    }
    if (m_configuration.getWebPort() < 1) {
        fail(QStringLiteral("Invalid or missing web server port"), false);
        return false;
    }
    // Differs from the web port: with web port 443 and port 10443, the connection goes to 443 and
    // the tunnel request sent over it names 10443.
    m_serverTunnelPort = m_configuration.getPort();
    if (m_serverTunnelPort < 1) {
        fail(QStringLiteral("Invalid or missing server port"), false);
        return false;
    }
    // The token is asked for only once the address is resolved. Both methods report their own
    // failure, so there is none to add.
    if (!resolveServer() || !obtainToken()) {
        return false;
    }

    m_tcpSocket = m_web.connectToServer(QFOstrelleWebSession::Purpose::Session);
    if (!m_tcpSocket) {
        // No message of its own, but fail still tells the application whether the proxy or the
        // network was the cause, if the web session recorded one.
        fail(QString(), true);
        return false;
    }
    if (m_configuration.getSocketFlags().contains(QStringLiteral("TCP_NODELAY"))) {
        appendToLog(kLogInformation, QStringLiteral("Setting socket flag: TCP_NODELAY"));
        // Turns off Nagle's algorithm, so small packets go out at once and do not wait to be
        // merged with later ones.
        m_tcpSocket->setNoDelay();
    }
    const QFOstrelleWebSession::Endpoint& endpoint = m_web.endpoint();
    appendToLog(kLogInformation, QStringLiteral("Remote connection established %1:%2")
                                     .arg(endpoint.serverAddress)
                                     .arg(endpoint.serverPort));
    appendToLog(kLogInformation, QStringLiteral("Starting SSL/TLS negotiation"));
    m_sslSocket = m_web.startTLS(m_tcpSocket);
    // Null is only one form of failure. A handshake that was refused can also leave a socket that
    // is no longer open; that case logs the cipher as "none" and ends at the null reply below.
    if (!m_sslSocket) {
        fail(QStringLiteral("SSL/TLS negotiation failed"), true);
        return false;
    }
    const QString summary = m_sslSocket->isOpen() ? m_sslSocket->cipherSummary() : QString();
    appendToLog(kLogInformation, QStringLiteral("Cipher: ") +
                                     (summary.isEmpty() ? QStringLiteral("none") : summary));

    // The token leaves only over a session whose server the application accepted: a failed
    // handshake has closed the socket, and nothing is sent on it.
    QString reply;
    if (m_sslSocket->isOpen() &&
        m_sslSocket->sendString(QFOstrelleRequests::tunnelRequest(
            m_serverTunnelPort, endpoint.externalIPAddress.address(), m_authenticationToken))) {
        reply = m_sslSocket->readStringTerminatedBy(kHeaderEnd,
                                                    Timing::wholeSeconds(m_timing.tunnelReply));
    }
    // Tests for null, not for empty: the string is still null when the socket was closed, the send
    // failed or the read gave nothing back.
    if (reply.isNull()) {
        logStreamFailure();
        // Closed before fail, whose logout makes a connection of its own.
        m_sslSocket->close();
        fail(QStringLiteral("SSL/TLS tunnel could not be established"), true);
        return false;
    }
    if (!QFOstrelleRequests::tunnelReplyAccepted(reply)) {
        m_sslSocket->close();
        fail(QStringLiteral("SSL/TLS tunnel could not be established. Token may be invalid."),
             true);
        return false;
    }

    const std::optional<QString> document = getXMLConfiguration();
    if (!document) {
        m_sslSocket->close();
        fail(QString(), true);
        return false;
    }
    const std::optional<QFOstrelleTunnelConfiguration> tunnel =
        QFOstrelleTunnelConfiguration::parse(*document);
    if (!tunnel) {
        m_sslSocket->close();
        fail(QString(), true);
        return false;
    }
    // Stored only after the whole document has parsed, so runTunnel never works from a partial
    // configuration.
    m_tunnel = *tunnel;
    setDNSAndWINSServers(m_tunnel.dnsServers, m_tunnel.winsServers);
    setDNSMode(m_tunnel.dnsMode());
    appendToLog(kLogInformation, QStringLiteral("Connection negotiation completed"));
    // The application receives the tunnel's settings before the interface exists, because
    // runTunnel starts only after this method returns.
    for (const QString& line : m_tunnel.controlLines()) {
        appendToLog(kLogControlLine, line);
    }
    return true;
}

// Fetches the document over the stream that will later carry the packets, so the exchange has to
// be finished before the pump starts. Failures are logged here; closing the socket and ending the
// session are left to negotiate.
std::optional<QString> QFOstrelleConnection::getXMLConfiguration() {
    appendToLog(kLogInformation, QStringLiteral("Requesting configuration"));
    QString reply;
    if (m_sslSocket->sendString(QFOstrelleRequests::configurationRequest(m_authenticationToken))) {
        reply = m_sslSocket->readStringTerminatedBy(
            QStringLiteral("</configuration>"), Timing::wholeSeconds(m_timing.configurationReply));
    }
    if (reply.isNull()) {
        logStreamFailure();
        appendToLog(kLogError, QStringLiteral("Configuration could not be downloaded"));
        return std::nullopt;
    }
    // The read stops at the closing tag, which does not prove that the text before it is a
    // configuration. A reply without the expected markers is dropped, and the done request is not
    // sent.
    if (!QFOstrelleRequests::configurationReplyHasMarkers(reply)) {
        appendToLog(kLogError, QStringLiteral("An invalid configuration was downloaded"));
        return std::nullopt;
    }
    // The document is already in hand, so the result of this send does not change the outcome.
    m_sslSocket->sendString(QFOstrelleRequests::configurationDoneRequest(m_authenticationToken));
    return reply;
}

// The flag is up only while the web session logs out. A plain bool is enough, because the
// handshake callbacks that read it run on this same thread, inside the call.
bool QFOstrelleConnection::logout() {
    // While it runs, a handshake question left unanswered gets the answers given earlier.
    m_loggingOut = true;
    const bool loggedOut = m_web.logout(m_authenticationToken);
    m_loggingOut = false;
    return loggedOut;
}

// ---- the tunnel ----------------------------------------------------------------------------

void QFOstrelleConnection::reportEnd(const QString& word) {
    appendToLog(kLogControlLine, QStringLiteral("EndReason, ") + word);
}

void QFOstrelleConnection::reportTunnelEnd(QFOstrellePacketPump::EndReason reason,
                                           qint64 lostFramingLength) {
    // An end reason is given only when the stream ended from the other side. A disconnect by the
    // application needs none, and a lost link is reported by reportLinkLost.
    if (!manuallyDisconnected() && (reason == QFOstrellePacketPump::EndReason::StreamClosed ||
                                    reason == QFOstrellePacketPump::EndReason::FramingLost)) {
        // A socket failure that means the network was lost gives "network"; anything else, an
        // orderly close by the server included, gives "server".
        reportEnd(QFOstrelleWebSession::meansNetworkLost(m_sslSocket->failure())
                      ? QStringLiteral("network")
                      : QStringLiteral("server"));
    }
    if (reason == QFOstrellePacketPump::EndReason::FramingLost) {
        appendToLog(kLogError, QStringLiteral("The tunnel stream lost its framing: the server "
                                              "sent a frame of %1 bytes, beyond the tunnel MTU "
                                              "of %2 bytes")
                                   .arg(lostFramingLength)
                                   .arg(kMTU));
        // The framing line already names the cause, so no stream failure is logged after it.
        return;
    }
    if (reason == QFOstrellePacketPump::EndReason::StreamClosed) {
        logStreamFailure();
    }
}

void QFOstrelleConnection::reportLinkLost(QFLinkWatch& linkWatch) {
    appendToLog(kLogError, linkWatch.describe(linkWatch.readChanges()) +
                               QStringLiteral(": the connection ends, so that no traffic leaves "
                                              "outside the tunnel"));
}

void QFOstrelleConnection::logStreamFailure() {
    // A stream that the application's disconnect ended, or that the server ended with a close
    // notification, did not fail.
    if (manuallyDisconnected()) {
        return;
    }
    if (const QFStatus failure = m_sslSocket->failure(); failure.failed()) {
        appendToLog(kLogError, QStringLiteral("SSL/TLS tunnel failed: ") + failure.error().message);
    }
}

void QFOstrelleConnection::runTunnel() {
    // Each route the tunnel adds through another interface is on the helper's record before it
    // exists. A record that cannot be written (a full or read-only state folder) would refuse
    // them one by one, halfway: the connection ends before the first, saying why.
    if (const QFStatus recordable = QFHelperChangeRecord::checkWritable(); recordable.failed()) {
        m_sslSocket->close();
        fail(QStringLiteral("The helper cannot keep its record of the changes to this host's "
                            "routes (%1). The connection ends.")
                 .arg(recordable.error().message),
             true, kLogError);
        return;
    }
    appendToLog(kLogInformation, QStringLiteral("Bringing up VPN interface"));
    // The base owns the interface from here on; the reference below is only borrowed.
    setNetworkInterface(std::make_unique<QFNetworkInterface>());
    QFNetworkInterface& interface = networkInterface();
    interface.setInterfaceClass(QStringLiteral("utun"));
    interface.addIPv4AddressAndMask(
        QFIPNetwork(m_tunnel.ipv4Address.address(), m_tunnel.mask.address()),
        m_tunnel.serverInternalIPv4Address);
    // The same constant goes to the pump and into the framing message, so the largest packet the
    // interface sends and the largest frame the pump accepts agree. Against 1380, a frame of 1400
    // bytes ends the tunnel.
    interface.setMTU(kMTU);
    // Large reads and joined writes: far fewer system calls per packet on a busy tunnel.
    interface.requestOffloads(true);
    interface.createInterface();
    if (interface.getStatus() != QFNetworkInterface::Open) {
        appendToLog(kLogInformation, QStringLiteral("Interface could not be created. Check that "
                                                    "the tun driver is loaded."));
        m_sslSocket->close();
        fail(QString(), true);
        return;
    }
    {
        // Locked because interfaceName() may read it from another thread. Reading it without the
        // lock further down is fine, since only this thread writes it.
        std::scoped_lock lock(m_pumpLock);
        m_interfaceName = interface.getInterfaceName();
    }
    appendToLog(kLogInformation, QStringLiteral("Interface up"));
    appendToLog(kLogControlLine, QStringLiteral("Interface, ") + interface.getInterfaceName());
    // Watched from before its routes exist, so no change of the link can slip in between.
    auto watched = QFLinkWatch::watch(interface.getInterfaceName());
    // Stays null when watching is not possible. The tunnel runs all the same with a warning in the
    // log, so each later use has to allow for null.
    std::unique_ptr<QFLinkWatch> linkWatch;
    if (watched) {
        linkWatch = std::move(watched).value();
    } else {
        QFLog::warning(QStringLiteral("ostrelle"),
                       QStringLiteral("Interface %1 is not watched: %2")
                           .arg(interface.getInterfaceName(), watched.error().message));
    }

    // Without its own way out the server is reached through the tunnel's routes, into the
    // tunnel itself: nothing would ever cross it.
    const QFIPAddress& server = m_web.endpoint().externalIPAddress;
    // Carries the outcome past the remaining setup steps. A failed route does not return from
    // here: it keeps the pump from starting and lets the single teardown at the end remove
    // whatever was already added.
    bool routed = true;
    if (const QFStatus kept = m_routes.addServerHostRoute(server); kept.failed()) {
        appendToLog(kLogError, QStringLiteral("The VPN server %1 cannot be kept outside the "
                                              "tunnel: %2. The connection ends.")
                                   .arg(server.address(), kept.error().message));
        routed = false;
    }
    const QString hostMask = QStringLiteral("255.255.255.255");
    // Traffic from this host to its own tunnel address stays on the loopback and does not go into
    // the tunnel. Its result is not checked, so a failure here does not end the connection.
    m_routes.addIPv4Route(QFIPNetwork(m_tunnel.ipv4Address.address(), hostMask),
                          QFIPAddress(QStringLiteral("127.0.0.1")));
    const QFIPAddress& gateway = m_tunnel.serverInternalIPv4Address;
    // Derived from the interface's index, so it can be worked out only once the interface exists.
    const quint32 twinMetric =
        QFBlackholeTwins::metricForInterface(QFLinkTable::indexOfName(m_interfaceName));
    QList<QFIPNetwork> intoTunnel;
    if (m_tunnel.allTraffic && gateway.isValid()) {
        const QString half = QStringLiteral("128.0.0.0");
        intoTunnel << QFIPNetwork(QStringLiteral("0.0.0.0"), half) << QFIPNetwork(half, half);
    }
    for (const auto& [network, mask] : m_tunnel.ipv4Routes) {
        intoTunnel << QFIPNetwork(network.address(), mask.address());
    }
    // A network the server routes into the tunnel that does not go there would be either
    // dropped by its twin or carried past the tunnel: the connection is not what the server
    // made it, and does not call itself connected.
    for (auto network = intoTunnel.cbegin(); routed && network != intoTunnel.cend(); ++network) {
        if (const QFStatus added = m_routes.addTunnelRoute(*network, gateway, twinMetric);
            added.failed()) {
            appendToLog(kLogError,
                        QStringLiteral("The network %1/%2 that the server routes into "
                                       "the tunnel cannot be routed there: %3. The "
                                       "connection ends.")
                            .arg(network->address(), network->mask(), added.error().message));
            routed = false;
        }
    }
    m_routes.markUp();
    if (linkWatch) {
        // Installed only now that the routes have been added, since a check during the setup would
        // find some of them absent. The lambda may hold this because the watch is a local of this
        // function.
        linkWatch->setRoutesCheck([this] { return m_routes.allInPlace(); });
    }

    // Lives in this function's frame, so the m_pump pointer must be cleared before returning. The
    // last argument asks what the interface actually has, as the earlier offload request may not
    // have been granted.
    QFOstrellePacketPump pump(m_sslSocket, interface.fileDescriptor(), kMTU, linkWatch.get(),
                              interface.hasOffloads());
    bool pumping = false;
    {
        std::scoped_lock lock(m_pumpLock);
        // A disconnect that came while the tunnel was being built ends it before it is up.
        if (routed && !manuallyDisconnected()) {
            m_pump = &pump;
            pumping = true;
        }
    }
    if (pumping && linkWatch && linkWatch->readChanges() != QFLinkWatch::Change::None) {
        // Lost while its routes were being added: it never carried traffic, and never will.
        {
            std::scoped_lock lock(m_pumpLock);
            m_pump = nullptr;
        }
        pumping = false;
        reportLinkLost(*linkWatch);
    }
    if (pumping) {
        // Reported only with the routes in place and the link unchanged. The run() that follows
        // blocks this thread for the whole life of the tunnel.
        setState(Connected);
        const QFOstrellePacketPump::EndReason reason = pump.run();
        {
            std::scoped_lock lock(m_pumpLock);
            // Cleared as soon as the run is over, so a disconnect arriving during the teardown
            // cannot cancel a finished pump. The counters are saved in the same step, because the
            // pump object ends with this function.
            m_pump = nullptr;
            m_counters = pump.counters();
        }
        if (reason == QFOstrellePacketPump::EndReason::LinkLost) {
            reportLinkLost(*linkWatch);
        }
        reportTunnelEnd(reason, pump.lostFramingLength());
        // Inside this branch because only a tunnel that was reported as Connected goes through
        // this step; one that never started goes straight to the teardown.
        setState(Disconnecting);
    }

    // The host stops asking the tunnel's name servers before the routes to them go, whatever
    // ended the tunnel: until then a query reaches them inside it, or a twin drops it.
    tunnelEnding(interface.getInterfaceName());
    // Leaves the blackhole twins and the server's host route for removeRemaining at the very end.
    // Until then, traffic meant for the tunnel is dropped and does not leave by the host's other
    // routes.
    m_routes.takeDown();
    interface.removeInterface();
    m_sslSocket->close();
    // The logout reaches the server by its host route, past the twins.
    if (m_logOffSession) {
        // Runs after the tunnel stream is closed, over a new connection of the web session, and
        // before Disconnected is reported.
        logout();
    }
    appendToLog(kLogInformation, QStringLiteral("VPN connection disconnected"));
    setState(Disconnected);
    // Only now may what the tunnel carried leave by the host's own routes: until the
    // application has heard the connection end, its traffic is meant for the tunnel.
    m_routes.removeRemaining();
}
