/** @brief The update prompt. */
#include "app/interface/prompts/UpdateUserPassWindowController.h"

#include "app/core/keychain/QFKeychain.h"
#include "app/core/support/QFLocalizedStrings.h"
#include "framework/config/preferences/QFPreferences.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

std::unique_ptr<UpdateUserPassWindowController> UpdateUserPassWindowController::createWindow() {
    return std::make_unique<UpdateUserPassWindowController>();
}

UpdateUserPassWindowController::UpdateUserPassWindowController() {
    setObjectName(QStringLiteral("UpdateUserPassWindow"));
    auto* layout = new QGridLayout(this);
    m_messageText = new QLabel(this);
    m_messageText->setObjectName(QStringLiteral("messageText"));
    auto* usernameTitle = new QLabel(QFLocalizedStrings::text(QStringLiteral("Username:")), this);
    usernameTitle->setObjectName(QStringLiteral("usernameTitleField"));
    auto* passwordTitle = new QLabel(QFLocalizedStrings::text(QStringLiteral("Password:")), this);
    passwordTitle->setObjectName(QStringLiteral("passwordTitleField"));
    m_usernameField = new QLineEdit(this);
    m_usernameField->setObjectName(QStringLiteral("usernameField"));
    m_passwordField = new QLineEdit(this);
    m_passwordField->setObjectName(QStringLiteral("passwordField"));
    m_passwordField->setEchoMode(QLineEdit::Password);
    m_rememberInKeychain =
        new QCheckBox(QFLocalizedStrings::text(QStringLiteral("Remember in keychain")), this);
    m_rememberInKeychain->setObjectName(QStringLiteral("rememberInKeychain"));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setObjectName(QStringLiteral("okButton"));
    buttons->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("cancelButton"));
    layout->addWidget(m_messageText, 0, 0, 1, 2);
    layout->addWidget(usernameTitle, 1, 0, Qt::AlignRight);
    layout->addWidget(m_usernameField, 1, 1);
    layout->addWidget(passwordTitle, 2, 0, Qt::AlignRight);
    layout->addWidget(m_passwordField, 2, 1);
    layout->addWidget(m_rememberInKeychain, 3, 1);
    layout->addWidget(buttons, 4, 0, 1, 2);
    connect(buttons, &QDialogButtonBox::accepted, this,
            &UpdateUserPassWindowController::okButtonClicked);
    connect(buttons, &QDialogButtonBox::rejected, this,
            &UpdateUserPassWindowController::cancelButtonClicked);
}

void UpdateUserPassWindowController::setDelegate(
    const std::weak_ptr<CredentialPromptDelegate>& delegate) {
    m_delegate = delegate;
    m_answered = false;
    m_usernameField->clear();
    m_passwordField->clear();
    m_rememberInKeychain->setChecked(false);
    m_rememberInKeychain->setEnabled(
        QFPreferences::userPreferences()->boolForKey(QStringLiteral("KeyChainSupport")));
}

void UpdateUserPassWindowController::okButtonClicked() {
    if (!m_answered) {
        m_answered = true;
        const QString username = m_usernameField->text();
        const QString password = m_passwordField->text();
        if (m_rememberInKeychain->isChecked() && m_rememberInKeychain->isEnabled()) {
            QFKeychain::setUsernameAndPassword(username, password, QStringLiteral("updt"),
                                               QStringLiteral("ConnectionAutoUpdate"), QString());
        }
        const auto delegate = m_delegate.lock();
        if (delegate &&
            delegate->offers(CredentialPromptDelegate::Operation::sendUsernameAndPassword)) {
            delegate->sendUsernameAndPassword(username, password);
        }
    }
    closeWindow();
}

void UpdateUserPassWindowController::cancelButtonClicked() {
    m_answered = true;
    closeWindow();
}
