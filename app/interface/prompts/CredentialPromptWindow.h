/** @brief What the credential prompts share: one request answered once, and their common widgets.
 */
#pragma once

#include "app/core/connections/CredentialPromptDelegate.h"
#include "app/interface/prompts/PromptWindow.h"

#include <deque>
#include <functional>
#include <memory>

class QCheckBox;
class QDialogButtonBox;
class QLabel;
class QLineEdit;

/// A prompt that answers one request of a `CredentialPromptDelegate` at a time: `takeTurn` admits
/// a request, `beginRequest` starts it, and `claimAnswer` lets exactly one answer through. A
/// request from another requester never takes over the window while a request is open: it waits
/// its turn. The window is titled with the requester's display name. The widgets every prompt
/// has alike are made here, named as tests and the queued-answer seam find them. Main thread only.
class CredentialPromptWindow : public PromptWindow {
protected:
    /// The user name and password rows of `addUsernamePasswordForm`.
    struct UsernamePasswordForm {
        QLabel* message = nullptr;
        QLineEdit* username = nullptr;
        QLineEdit* password = nullptr;
    };

    explicit CredentialPromptWindow(PromptFocus::Keys keys = PromptFocus::Keys::typed)
        : PromptWindow(keys) {}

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

    /// Runs `setUp` (which calls `beginRequest`) at once when the window is free: no request is
    /// open, the open one is `delegate`'s own (the new one replaces it), or its requester went
    /// away. Otherwise the request waits, and so does the owner's `showWindow` that follows:
    /// once the open request's window has closed, the next waiting request whose requester is
    /// still there is set up and shown. So what the user types for one requester never reaches
    /// another.
    void takeTurn(const std::weak_ptr<CredentialPromptDelegate>& delegate,
                  std::function<void()> setUp);
    /// Starts a request from `delegate`, not answered yet, and titles the window with its display
    /// name; the remember box (when made) is cleared and enabled only with keychain support.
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
    bool deferShow() override;
    void windowDidClose() override;

private:
    /// A request admitted while another requester's was open.
    struct WaitingRequest {
        std::weak_ptr<CredentialPromptDelegate> delegate;
        std::function<void()> setUp;
        bool show = false; ///< its owner asked to show it
    };

    QCheckBox* m_rememberBox = nullptr; // child widget, owned by this window
    std::weak_ptr<CredentialPromptDelegate> m_delegate;
    bool m_answered = true; ///< no request yet, or the current one has had its answer
    bool m_open = false;    ///< a request was set up and its window has not closed since
    std::deque<WaitingRequest> m_waiting;
    bool m_lastRequestWaits = false; ///< the latest `takeTurn` queued its request
};
