/** @brief The user-name prompt: user name and password for a connection's login or a proxy. */
#pragma once

#include "app/core/connections/CredentialPromptDelegate.h"
#include "app/interface/prompts/PromptWindow.h"

#include <memory>
#include <optional>

class QCheckBox;
class QLabel;
class QLineEdit;

/// One request at a time. A new set-up while a request is still unanswered first gives the
/// displaced requester the empty answer, then starts from empty fields and no stored answer.
/// Closing the window in any way answers the request exactly once: the typed pair after OK, the
/// empty pair after Cancel or a close. Remembering in the keychain needs "KeyChainSupport".
///
/// Thread contract: main thread only.
class UsernamePasswordWindowController : public PromptWindow {
public:
    static std::unique_ptr<UsernamePasswordWindowController> createWindow();

    void setDelegate(const std::weak_ptr<CredentialPromptDelegate>& delegate,
                     const QString& reference, const QString& username = QString(),
                     const QString& password = QString());

    void okButtonClicked() override;
    void cancelButtonClicked() override;

    UsernamePasswordWindowController();

protected:
    QCheckBox* rememberBox() override { return m_rememberInKeychain; }
    void windowWillClose() override;

private:
    void sendAnswer(const QString& username, const QString& password);
    void storeCredentials(CredentialPromptDelegate& delegate, const QString& username,
                          const QString& password);

    QLineEdit* m_usernameField = nullptr;
    QLineEdit* m_passwordField = nullptr;
    QLabel* m_messageText = nullptr;
    QCheckBox* m_rememberInKeychain = nullptr;
    QLabel* m_usernameTitleField = nullptr;
    QLabel* m_passwordTitleField = nullptr;

    std::weak_ptr<CredentialPromptDelegate> m_delegate;
    QString m_reference;
    std::optional<std::pair<QString, QString>>
        m_answerToSend;     ///< set by OK (typed) or Cancel (empty)
    bool m_answered = true; ///< the current request has had its answer
};
