/** @brief The credential prompts' shared request and widgets. */
#include "app/interface/prompts/CredentialPromptWindow.h"

#include "app/core/support/QFLocalizedStrings.h"
#include "framework/config/preferences/QFPreferences.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

QDialogButtonBox* CredentialPromptWindow::makeAnswerButtons() {
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setObjectName(QStringLiteral("okButton"));
    buttons->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("cancelButton"));
    connect(buttons, &QDialogButtonBox::accepted, this, [this] { okButtonClicked(); });
    connect(buttons, &QDialogButtonBox::rejected, this, [this] { cancelButtonClicked(); });
    return buttons;
}

QLineEdit* CredentialPromptWindow::makePasswordField() {
    auto* field = new QLineEdit(this);
    field->setObjectName(QStringLiteral("passwordField"));
    field->setEchoMode(QLineEdit::Password);
    return field;
}

QCheckBox* CredentialPromptWindow::makeRememberBox() {
    // A prompt that never calls this leaves the pointer null, which is why beginRequest() and
    // rememberRequested() test it.
    m_rememberBox =
        new QCheckBox(QFLocalizedStrings::text(QStringLiteral("Remember in keychain")), this);
    m_rememberBox->setObjectName(QStringLiteral("rememberInKeychain"));
    return m_rememberBox;
}

CredentialPromptWindow::UsernamePasswordForm CredentialPromptWindow::addUsernamePasswordForm() {
    UsernamePasswordForm form;
    auto* layout = new QGridLayout();
    setContent(layout);
    form.message = new QLabel(this);
    form.message->setObjectName(QStringLiteral("messageText"));
    // Keeps markup in a message from being interpreted: a QLabel left to itself guesses whether
    // its text is rich text.
    form.message->setTextFormat(Qt::PlainText);
    auto* usernameTitle = new QLabel(QFLocalizedStrings::text(QStringLiteral("Username:")), this);
    usernameTitle->setObjectName(QStringLiteral("usernameTitleField"));
    auto* passwordTitle = new QLabel(QFLocalizedStrings::text(QStringLiteral("Password:")), this);
    passwordTitle->setObjectName(QStringLiteral("passwordTitleField"));
    form.username = new QLineEdit(this);
    form.username->setObjectName(QStringLiteral("usernameField"));
    form.password = makePasswordField();
    layout->addWidget(form.message, 0, 0, 1, 2);
    layout->addWidget(usernameTitle, 1, 0, Qt::AlignRight);
    layout->addWidget(form.username, 1, 1);
    layout->addWidget(passwordTitle, 2, 0, Qt::AlignRight);
    layout->addWidget(form.password, 2, 1);
    layout->addWidget(makeRememberBox(), 3, 1);
    layout->addWidget(makeAnswerButtons(), 4, 0, 1, 2);
    return form;
}

// Suppose A's request is open and B asks: B is queued, and its showWindow() is held back by
// deferShow(). When A's window closes, windowDidClose() sets B up and shows it. Had A asked again
// instead, its new request would have replaced the old one at once.
void CredentialPromptWindow::takeTurn(const std::weak_ptr<CredentialPromptDelegate>& delegate,
                                      std::function<void()> setUp) {
    // Null when no request is open and also when the open one's requester is gone; in both cases
    // nobody can lose an answer, so the new request goes straight in.
    const auto open = m_open ? m_delegate.lock() : nullptr;
    if (!open || open == delegate.lock()) {
        m_lastRequestWaits = false;
        setUp();
        return;
    }
    // The queue holds the requester weakly, so waiting does not keep it alive; windowDidClose()
    // drops the entry if it has gone by its turn.
    m_waiting.push_back({delegate, std::move(setUp)});
    m_lastRequestWaits = true;
}

// True tells the caller not to show the window now. back() stands for the request takeTurn() has
// just queued, so the owner's showWindow() must follow its takeTurn() directly. Clearing the flag
// makes one takeTurn() hold back one show.
bool CredentialPromptWindow::deferShow() {
    if (!m_lastRequestWaits) {
        return false;
    }
    m_lastRequestWaits = false;
    m_waiting.back().show = true;
    return true;
}

// Hands the window to the first waiting request whose requester still lives, one per close; the
// rest wait for the next close. setUp() calls beginRequest(), which marks the window open again.
void CredentialPromptWindow::windowDidClose() {
    if (isVisible()) {
        return; // closed once more after the next request took its turn
    }
    m_open = false;
    while (!m_waiting.empty()) {
        // Taken out of the queue before it is set up, so that a request arriving during setUp() or
        // showWindow() can change the queue without touching this one.
        WaitingRequest next = std::move(m_waiting.front());
        m_waiting.pop_front();
        if (next.delegate.expired()) {
            continue; // nobody left to answer
        }
        next.setUp();
        if (next.show) {
            showWindow();
        }
        return;
    }
}

void CredentialPromptWindow::beginRequest(const std::weak_ptr<CredentialPromptDelegate>& delegate) {
    m_delegate = delegate;
    m_answered = false;
    m_open = true;
    // The requester may already be gone, in which case the connection identifier and the title are
    // empty.
    const auto asker = delegate.lock();
    PromptFocus::beginRequest(*this, asker ? asker->getConnectionIdentifier() : QString());
    setPromptTitle(asker ? asker->getDisplayName() : QString());
    if (m_rememberBox != nullptr) {
        // One request's choice must not carry over to the next, as the same box serves them all.
        m_rememberBox->setChecked(false);
        m_rememberBox->setEnabled(keychainSupport());
    }
}

// If OK claims the answer, a Cancel after it gets false and must not answer. Before the first
// request the result is false too, because m_answered starts out true.
bool CredentialPromptWindow::claimAnswer() {
    if (m_answered) {
        return false;
    }
    m_answered = true;
    return true;
}

bool CredentialPromptWindow::rememberRequested() const {
    return m_rememberBox != nullptr && m_rememberBox->isChecked() && m_rememberBox->isEnabled();
}

// The answer is claimed before disconnect() runs, so if that call leads back here the requester is
// not asked twice. A requester that does not offer disconnecting just sees the window close. The
// local shared pointer keeps it alive during the call.
void CredentialPromptWindow::disconnectAndClose() {
    if (claimAnswer()) {
        const auto delegate = requester();
        if (delegate && delegate->offers(CredentialPromptDelegate::Operation::disconnect)) {
            delegate->disconnect();
        }
    }
    closeWindow();
}

// Reads the preference at each call, so a change shows in the remember box from the next request
// on.
bool CredentialPromptWindow::keychainSupport() {
    return QFPreferences::userPreferences()->boolForKey(QStringLiteral("KeyChainSupport"));
}
