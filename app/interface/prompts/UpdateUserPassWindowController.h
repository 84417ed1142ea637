/** @brief The update prompt: user name and password for the connection update feed. */
#pragma once

#include "app/interface/prompts/CredentialPromptWindow.h"

#include <memory>

/// OK remembers the pair under the feed's keychain name when asked (and keychain support is on)
/// and sends it; Cancel only closes. Main thread only.
class UpdateUserPassWindowController : public CredentialPromptWindow {
public:
    static std::unique_ptr<UpdateUserPassWindowController> createWindow();
    void setDelegate(const std::weak_ptr<CredentialPromptDelegate>& delegate);
    void okButtonClicked() override;
    void cancelButtonClicked() override;
    UpdateUserPassWindowController();

private:
    UsernamePasswordForm m_form; // child widgets, owned by this window
};
