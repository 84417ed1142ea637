/*
 * Runs one VPN connection through the helper: it opens a channel, sends the start command, and
 * then serves the helper's requests until the connection ends. processCommand and
 * clientDisconnected, called by the channel, record states, settings and the end under m_stateLock
 * and signal m_stateChanged; the wait methods sleep on that signal. start comes first, because it
 * creates the profile and the channel that the other calls use. registerInterface belongs after
 * the connected state and destroyInterface after the end, both sending over the separate global
 * channel. close comes last and lets a waiting request finish.
 */
#include "app/cli/CliConnection.h"

#include "app/cli/CliGlobalChannel.h"
#include "framework/config/QFOstrelleConfiguration.h"
#include "framework/ipc/QFTolvaneIPCConnection.h"
#include "framework/net/QFCertificate.h"

#include <cstdio>

namespace {

const QString kUUID = QStringLiteral("connectionUUID");
const QString kReference = QStringLiteral("reference");

// Used for printing only; the numbers themselves steer the program, since processCommand takes 2
// as the end of the connection.
const char* stateName(qint64 state) {
    switch (state) {
    case 0:
        return "connected";
    case 1:
        return "connecting";
    case 2:
        return "disconnected";
    case 3:
        return "disconnecting";
    case 4:
        return "authenticating";
    default:
        return "unknown";
    }
}

const char* dnsModeName(CliSessionSettings::DNSMode mode) {
    switch (mode) {
    case CliSessionSettings::DNSMode::Full:
        return "Full";
    case CliSessionSettings::DNSMode::Split:
        return "Split";
    case CliSessionSettings::DNSMode::Off:
        return "Off";
    }
    return "unknown";
}

} // namespace

// start calls shared_from_this, so the object must already be held by a shared_ptr by then; a
// plain local instance would throw std::bad_weak_ptr there.
CliConnection::CliConnection(Answers answers, std::shared_ptr<CliGlobalChannel> global)
    : m_answers(std::move(answers)), m_global(std::move(global)) {}

CliConnection::~CliConnection() = default;

bool CliConnection::start(const QString& socketPath, const QString& configuration) {
    auto profile = QFVPNConfiguration::configurationWithData<QFOstrelleConfiguration>(configuration,
                                                                                      QString());
    // A configuration that gives no profile is not an error here: an empty profile takes its
    // place, so m_profile is never null later, and the helper still gets the original text to
    // accept or refuse.
    if (!profile) {
        profile = QFVPNConfiguration::configuration<QFOstrelleConfiguration>();
    }
    // The remote name and the profile are stored before the channel opens, because a certificate
    // request may arrive on another thread while the start command still waits for its reply, and
    // judging it needs m_remote.
    m_remote = profile->getRemoteAddress();
    m_profile = std::move(profile);
    m_channel = QFTolvaneIPCConnection::ipcConnectionWithDelegate(shared_from_this(), socketPath);
    if (!m_channel->isEstablished()) {
        std::fprintf(stderr, "the helper at %s does not answer\n", qPrintable(socketPath));
        return false;
    }
    const auto reply = m_channel->sendMessage(QStringLiteral("startOstrelleSSL"),
                                              {{QStringLiteral("configuration"), configuration},
                                               {QStringLiteral("configDir"), QString()}});
    // A missing reply and a status other than OK both count as refusal. The null test must come
    // first, as the reply is dereferenced after it.
    if (!reply || reply->value(QStringLiteral("status")) != QStringLiteral("OK")) {
        {
            // Requests waiting for the connection's id learn that none will come.
            std::scoped_lock lock(m_stateLock);
            m_ended = true;
        }
        m_stateChanged.notify_all();
        std::fprintf(
            stderr, "the helper refused the connection: %s\n",
            reply
                ? qPrintable(
                      reply->value(QStringLiteral("output")).toStringList().join(QLatin1Char(' ')))
                : "no reply");
        return false;
    }
    {
        // The id is published under the lock and the waiters are woken after its release, so a
        // request blocked in waitForUUID can go on at once without running into a held lock.
        std::scoped_lock lock(m_stateLock);
        m_uuid = reply->value(kUUID).toString();
        std::printf("connection %s started\n", qPrintable(m_uuid));
        std::fflush(stdout);
    }
    m_stateChanged.notify_all();
    return true;
}

// Blocks the thread that answers a request, not the one that called start. Three things end the
// wait early: the id, the end of the connection, or close. When the time runs out the id is still
// empty, and processCommand then sends no answer.
QString CliConnection::waitForUUID() {
    std::unique_lock lock(m_stateLock);
    // The start reply follows at once; the limit only guards against a helper gone silent.
    m_stateChanged.wait_for(lock, std::chrono::seconds(30),
                            [&] { return !m_uuid.isEmpty() || m_ended || m_closing; });
    // Closing wins over a known id, so a request that was waiting when close began gets no answer.
    // A connection that merely ended still yields its id if it had one.
    return m_closing ? QString() : m_uuid;
}

