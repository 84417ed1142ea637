/** @brief The user-name prompt: user name and password for a connection's login or a proxy. */
#pragma once

#include "app/interface/prompts/CredentialPromptWindow.h"

#include <memory>
#include <optional>

/// One request at a time. Another requester's set-up while a request is open waits its turn; the
/// same requester's set-up first gives its open request the empty answer. Each set-up starts from
/// empty fields and no stored answer.
/// Closing the window in any way answers the request exactly once: the typed pair after OK, the
/// empty pair after Cancel or a close. Remembering in the keychain needs "KeyChainSupport".
///
/// Thread contract: main thread only.
class UsernamePasswordWindowController : public CredentialPromptWindow {
public:
    static std::unique_ptr<UsernamePasswordWindowController> createWindow();

    void setDelegate(const std::weak_ptr<CredentialPromptDelegate>& delegate,
                     const QString& reference, const QString& username = QString(),
                     const QString& password = QString());

    void okButtonClicked() override;
    void cancelButtonClicked() override;

    UsernamePasswordWindowController();

protected:
    void windowWillClose() override;

private:
    void setUpRequest(const std::weak_ptr<CredentialPromptDelegate>& delegate,
                      const QString& reference, const QString& username, const QString& password);
    /// Sends the request's answer; the caller has claimed it.
    void sendAnswer(const QString& username, const QString& password);
    void storeCredentials(CredentialPromptDelegate& delegate, const QString& username,
                          const QString& password);

    UsernamePasswordForm m_form; // child widgets, owned by this window

    QString m_reference;
    std::optional<std::pair<QString, QString>>
        m_answerToSend; ///< set by OK (typed) or Cancel (empty)
};
