/** @brief The update prompt: user name and password for the connection update feed. */
#pragma once

#include "app/core/connections/CredentialPromptDelegate.h"
#include "app/interface/prompts/PromptWindow.h"

#include <memory>

class QCheckBox;
class QLabel;
class QLineEdit;

/// OK remembers the pair under the feed's keychain name when asked (and keychain support is on)
/// and sends it; Cancel only closes. Main thread only.
class UpdateUserPassWindowController : public PromptWindow {
public:
    static std::unique_ptr<UpdateUserPassWindowController> createWindow();
    void setDelegate(const std::weak_ptr<CredentialPromptDelegate>& delegate);
    void okButtonClicked() override;
    void cancelButtonClicked() override;
    UpdateUserPassWindowController();

protected:
    QCheckBox* rememberBox() override { return m_rememberInKeychain; }

private:
    // Child widgets, owned by this window.
    QLineEdit* m_usernameField = nullptr;
    QLineEdit* m_passwordField = nullptr;
    QLabel* m_messageText = nullptr;
    QCheckBox* m_rememberInKeychain = nullptr;
    std::weak_ptr<CredentialPromptDelegate> m_delegate;
    bool m_answered = true;
};
