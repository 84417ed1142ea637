/** @brief The password prompt: one password for a connection. */
#pragma once

#include "app/interface/prompts/CredentialPromptWindow.h"

#include <memory>

class QLineEdit;

/// OK sends the password escaped for a quoted protocol line (backslashes doubled, then a
/// backslash before each double quote); Cancel asks the delegate to disconnect. Each request is
/// answered once. Main thread only.
class PasswordWindowController : public CredentialPromptWindow {
public:
    static std::unique_ptr<PasswordWindowController> createWindow();
    void setDelegate(const std::weak_ptr<CredentialPromptDelegate>& delegate,
                     const QString& reference);
    void okButtonClicked() override;
    void cancelButtonClicked() override;
    PasswordWindowController();

    /// Backslashes doubled, then a backslash before each double quote.
    static QString escapedForQuotedLine(const QString& text);

private:
    QLineEdit* m_passwordField = nullptr; // child widget, owned by this window
    QString m_reference;
};
