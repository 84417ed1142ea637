/** @brief What the credential prompts share: one request answered once, and their common widgets.
 */
#pragma once

#include "app/core/connections/CredentialPromptDelegate.h"
#include "app/interface/prompts/PromptWindow.h"

#include <memory>

class QCheckBox;
class QDialogButtonBox;
class QLabel;
class QLineEdit;

/// A prompt that answers one request of a `CredentialPromptDelegate` at a time: `beginRequest`
/// starts one, and `claimAnswer` lets exactly one answer through. The widgets every prompt has
/// alike are made here, named as tests and the queued-answer seam find them. Main thread only.
class CredentialPromptWindow : public PromptWindow {
protected:
    /// The user name and password rows of `addUsernamePasswordForm`.
    struct UsernamePasswordForm {
        QLabel* message = nullptr;
        QLineEdit* username = nullptr;
        QLineEdit* password = nullptr;
    };

    CredentialPromptWindow() = default;

    /// OK ("okButton") and Cancel ("cancelButton"), pressing `okButtonClicked` and
    /// `cancelButtonClicked`. Owned by this window; the caller places it.
    QDialogButtonBox* makeAnswerButtons();
    /// A secure field named "passwordField". Owned by this window; the caller places it.
    QLineEdit* makePasswordField();
    /// "Remember in keychain", named "rememberInKeychain": the box `rememberBox` returns and
    /// `beginRequest` resets. Owned by this window; the caller places it.
    QCheckBox* makeRememberBox();
    /// Fills this window with a message row, the titled user name and password fields, the
    /// remember box and the answer buttons, the titles ending just before the fields.
    UsernamePasswordForm addUsernamePasswordForm();

    /// Starts a request from `delegate`, not answered yet; the remember box (when made) is
    /// cleared and enabled only with keychain support.
    void beginRequest(const std::weak_ptr<CredentialPromptDelegate>& delegate);
    /// True for the first call after `beginRequest` only: the caller gives the request's answer.
    bool claimAnswer();
    /// Who asked; null when it went away.
    std::shared_ptr<CredentialPromptDelegate> requester() const { return m_delegate.lock(); }
    /// The user asked to remember, and keychain support allowed it when the request began.
    bool rememberRequested() const;
    /// Cancel for a request the engine waits on: the requester is asked, once, to disconnect;
    /// the window closes in any case.
    void disconnectAndClose();

    static bool keychainSupport();

    QCheckBox* rememberBox() override { return m_rememberBox; }

private:
    QCheckBox* m_rememberBox = nullptr; // child widget, owned by this window
    std::weak_ptr<CredentialPromptDelegate> m_delegate;
    bool m_answered = true; ///< no request yet, or the current one has had its answer
};
