/** @brief Certificate: server trust evaluation, and the prompt when the user may override. */
#include "app/core/certificates/Certificate.h"

#include "app/core/certificates/CertificateTrustPrompt.h"
#include "framework/net/QFCertificate.h"

namespace {

/// Maps an evaluation: decisive verdicts stand; anything else asks the user when allowed.
CertificateTrustState decide(int verdict, const QList<QFSharedX509>& chain, bool promptUser,
                             const QString& hostName, const QString& appName) {
    // The 0 and 1 tested here are the integer values of `trusted` and `denied`; every other number
    // counts as undecided.
    if (verdict == 0) {
        return CertificateTrustState::trusted;
    }
    // A denied chain ends here, before the prompt, so the user is never offered a way past it.
    if (verdict == 1) {
        return CertificateTrustState::denied;
    }
    // The message names both the application and the server, so when either is empty nothing is
    // asked and an undecided verdict becomes `untrusted`.
    if (!promptUser || hostName.isEmpty() || appName.isEmpty()) {
        return CertificateTrustState::untrusted;
    }
    const QString quote = QStringLiteral("\"");
    CertificateTrustPromptRequest request;
    request.message = appName + QStringLiteral(" can't verify the identity of the server ") +
                      quote + hostName + quote + QStringLiteral(".");
    request.informativeText =
        QStringLiteral("The certificate for this server is invalid. You might be connecting to a "
                       "server that is pretending to be ") +
        quote + hostName + quote +
        QStringLiteral(", which could put your confidential information at risk. Would you like "
                       "to connect to the server anyway?");
    request.hostName = hostName;
    request.chain = chain;
    // Blocks until the prompt is answered. The title is left empty for `run` to fill from an
    // `Asker` living on the calling thread, so this call must stay on that thread.
    return CertificateTrustPrompts::run(request) ? CertificateTrustState::trusted
                                                 : CertificateTrustState::untrusted;
}

} // namespace

CertificateTrustState Certificate::isTrustedBySystemForHostName(
    const QString& hostName, bool promptUser, const QString& appName,
    const std::shared_ptr<Certificate>& additionalTrustedCA) const {
    // Read once, so that the prompt shows the same list that was evaluated.
    const QList<QFSharedX509> chain = certificateChain();
    const auto evaluated = QFCertificate::chainWithSecCertificateRefs(chain);
    // Without an evaluation there is nothing to override: no prompt opens, even with `promptUser`
    // set.
    if (!evaluated) {
        return CertificateTrustState::untrusted;
    }
    // With no additional CA the list is empty; the `false` below keeps the system's roots in force
    // beside it.
    const QList<QFSharedX509> anchors =
        additionalTrustedCA ? additionalTrustedCA->certificateChain() : QList<QFSharedX509>{};
    return decide(evaluated->evaluateTrust(hostName, anchors, false), chain, promptUser, hostName,
                  appName);
}

CertificateTrustState Certificate::isTrustedByCA(const Certificate& ca, const QString& hostName,
                                                 bool promptUser, const QString& appName) const {
    const QList<QFSharedX509> chain = certificateChain();
    const auto evaluated = QFCertificate::chainWithSecCertificateRefs(chain);
    if (!evaluated) {
        return CertificateTrustState::untrusted;
    }
    // Without a name given the CA alone is judged.
    const std::optional<QString> name =
        hostName.isEmpty() ? std::nullopt : std::optional<QString>(hostName);
    // The `true` restricts the anchors to `ca`'s chain. `decide` gets `hostName` rather than
    // `name`, so that its test for an empty text suppresses the prompt.
    return decide(evaluated->evaluateTrust(name, ca.certificateChain(), true), chain, promptUser,
                  hostName, appName);
}
