/** @brief The update prompt. */
#include "app/interface/prompts/UpdateUserPassWindowController.h"

#include "app/core/keychain/QFKeychain.h"

#include <QLineEdit>

// Asks for a user name and password and passes both to the requester as typed. Each set-up, run
// through takeTurn, empties the two fields, so nothing typed for an earlier request remains. OK
// and Cancel both claim the answer and close the window, but only OK saves or sends.
std::unique_ptr<UpdateUserPassWindowController> UpdateUserPassWindowController::createWindow() {
    return std::make_unique<UpdateUserPassWindowController>();
}

UpdateUserPassWindowController::UpdateUserPassWindowController() {
    setObjectName(QStringLiteral("UpdateUserPassWindow"));
    m_form = addUsernamePasswordForm();
}

void UpdateUserPassWindowController::setDelegate(
    const std::weak_ptr<CredentialPromptDelegate>& delegate) {
    takeTurn(delegate, [this, delegate] {
        beginRequest(delegate);
        m_form.username->clear();
        m_form.password->clear();
    });
}

void UpdateUserPassWindowController::okButtonClicked() {
    if (claimAnswer()) {
        const QString username = m_form.username->text();
        const QString password = m_form.password->text();
        // Saving needs only the remember choice: it comes before the requester is looked up, so
        // the keychain entry is written even when the delegate is gone or does not offer the send.
        if (rememberRequested()) {
            QFKeychain::setUsernameAndPassword(username, password, QStringLiteral("updt"),
                                               QStringLiteral("ConnectionAutoUpdate"), QString());
        }
        const auto delegate = requester();
        if (delegate &&
            delegate->offers(CredentialPromptDelegate::Operation::sendUsernameAndPassword)) {
            delegate->sendUsernameAndPassword(username, password);
        }
    }
    closeWindow();
}

void UpdateUserPassWindowController::cancelButtonClicked() {
    // The request ends unanswered: a later OK sends nothing.
    claimAnswer();
    closeWindow();
}
