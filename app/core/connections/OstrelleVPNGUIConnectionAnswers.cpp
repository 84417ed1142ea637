/** @brief The vendor driver's answers to the engine: the server certificate's verdict, the client
 *  identity, the session token, the prompts' answers, suspend and resume. */
#include "app/core/connections/OstrelleVPNGUIConnection.h"

#include "app/core/certificates/Certificate.h"
#include "app/core/certificates/CertificateTrustPrompt.h"
#include "app/core/connections/ConnectionPromptAnswers.h"
#include "app/core/connections/ConnectionPrompts.h"
#include "app/core/keychain/QFKeychain.h"
#include "app/core/support/QFLocalizedStrings.h"
#include "app/core/support/QFUtilities.h"
#include "framework/config/QFOstrelleConfiguration.h"
#include "framework/core/QFLog.h"
#include "framework/ipc/QFTolvaneIPCConnection.h"
#include "framework/net/QFCertificate.h"
#include "framework/net/QFIdentity.h"

namespace {

const QString kSubsystem = QStringLiteral("connection");
const QString kUUID = QStringLiteral("connectionUUID");
const QString kReference = QStringLiteral("reference");

} // namespace

// Answers to the engine.

void OstrelleVPNGUIConnection::verifyServerCertificate(const QString& chainPem) {
    // A PEM that does not parse leaves the member null and is answered with "fail" at once, since
    // there is nothing to hash or evaluate.
    m_serverCertificate = QFCertificate::certificateWithPEMString(chainPem);
    if (!m_serverCertificate) {
        sendServerCertVerifyResponse(false);
        return;
    }
    const QByteArray hash = m_serverCertificate->publicKeyHash();
    // Trust is remembered by public key hash, so the same key, even in a reissued certificate, is
    // accepted without a new evaluation. An empty hash is left out here and below, because
    // certificates that yield none would all look alike.
    if (!hash.isEmpty() && m_trustedCertificates.contains(hash)) {
        sendServerCertVerifyResponse(true);
        return;
    }
    // Named before the look at the mark: a disconnect either finds this asker or set the mark.
    const CertificateTrustPrompts::Asker asker(this, getName());
    TrustEvaluator evaluator;
    bool cancelled = false;
    {
        // Both values are copied in one locked step and used after it. The evaluator may take
        // long, and cancelTrustPrompt needs this same lock to set its mark meanwhile.
        const std::scoped_lock lock(m_attemptLock);
        cancelled = m_trustPromptCancelled;
        evaluator = m_evaluator;
    }
    if (cancelled) {
        sendServerCertVerifyResponse(false);
        return;
    }
    const QString host = m_profile.getRemoteAddress();
    // Stands unless an evaluation replaces it: with no evaluator set and a chain that does not
    // parse, the server is refused.
    qint64 verdict = static_cast<qint64>(CertificateTrustState::untrusted);
    if (evaluator) {
        verdict = evaluator(*m_serverCertificate, host);
    } else if (const auto chain = Certificate::withPEM(chainPem)) {
        // The whole chain the server sent is evaluated, so a server behind an intermediate
        // authority is trusted when that authority's root is.
        verdict = static_cast<qint64>(
            chain->isTrustedBySystemForHostName(host, true, QStringLiteral("Ravelock Pathmoor")));
    }
    // Only 0 counts as trusted. Another verdict is sent as "fail" and not remembered, so the next
    // request evaluates the certificate again.
    if (verdict == 0 && !hash.isEmpty()) {
        m_trustedCertificates.append(hash);
    }
    sendServerCertVerifyResponse(verdict == 0);
}

