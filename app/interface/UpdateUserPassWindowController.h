/** @brief The update prompt: user name and password for the connection update feed. */
#pragma once

#include "app/core/CredentialPromptDelegate.h"
#include "app/interface/PromptWindow.h"

#include <QPointer>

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
    QPointer<QLineEdit> m_usernameField;
    QPointer<QLineEdit> m_passwordField;
    QPointer<QLabel> m_messageText;
    QPointer<QCheckBox> m_rememberInKeychain;
    std::weak_ptr<CredentialPromptDelegate> m_delegate;
    bool m_answered = true;
};