bool CliConnection::close(std::chrono::milliseconds limit) {
    {
        // The flag is set and signalled before the channel is closed. Otherwise a request parked
        // in waitForUUID could hold up the joining of its thread for up to 30 seconds.
        std::scoped_lock lock(m_stateLock);
        m_closing = true;
    }
    m_stateChanged.notify_all();
    // The channel's close waits for its end and joins its threads, so no request of the helper
    // is still being answered (nor its reply written) when this returns.
    return !m_channel || m_channel->close(limit);
}

// Compares the latest state only and keeps no history: if state 0 is followed by state 2 before
// the waiter wakes, the result is false. The end also stops the wait, so a failed attempt does not
// use up the whole limit.
bool CliConnection::waitForState(qint64 state, std::chrono::milliseconds limit) {
    std::unique_lock lock(m_stateLock);
    m_stateChanged.wait_for(lock, limit, [&] { return m_state == state || m_ended; });
    return m_state == state;
}

bool CliConnection::hasEnded() const {
    std::scoped_lock lock(m_stateLock);
    return m_ended;
}

bool CliConnection::waitForEnd(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_stateLock);
    // With a predicate, wait_for returns the predicate's last value: true at once if the
    // connection has already ended, false if the limit passes first.
    return m_stateChanged.wait_for(lock, limit, [&] { return m_ended; });
}

bool CliConnection::registerInterface() {
    std::optional<QVariantMap> content;
    {
        std::scoped_lock lock(m_stateLock);
        // The mode and lists must be settled before registration reads them, and both happen under
        // one lock so that no control line from the request thread changes the settings in
        // between.
        m_settings.completeSession(*m_profile);
        std::printf("DNS mode set to %s\n", dnsModeName(m_settings.dnsMode()));
        content = m_settings.registration(*m_profile);
    }
    if (content) {
        std::printf("registering the DNS settings of %s\n",
                    qPrintable(content->value(QStringLiteral("interface")).toString()));
        std::fflush(stdout);
        // Sent after m_stateLock is released, because send blocks until the helper replies.
        // Holding the lock here would stall state changes and log lines that arrive in the
        // meantime. Having nothing to register counts as success.
        if (const QFStatus set = m_global->send(QStringLiteral("setInterfaceDNS"), *content);
            set.failed()) {
            std::fprintf(stderr, "%s; the connection stays up without them\n",
                         qPrintable(set.error().message));
            return false;
        }
    }
    return true;
}

// Works from the mode that registerInterface settled. If that never ran, the mode is still off,
// removal gives nothing, and the result is true without a message to the helper.
bool CliConnection::destroyInterface() {
    std::optional<QVariantMap> content;
    {
        std::scoped_lock lock(m_stateLock);
        content = m_settings.removal();
    }
    if (content) {
        std::printf("removing the DNS settings of %s\n",
                    qPrintable(content->value(QStringLiteral("interface")).toString()));
        std::fflush(stdout);
        if (const QFStatus removed = m_global->send(QStringLiteral("removeInterfaceDNS"), *content);
            removed.failed()) {
            std::fprintf(stderr, "%s\n", qPrintable(removed.error().message));
            return false;
        }
    }
    return true;
}

bool CliConnection::announceConnected() {
    // Holding m_printLock from the check through the print closes the gap between them. Either the
    // "state 2" line is out and m_ended is set, so nothing is printed, or that line has to wait
    // until "connected" has been written.
    std::scoped_lock print(m_printLock);
    {
        std::scoped_lock lock(m_stateLock);
        if (m_ended) {
            return false;
        }
    }
    std::printf("connected; SIGINT or SIGTERM disconnects\n");
    std::fflush(stdout);
    return true;
}

// Returns without waiting for a reply; the effect shows later as a state change, which waitForEnd
// picks up.
void CliConnection::disconnect() {
    send(QStringLiteral("disconnect"), {});
}

// Copies the id under the lock and sends outside it, so the lock is not held during channel work.
void CliConnection::send(const QString& command, QVariantMap content) {
    QString uuid;
    {
        std::scoped_lock lock(m_stateLock);
        uuid = m_uuid;
    }
    sendTo(uuid, command, std::move(content));
}

// Adds the connection's id to the content, replacing any value already under that key. Answers
// come here directly with the id that waitForUUID returned.
void CliConnection::sendTo(const QString& uuid, const QString& command, QVariantMap content) {
    content.insert(kUUID, uuid);
    m_channel->sendMessageAndDontWait(command, content);
}

bool CliConnection::validateCommand(const QVariant& command, const QVariant& content) {
    // The types must match exactly, with no conversion: a number as the command or a list as the
    // content is rejected.
    return command.typeId() == QMetaType::QString && content.typeId() == QMetaType::QVariantMap;
}

