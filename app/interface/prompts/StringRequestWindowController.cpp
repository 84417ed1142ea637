/** @brief The string prompt. */
#include "app/interface/prompts/StringRequestWindowController.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

std::unique_ptr<StringRequestWindowController> StringRequestWindowController::createWindow() {
    return std::make_unique<StringRequestWindowController>();
}

StringRequestWindowController::StringRequestWindowController() {
    setObjectName(QStringLiteral("StringRequestWindow"));
    auto* layout = new QVBoxLayout();
    setContent(layout);
    m_messageTextField = new QLabel(this);
    m_messageTextField->setObjectName(QStringLiteral("messageTextField"));
    // The server's challenge text, shown as the server wrote it: never as markup.
    m_messageTextField->setTextFormat(Qt::PlainText);
    m_messageTextField->setWordWrap(true);
    m_passwordField = makePasswordField();
    layout->addWidget(m_messageTextField);
    layout->addWidget(m_passwordField);
    layout->addWidget(makeAnswerButtons());
}

void StringRequestWindowController::setDelegate(
    const std::weak_ptr<CredentialPromptDelegate>& delegate, const QString& reference,
    const QString& message) {
    setDelegate(delegate, reference, message, QStringLiteral("normal"), QString(), QString());
}

void StringRequestWindowController::setDelegate(
    const std::weak_ptr<CredentialPromptDelegate>& delegate, const QString& reference,
    const QString& message, const QString& stringType, const QString& username,
    const QString& normalPassword) {
    takeTurn(delegate, [=, this] {
        beginRequest(delegate);
        m_reference = reference;
        m_stringType = stringType;
        m_username = username;
        m_normalPassword = normalPassword;
        m_messageTextField->setText(message);
        m_passwordField->clear();
    });
}

void StringRequestWindowController::okButtonClicked() {
    if (claimAnswer()) {
        const auto delegate = requester();
        if (delegate &&
            delegate->offers(CredentialPromptDelegate::Operation::sendChallengeResponse)) {
            delegate->sendChallengeResponse(m_username, m_passwordField->text(), m_reference);
        }
    }
    closeWindow();
}

void StringRequestWindowController::cancelButtonClicked() {
    disconnectAndClose();
}
