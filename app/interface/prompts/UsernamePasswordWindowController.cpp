/** @brief The user-name prompt. */
#include "app/interface/prompts/UsernamePasswordWindowController.h"

#include "app/core/keychain/QFKeychain.h"
#include "app/core/support/QFLocalizedStrings.h"
#include "framework/config/preferences/QFPreferences.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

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
    auto* layout = new QGridLayout(this);
    m_messageText = new QLabel(this);
    m_messageText->setObjectName(QStringLiteral("messageText"));
    m_messageText->setWordWrap(true);
    m_usernameTitleField = new QLabel(localized("Username:"), this);
    m_usernameTitleField->setObjectName(QStringLiteral("usernameTitleField"));
    m_passwordTitleField = new QLabel(localized("Password:"), this);
    m_passwordTitleField->setObjectName(QStringLiteral("passwordTitleField"));
    m_usernameField = new QLineEdit(this);
    m_usernameField->setObjectName(QStringLiteral("usernameField"));
    m_passwordField = new QLineEdit(this);
    m_passwordField->setObjectName(QStringLiteral("passwordField"));
    m_passwordField->setEchoMode(QLineEdit::Password);
    m_rememberInKeychain = new QCheckBox(localized("Remember in keychain"), this);
    m_rememberInKeychain->setObjectName(QStringLiteral("rememberInKeychain"));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setObjectName(QStringLiteral("okButton"));
    buttons->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("cancelButton"));
    // The labels end just before the fields, whose left edges line up.
    layout->addWidget(m_messageText, 0, 0, 1, 2);
    layout->addWidget(m_usernameTitleField, 1, 0, Qt::AlignRight);
    layout->addWidget(m_usernameField, 1, 1);
    layout->addWidget(m_passwordTitleField, 2, 0, Qt::AlignRight);
    layout->addWidget(m_passwordField, 2, 1);
    layout->addWidget(m_rememberInKeychain, 3, 1);
    layout->addWidget(buttons, 4, 0, 1, 2);
    connect(buttons, &QDialogButtonBox::accepted, this,
            &UsernamePasswordWindowController::okButtonClicked);
    connect(buttons, &QDialogButtonBox::rejected, this,
            &UsernamePasswordWindowController::cancelButtonClicked);
}

void UsernamePasswordWindowController::setDelegate(
    const std::weak_ptr<CredentialPromptDelegate>& delegate, const QString& reference,
    const QString& username, const QString& password) {
    // A request still waiting is not re-targeted: its requester gets the empty answer first.
    if (!m_answered) {
        sendAnswer(QString(), QString());
    }
    m_delegate = delegate;
    m_reference = reference;
    m_answerToSend.reset();
    m_answered = false;
    m_usernameField->clear();
    m_passwordField->clear();
    m_rememberInKeychain->setChecked(false);

    if (reference == QLatin1String("HTTP Proxy")) {
        m_messageText->setText(localized("ASKPROXYAUTH"));
    } else if (reference == QLatin1String("SOCKS Proxy")) {
        m_messageText->setText(
            localized("Please log into the SOCKS Proxy server using your username and password."));
    } else {
        m_messageText->setText(localized("ASKGENERICPASS"));
    }
    const bool keychainSupport =
        QFPreferences::userPreferences()->boolForKey(QStringLiteral("KeyChainSupport"));
    if (!username.isEmpty()) {
        m_usernameField->setText(username);
        m_passwordField->setFocus();
    }
    if (!password.isEmpty()) {
        m_passwordField->setText(password);
        m_passwordField->setFocus();
        // A prefilled password came from the keychain; without keychain support it stays off.
        m_rememberInKeychain->setChecked(keychainSupport);
    }
    m_rememberInKeychain->setEnabled(keychainSupport);
}

void UsernamePasswordWindowController::okButtonClicked() {
    const QString username = m_usernameField->text();
    const QString password = m_passwordField->text();
    const auto delegate = m_delegate.lock();
    if (username.isEmpty() || password.isEmpty()) {
        if (delegate && delegate->offers(CredentialPromptDelegate::Operation::disconnect)) {
            delegate->disconnect();
        }
        return; // the window stays open; nothing is stored
    }
    if (delegate && m_rememberInKeychain->isChecked() && m_rememberInKeychain->isEnabled()) {
        storeCredentials(*delegate, username, password);
    }
    auto preferences = QFPreferences::userPreferences();
    if (preferences->boolForKey(QStringLiteral("RememberUsername"))) {
        preferences->setObject(username, QStringLiteral("LastUsername"));
    }
    m_answerToSend = std::make_pair(username, password);
    closeWindow();
}

void UsernamePasswordWindowController::storeCredentials(CredentialPromptDelegate& delegate,
                                                        const QString& username,
                                                        const QString& password) {
    using Operation = CredentialPromptDelegate::Operation;
    if (m_reference == QLatin1String("HTTP Proxy") && delegate.offers(Operation::getHTTPProxy)) {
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

void UsernamePasswordWindowController::windowWillClose() {
    if (m_answered) {
        return;
    }
    if (m_answerToSend) {
        sendAnswer(m_answerToSend->first, m_answerToSend->second);
    } else {
        sendAnswer(QString(), QString());
    }
}

void UsernamePasswordWindowController::sendAnswer(const QString& username,
                                                  const QString& password) {
    m_answered = true;
    const auto delegate = m_delegate.lock();
    if (delegate &&
        delegate->offers(CredentialPromptDelegate::Operation::sendUsernamePasswordReference)) {
        delegate->sendUsername(username.isNull() ? QStringLiteral("") : username,
                               password.isNull() ? QStringLiteral("") : password, m_reference);
    }
}
