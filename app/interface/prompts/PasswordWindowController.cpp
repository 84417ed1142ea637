/** @brief The password prompt. */
#include "app/interface/prompts/PasswordWindowController.h"

#include "app/core/keychain/QFKeychain.h"
#include "app/core/support/QFLocalizedStrings.h"
#include "framework/config/preferences/QFPreferences.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

std::unique_ptr<PasswordWindowController> PasswordWindowController::createWindow() {
    return std::make_unique<PasswordWindowController>();
}

PasswordWindowController::PasswordWindowController() {
    setObjectName(QStringLiteral("PasswordWindow"));
    auto* layout = new QVBoxLayout(this);
    m_passwordField = new QLineEdit(this);
    m_passwordField->setObjectName(QStringLiteral("passwordField"));
    m_passwordField->setEchoMode(QLineEdit::Password);
    m_rememberInKeychain =
        new QCheckBox(QFLocalizedStrings::text(QStringLiteral("Remember in keychain")), this);
    m_rememberInKeychain->setObjectName(QStringLiteral("rememberInKeychain"));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setObjectName(QStringLiteral("okButton"));
    buttons->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("cancelButton"));
    layout->addWidget(m_passwordField);
    layout->addWidget(m_rememberInKeychain);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &PasswordWindowController::okButtonClicked);
    connect(buttons, &QDialogButtonBox::rejected, this,
            &PasswordWindowController::cancelButtonClicked);
}

QString PasswordWindowController::escapedForQuotedLine(const QString& text) {
    QString escaped = text;
    escaped.replace(QLatin1String("\\"), QLatin1String("\\\\"));
    escaped.replace(QLatin1String("\""), QLatin1String("\\\""));
    return escaped;
}

void PasswordWindowController::setDelegate(const std::weak_ptr<CredentialPromptDelegate>& delegate,
                                           const QString& reference) {
    m_delegate = delegate;
    m_reference = reference;
    m_answered = false;
    m_passwordField->clear();
    m_rememberInKeychain->setChecked(false);
    m_rememberInKeychain->setEnabled(
        QFPreferences::userPreferences()->boolForKey(QStringLiteral("KeyChainSupport")));
}

void PasswordWindowController::okButtonClicked() {
    if (m_answered) {
        return;
    }
    m_answered = true;
    const QString typed = m_passwordField->text();
    const auto delegate = m_delegate.lock();
    if (delegate) {
        using Operation = CredentialPromptDelegate::Operation;
        // The keychain keeps what was typed; only the answer is escaped for the protocol line.
        if (m_rememberInKeychain->isChecked() && m_rememberInKeychain->isEnabled() &&
            delegate->offers(Operation::getVPNProtocol) && delegate->offers(Operation::getName)) {
            QFKeychain::setPasswordWithType(typed, m_reference, delegate->getVPNProtocol(),
                                            delegate->getName(),
                                            delegate->getConnectionIdentifier());
        }
        delegate->sendPassword(escapedForQuotedLine(typed), m_reference);
    }
    closeWindow();
}

void PasswordWindowController::cancelButtonClicked() {
    if (!m_answered) {
        m_answered = true;
        const auto delegate = m_delegate.lock();
        if (delegate && delegate->offers(CredentialPromptDelegate::Operation::disconnect)) {
            delegate->disconnect();
        }
    }
    closeWindow();
}