// Tries three sources in turn: the PEM already held, the reference remembered in the profile, then
// the user's choice. The engine waits for a reply, so each way out either sends one answer, empty
// when there is no identity to offer, or opens the prompt that will lead to it.
void OstrelleVPNGUIConnection::clientIdentityRequested() {
    QString chosen;
    {
        const std::scoped_lock lock(m_attemptLock);
        chosen = m_clientIdentityPem;
    }
    // answerWithKeychainIdentity stores the PEM it sends in this member, so a repeated request
    // needs neither the keyring nor the prompt.
    if (!chosen.isEmpty()) {
        sendClientIdentityResponse(chosen);
        return;
    }
    const QString remembered =
        m_profile.getFirstParameterForMetaCommand(QStringLiteral("ClientCertificate"));
    if (!remembered.isEmpty()) {
        // The profile holds the keychain reference as Base64 text, the form userSelectedIdentity
        // writes; it must be decoded before the look-up.
        const IdentityLookUp found =
            answerWithKeychainIdentity(QByteArray::fromBase64(remembered.toLatin1()));
        if (found == IdentityLookUp::answered) {
            return;
        }
        appendToLog(0, QStringLiteral("The client identity could not be read from the Keychain."));
        if (found == IdentityLookUp::unreadable) {
            sendClientIdentityResponse(QString());
            tellKeychainUnreadable();
            return;
        }
        m_profile.removeMetaCommand(QStringLiteral("ClientCertificate"));
        sendClientIdentityResponse(QString());
        return;
    }
    const auto identities = QFKeychain::identities();
    // A failed listing and an empty one end alike: a prompt would have nothing to show, so the
    // engine gets the empty answer directly.
    if (!identities || identities->isEmpty()) {
        appendToLog(0,
                    QStringLiteral("No suitiable client identities were found in the Keychain."));
        sendClientIdentityResponse(QString());
        return;
    }
    {
        // Set before the prompt is shown. userSelectedIdentity drops an answer that finds the flag
        // down, so setting it later could lose a quick answer and leave the engine waiting.
        const std::scoped_lock lock(m_attemptLock);
        m_identityPromptOpen = true;
    }
    // The user answers later, on the main thread; the engine waits, the processing thread not.
    ConnectionPrompts::showIdentities(
        this,
        std::make_shared<ConnectionPromptAnswers>(shared_from_this(), QString(),
                                                  QStringLiteral("client_identity"),
                                                  ConnectionPromptAnswers::Request::identity),
        *identities);
}

// Sends an answer only when it returns `answered`. After `missing` or `unreadable` the caller
// still owes the engine a reply.
OstrelleVPNGUIConnection::IdentityLookUp
OstrelleVPNGUIConnection::answerWithKeychainIdentity(const QByteArray& reference) {
    const auto found = QFKeychain::lookUpIdentity(reference);
    // There are two levels of failure: no result means the look-up itself failed, while a result
    // holding no identity means the keyring was read and the reference matches nothing.
    if (!found) {
        return IdentityLookUp::unreadable;
    }
    const auto& identity = found.value();
    if (!identity) {
        return IdentityLookUp::missing;
    }
    const QString pem = identity->identityAsPEM();
    {
        // The scope ends before the send, because sendToHelper takes m_attemptLock itself.
        const std::scoped_lock lock(m_attemptLock);
        m_clientIdentityPem = pem;
    }
    sendClientIdentityResponse(pem);
    return IdentityLookUp::answered;
}

void OstrelleVPNGUIConnection::tellKeychainUnreadable() {
    // A locked or unreachable keyring says nothing of whether the identity is still there, so the
    // profile keeps it; the user learns why no certificate was sent.
    const QString name = getName();
    QFUtilities::displayAlertWithTitle(
        QFLocalizedStrings::textNamingConnection(QStringLiteral("KEYCHAINUNREADABLE"), name),
        QFLocalizedStrings::textNamingConnection(QStringLiteral("KEYCHAINUNREADABLEDESC"), name));
}

// `identity` is a keychain reference, not a PEM; the PEM is looked up here, after the user has
// chosen. An empty reference means that no identity was chosen.
void OstrelleVPNGUIConnection::userSelectedIdentity(const QByteArray& identity,
                                                    bool rememberSelection) {
    {
        // One answer per request: a late or repeated answer of a prompt is not sent again.
        const std::scoped_lock lock(m_attemptLock);
        if (!m_identityPromptOpen) {
            return;
        }
        m_identityPromptOpen = false;
    }
    if (identity.isEmpty()) {
        sendClientIdentityResponse(QString());
        return;
    }
    const IdentityLookUp found = answerWithKeychainIdentity(identity);
    if (found == IdentityLookUp::unreadable) {
        sendClientIdentityResponse(QString());
        tellKeychainUnreadable();
        return;
    }
    if (found == IdentityLookUp::answered) {
        // The choice is remembered only after the identity was found and sent. A failed save is
        // logged and does not affect the current attempt.
        if (rememberSelection) {
            m_profile.setMetaCommand(QStringLiteral("ClientCertificate"),
                                     {QString::fromLatin1(identity.toBase64())});
            if (const auto saved = m_profile.save(); !saved.ok()) {
                QFLog::error(kSubsystem, saved.error().message);
            }
        }
        return;
    }
    // The chosen identity is gone from the keyring, so the profile forgets its remembered
    // reference. The file is written only if there was one to remove.
    if (m_profile.getMetaCommands(QStringLiteral("ClientCertificate"))) {
        m_profile.removeMetaCommand(QStringLiteral("ClientCertificate"));
        if (const auto saved = m_profile.save(); !saved.ok()) {
            QFLog::error(kSubsystem, saved.error().message);
        }
    }
    sendClientIdentityResponse(QString());
}

