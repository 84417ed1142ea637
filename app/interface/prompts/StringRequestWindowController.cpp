/** @brief The string prompt. */
#include "app/interface/prompts/StringRequestWindowController.h"

#include "app/core/support/OutsideText.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

// Shows a message above a secure field and answers the requester with the typed text, unescaped.
// Both setDelegate forms end in one set-up run through takeTurn, which stores the request's
// values, then sets and measures the message. OK claims the answer and sends the text with the
// stored user name and reference, where the delegate offers that operation; Cancel goes through
// disconnectAndClose.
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
    m_messageScroller = new QScrollArea(this);
    m_messageScroller->setFrameShape(QFrame::NoFrame);
    m_messageScroller->setWidgetResizable(true);
    m_messageScroller->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_messageScroller->setWidget(m_messageTextField);
    m_passwordField = makePasswordField();
    layout->addWidget(m_messageScroller);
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
    // Captures copies of the arguments, which are references to the caller's objects, so the
    // set-up does not depend on them if it runs after this method returns.
    takeTurn(delegate, [=, this] {
        beginRequest(delegate);
        m_reference = reference;
        m_stringType = stringType;
        m_username = username;
        m_normalPassword = normalPassword;
        m_messageTextField->setText(OutsideText::forWrappingLabel(message));
        // After setText, because the size is measured from the label's new text.
        fitMessage();
        m_passwordField->clear();
    });
}

void StringRequestWindowController::fitMessage() {
    const int width = m_messageTextField->sizeHint().width();
    const int height = m_messageTextField->heightForWidth(width);
    const int tallest = screen()->availableGeometry().height() / 2;
    // A message too tall gets extra width for the vertical bar, which would otherwise narrow the
    // text and wrap it into more lines. With 1000 pixels of available height the limit is 500: a
    // 700 pixel message gets a 500 pixel area plus the bar's width, a 300 pixel one keeps its
    // height and adds nothing.
    const int scrollBar =
        height > tallest ? m_messageScroller->verticalScrollBar()->sizeHint().width() : 0;
    m_messageScroller->setFixedSize(width + scrollBar, std::min(height, tallest));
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
