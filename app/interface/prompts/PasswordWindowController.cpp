/** @brief The password prompt. */
#include "app/interface/prompts/PasswordWindowController.h"

#include "app/core/keychain/QFKeychain.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QVBoxLayout>

// Asks for one password and answers its requester with it, escaped for a quoted line. The set-up
// given to takeTurn stores the request's reference and empties the field. OK then claims the
// answer, saves the password if asked to, sends it with that reference and closes; Cancel goes
// through disconnectAndClose instead.
std::unique_ptr<PasswordWindowController> PasswordWindowController::createWindow() {
    return std::make_unique<PasswordWindowController>();
}

PasswordWindowController::PasswordWindowController() {
    setObjectName(QStringLiteral("PasswordWindow"));
    auto* layout = new QVBoxLayout();
    setContent(layout);
    m_passwordField = makePasswordField();
    layout->addWidget(m_passwordField);
    layout->addWidget(makeRememberBox());
    layout->addWidget(makeAnswerButtons());
}

QString PasswordWindowController::escapedForQuotedLine(const QString& text) {
    QString escaped = text;
    // Backslashes must go first: a"b\c becomes a"b\\c, then a\"b\\c. In the other order, the
    // backslash put before the quote would itself be doubled and the quote would end the line's
    // string early.
    escaped.replace(QLatin1String("\\"), QLatin1String("\\\\"));
    escaped.replace(QLatin1String("\""), QLatin1String("\\\""));
    return escaped;
}

void PasswordWindowController::setDelegate(const std::weak_ptr<CredentialPromptDelegate>& delegate,
                                           const QString& reference) {
    takeTurn(delegate, [this, delegate, reference] {
        beginRequest(delegate);
        m_reference = reference;
        m_passwordField->clear();
    });
}

void PasswordWindowController::okButtonClicked() {
    // Claimed before anything else, so a request that has had its answer neither writes to the
    // keychain nor sends again.
    if (!claimAnswer()) {
        return;
    }
    const QString typed = m_passwordField->text();
    const auto delegate = requester();
    if (delegate) {
        using Operation = CredentialPromptDelegate::Operation;
        // The keychain keeps what was typed; only the answer is escaped for the protocol line.
        if (rememberRequested() && delegate->offers(Operation::getVPNProtocol) &&
            delegate->offers(Operation::getName)) {
            QFKeychain::setPasswordWithType(typed, m_reference, delegate->getVPNProtocol(),
                                            delegate->getName(),
                                            delegate->getConnectionIdentifier());
        }
        delegate->sendPassword(escapedForQuotedLine(typed), m_reference);
    }
    closeWindow();
}

void PasswordWindowController::cancelButtonClicked() {
    disconnectAndClose();
}