std::optional<QVariantMap>
CliConnection::processCommand(const QString& command, const QVariantMap& content,
                              const std::shared_ptr<QFTolvaneIPCConnection>&) {
    {
        std::scoped_lock lock(m_stateLock);
        if (m_closing) {
            return std::nullopt; // the program is ending: nothing is started any more
        }
    }
    const QString reference = content.value(kReference).toString();
    if (command == QStringLiteral("vpnStateChanged")) {
        const qint64 state = content.value(QStringLiteral("state")).toLongLong();
        {
            // The lock order is m_printLock, then m_stateLock, as in announceConnected; reversing
            // it in one place could deadlock. The end is sticky: once state 2 was seen, a later
            // state 1 changes m_state but leaves m_ended true.
            std::scoped_lock print(m_printLock);
            std::printf("state %lld (%s)\n", static_cast<long long>(state), stateName(state));
            std::fflush(stdout);
            std::scoped_lock lock(m_stateLock);
            m_state = state;
            m_ended = m_ended || state == 2;
        }
        m_stateChanged.notify_all();
    } else if (command == QStringLiteral("vpnLogChanged")) {
        const qint64 level = content.value(QStringLiteral("logLevel")).toLongLong();
        const QString line = content.value(QStringLiteral("logLine")).toString();
        std::printf("log [%lld] %s\n", static_cast<long long>(level), qPrintable(line));
        // Level 3 lines carry the session's settings, so they are parsed as well as printed. The
        // lock is needed because registerInterface reads the same settings on the caller's thread.
        if (level == 3) {
            std::scoped_lock lock(m_stateLock);
            m_settings.applyControlLine(line);
        }
    } else if (command == QStringLiteral("vpnNeedString") ||
               command == QStringLiteral("vpnNeedUsernamePassword")) {
        // The request may come before the start reply names the connection.
        const QString uuid = waitForUUID();
        if (uuid.isEmpty()) {
            std::printf("not answering \"%s\": the connection is not known\n",
                        qPrintable(reference));
        } else if (command == QStringLiteral("vpnNeedString")) {
            answerString(reference, content.value(QStringLiteral("data")).toString(), uuid);
        } else {
            answerUsernamePassword(reference, uuid);
        }
    }
    std::fflush(stdout);
    return std::nullopt;
}

// Losing the channel counts as the end even when no state 2 came, so waiters do not sit out their
// limits. m_state keeps its last value.
void CliConnection::clientDisconnected(const std::shared_ptr<QFTolvaneIPCConnection>&) {
    {
        std::scoped_lock lock(m_stateLock);
        m_ended = true;
    }
    m_stateChanged.notify_all();
}

// A reply goes out even when there is nothing to give: a missing token, a missing identity or an
// unknown reference sends an empty string. The reference is echoed so that the answer names its
// request.
void CliConnection::answerString(const QString& reference, const QString& data,
                                 const QString& uuid) {
    QString answer;
    if (reference == QStringLiteral("auth_token")) {
        answer = m_answers.token;
        std::printf("answering the session token request (%s)\n",
                    answer.isEmpty() ? "none held" : "token held");
    } else if (reference == QStringLiteral("server_cert_verify")) {
        answer = judgeServerCertificate(data);
        std::printf("server certificate judged: %s\n", qPrintable(answer));
    } else if (reference == QStringLiteral("client_identity")) {
        answer = m_answers.identityPem;
        std::printf("client identity requested: %s\n", answer.isEmpty() ? "none" : "sent");
    }
    sendTo(uuid, QStringLiteral("sendString"),
           {{kReference, reference}, {QStringLiteral("data"), answer}});
}

void CliConnection::answerUsernamePassword(const QString& reference, const QString& uuid) {
    std::printf("answering the credentials request \"%s\"\n", qPrintable(reference));
    sendTo(uuid, QStringLiteral("sendUsernamePassword"),
           {{kReference, reference},
            {QStringLiteral("username"), m_answers.username},
            {QStringLiteral("password"), m_answers.password}});
}

QString CliConnection::judgeServerCertificate(const QString& chainPem) const {
    if (!m_answers.caFile.isEmpty()) {
        // Changes the environment of the whole process and stays in force after this call. OpenSSL
        // takes its default CA file from this variable, so it has to be set before the trust
        // check.
        qputenv("SSL_CERT_FILE", m_answers.caFile.toLocal8Bit());
    }
    const auto chain = QFCertificate::certificateWithPEMString(chainPem);
    // Zero is the check's success value, so any other result gives "fail", as does text that
    // yields no certificate.
    const bool trusted = chain && chain->isTrustedBySystemForHostName(m_remote) == 0;
    return trusted ? QStringLiteral("ok") : QStringLiteral("fail");
}
