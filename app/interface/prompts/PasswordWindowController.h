/** @brief The password prompt: one password for a connection. */
#pragma once

#include "app/core/connections/CredentialPromptDelegate.h"
#include "app/interface/prompts/PromptWindow.h"

#include <memory>

class QCheckBox;
class QLineEdit;

/// OK sends the password escaped for a quoted protocol line (backslashes doubled, then a
/// backslash before each double quote); Cancel asks the delegate to disconnect. Each request is
/// answered once. Main thread only.
class PasswordWindowController : public PromptWindow {
public:
    static std::unique_ptr<PasswordWindowController> createWindow();
    void setDelegate(const std::weak_ptr<CredentialPromptDelegate>& delegate,
                     const QString& reference);
    void okButtonClicked() override;
    void cancelButtonClicked() override;
    PasswordWindowController();

    /// Backslashes doubled, then a backslash before each double quote.
    static QString escapedForQuotedLine(const QString& text);

protected:
    QCheckBox* rememberBox() override { return m_rememberInKeychain; }

private:
    // Child widgets, owned by this window.
    QLineEdit* m_passwordField = nullptr;
    QCheckBox* m_rememberInKeychain = nullptr;
    std::weak_ptr<CredentialPromptDelegate> m_delegate;
    QString m_reference;
    bool m_answered = true;
};
