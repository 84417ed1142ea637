/** @brief The user-name prompt. */
#include "app/interface/prompts/UsernamePasswordWindowController.h"

#include "app/core/keychain/QFKeychain.h"
#include "app/core/support/QFLocalizedStrings.h"
#include "framework/config/preferences/QFPreferences.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>

namespace {

QString localized(const char* key) {
    // The string table's texts; without a table the key itself is shown.
    return QFLocalizedStrings::text(QString::fromUtf8(key));
}

} // namespace

std::unique_ptr<UsernamePasswordWindowController> UsernamePasswordWindowController::createWindow() {
    return std::make_unique<UsernamePasswordWindowController>();
}

UsernamePasswordWindowController::UsernamePasswordWindowController() {
    setObjectName(QStringLiteral("UserpassWindow"));
    m_form = addUsernamePasswordForm();
    m_form.message->setWordWrap(true);
}

// Wraps the set-up in a closure and leaves it to takeTurn when that runs. The arguments are
// captured by value because the closure may run after this call has returned, when the caller's
// strings are gone. The requester is captured as a weak pointer, so a waiting request does not
// keep it alive.
void UsernamePasswordWindowController::setDelegate(
    const std::weak_ptr<CredentialPromptDelegate>& delegate, const QString& reference,
    const QString& username, const QString& password) {
    takeTurn(delegate, [this, delegate, reference, username, password] {
        setUpRequest(delegate, reference, username, password);
    });
}

void UsernamePasswordWindowController::setUpRequest(
    const std::weak_ptr<CredentialPromptDelegate>& delegate, const QString& reference,
    const QString& username, const QString& password) {
    // The requester's own earlier request, still open, gets the empty answer before this one
    // replaces it.
    if (claimAnswer()) {
        // sendAnswer reads requester() and m_reference, so this must come before both are
        // overwritten below; otherwise the old answer would go out under the new request's name.
        sendAnswer(QString(), QString());
    }
    beginRequest(delegate);
    m_reference = reference;
    // A pair left from an earlier OK would otherwise be sent when this request's window is merely
    // closed.
    m_answerToSend.reset();
    m_form.username->clear();
    m_form.password->clear();

    // The match is exact and case-sensitive: "HTTP Proxy" gets the proxy text, while "http proxy"
    // would get the generic one. storeCredentials compares m_reference with the same two strings,
    // so keep them in step.
    if (reference == QLatin1String("HTTP Proxy")) {
        m_form.message->setText(localized("ASKPROXYAUTH"));
    } else if (reference == QLatin1String("SOCKS Proxy")) {
        m_form.message->setText(
            localized("Please log into the SOCKS Proxy server using your username and password."));
    } else {
        m_form.message->setText(localized("ASKGENERICPASS"));
    }
    // With only a user name given, the cursor goes to the password, the one field left to fill in.
    if (!username.isEmpty()) {
        m_form.username->setText(username);
        m_form.password->setFocus();
    }
    if (!password.isEmpty()) {
        m_form.password->setText(password);
        m_form.password->setFocus();
        // A prefilled password came from the keychain; without keychain support it stays off.
        rememberBox()->setChecked(keychainSupport());
    }
}

// Never sends the pair itself: it leaves it in m_answerToSend and closes, and windowWillClose
// sends it. Fields are not trimmed, so a single space counts as filled in.
void UsernamePasswordWindowController::okButtonClicked() {
    const QString username = m_form.username->text();
    const QString password = m_form.password->text();
    const auto delegate = requester();
    if (username.isEmpty() || password.isEmpty()) {
        if (delegate && delegate->offers(CredentialPromptDelegate::Operation::disconnect)) {
            delegate->disconnect();
        }
        return; // the window stays open; nothing is stored
    }
    // A requester that is already gone has nothing to name the keychain entry by, so storing is
    // skipped; the window still closes.
    if (delegate && rememberRequested()) {
        storeCredentials(*delegate, username, password);
    }
    auto preferences = QFPreferences::userPreferences();
    // Depends on this preference alone, not on the remember box or the kind of request. The
    // password is not written here.
    if (preferences->boolForKey(QStringLiteral("RememberUsername"))) {
        preferences->setObject(username, QStringLiteral("LastUsername"));
    }
    // Must be set before closeWindow, since an unset value reads as a close without an answer.
    m_answerToSend = std::make_pair(username, password);
    closeWindow();
}

// Picks the keychain entry by m_reference and asks the requester for the details that identify it.
// Each getter that selects a branch is checked with offers first; when no branch fits, nothing is
// stored.
void UsernamePasswordWindowController::storeCredentials(CredentialPromptDelegate& delegate,
                                                        const QString& username,
                                                        const QString& password) {
    using Operation = CredentialPromptDelegate::Operation;
    if (m_reference == QLatin1String("HTTP Proxy") && delegate.offers(Operation::getHTTPProxy)) {
        // A key missing from the map gives an empty server and port 0, while a port held as the
        // text "8080" converts to 8080.
        const QVariantMap proxy = delegate.getHTTPProxy();
        QFKeychain::setUsernamePasswordForHTTPProxy(
            username, password, proxy.value(QStringLiteral("server")).toString(),
            proxy.value(QStringLiteral("port")).toInt());
    } else if (m_reference == QLatin1String("SOCKS Proxy") &&
               delegate.offers(Operation::getSOCKSProxy)) {
        const QVariantMap proxy = delegate.getSOCKSProxy();
        QFKeychain::setUsernamePasswordForSOCKSProxy(
            username, password, proxy.value(QStringLiteral("server")).toString(),
            proxy.value(QStringLiteral("port")).toInt());
    } else if (delegate.offers(Operation::getVPNProtocol) && delegate.offers(Operation::getName)) {
        QFKeychain::setUsernameAndPassword(username, password, delegate.getVPNProtocol(),
                                           delegate.getName(), delegate.getConnectionIdentifier());
    }
}

void UsernamePasswordWindowController::cancelButtonClicked() {
    // The close sends the empty pair: Cancel answers once.
    m_answerToSend = std::make_pair(QString(), QString());
    closeWindow();
}

// Claiming comes first, so a request that setUpRequest has already answered is not answered again.
void UsernamePasswordWindowController::windowWillClose() {
    if (!claimAnswer()) {
        return;
    }
    // Unset means the window was closed with neither a completed OK nor Cancel.
    if (m_answerToSend) {
        sendAnswer(m_answerToSend->first, m_answerToSend->second);
    } else {
        sendAnswer(QString(), QString());
    }
}

void UsernamePasswordWindowController::sendAnswer(const QString& username,
                                                  const QString& password) {
    // The requester may have gone while the window was open; the answer is then dropped.
    const auto delegate = requester();
    if (delegate &&
        delegate->offers(CredentialPromptDelegate::Operation::sendUsernamePasswordReference)) {
        // QString() is null, so each null part is replaced and the receiver gets two non-null
        // strings.
        delegate->sendUsername(username.isNull() ? QStringLiteral("") : username,
                               password.isNull() ? QStringLiteral("") : password, m_reference);
    }
}