void OstrelleVPNGUIConnection::cancelIdentityPrompt() {
    {
        const std::scoped_lock lock(m_attemptLock);
        if (!m_identityPromptOpen) {
            return;
        }
    }
    // Called with the lock released, so that an answer arriving during the cancel can take it in
    // userSelectedIdentity. The open flag is left up for that answer to clear.
    ConnectionPrompts::cancelIdentitiesFor(this);
}

void OstrelleVPNGUIConnection::cancelTrustPrompt() {
    {
        // The mark must be set before cancelFor. A verification that read the mark earlier has
        // already named its asker and is found by cancelFor; one that reads it later sees true and
        // answers "fail".
        const std::scoped_lock lock(m_attemptLock);
        m_trustPromptCancelled = true;
    }
    CertificateTrustPrompts::cancelFor(this);
}

// The flag changes even when sendToHelper drops the message because no attempt is named yet.
void OstrelleVPNGUIConnection::suspend() {
    m_suspended = true;
    sendToHelper(QStringLiteral("suspend"), {});
}

void OstrelleVPNGUIConnection::resume() {
    m_suspended = false;
    sendToHelper(QStringLiteral("resume"), {});
}

void OstrelleVPNGUIConnection::sendAuthenticationToken() {
    sendString(m_authenticationToken, QStringLiteral("auth_token"));
}

void OstrelleVPNGUIConnection::sendServerCertVerifyResponse(bool trusted) {
    sendString(trusted ? QStringLiteral("ok") : QStringLiteral("fail"),
               QStringLiteral("server_cert_verify"));
}

void OstrelleVPNGUIConnection::sendClientIdentityResponse(const QString& identityPem) {
    sendString(identityPem, QStringLiteral("client_identity"));
}

void OstrelleVPNGUIConnection::sendServerCertChangedResponse(const QString& text) {
    sendString(text, QStringLiteral("server_cert_changed"));
}

void OstrelleVPNGUIConnection::sendUsername(const QString& username, const QString& password,
                                            const QString& reference) {
    sendToHelper(QStringLiteral("sendUsernamePassword"), {{kReference, reference},
                                                          {QStringLiteral("username"), username},
                                                          {QStringLiteral("password"), password}});
}

// The reference tells the helper which question is being answered. For example, a trusted server
// goes out as command "sendString" with reference "server_cert_verify", data "ok" and the
// connection's UUID.
void OstrelleVPNGUIConnection::sendString(const QString& string, const QString& reference) {
    sendToHelper(QStringLiteral("sendString"),
                 {{kReference, reference}, {QStringLiteral("data"), string}});
}

// Messages are dropped silently while there is no attempt UUID or no channel, so callers get no
// sign of whether anything was sent. `content` is taken by value because the UUID is added to it.
void OstrelleVPNGUIConnection::sendToHelper(const QString& command, QVariantMap content) {
    std::shared_ptr<QFTolvaneIPCConnection> channel;
    {
        // Nothing is sent before the helper named the attempt.
        const std::scoped_lock lock(m_attemptLock);
        if (m_helperConnectionUUID.isEmpty()) {
            return;
        }
        // Channel and UUID are read under one lock so that they belong together. The shared
        // pointer keeps the channel alive for the send, which happens outside the lock.
        channel = m_connectionIPC;
        content.insert(kUUID, m_helperConnectionUUID);
    }
    if (channel) {
        channel->sendMessageAndDontWait(command, content);
    }
}

std::shared_ptr<QFTolvaneIPCConnection> OstrelleVPNGUIConnection::currentChannel() const {
    const std::scoped_lock lock(m_attemptLock);
    return m_connectionIPC;
}
