/** @brief The string prompt: one line of text in a secure field, with a message above it. */
#pragma once

#include "app/interface/prompts/CredentialPromptWindow.h"

#include <memory>

class QLabel;
class QLineEdit;
class QScrollArea;

/// OK sends the typed text as it is (a challenge response is no quoted protocol line) with the
/// stored user name; Cancel asks the delegate to disconnect. Each request is answered once.
/// Main thread only.
class StringRequestWindowController : public CredentialPromptWindow {
public:
    static std::unique_ptr<StringRequestWindowController> createWindow();
    /// Type "normal", no user name or password.
    void setDelegate(const std::weak_ptr<CredentialPromptDelegate>& delegate,
                     const QString& reference, const QString& message);
    void setDelegate(const std::weak_ptr<CredentialPromptDelegate>& delegate,
                     const QString& reference, const QString& message, const QString& stringType,
                     const QString& username, const QString& normalPassword);
    void okButtonClicked() override;
    void cancelButtonClicked() override;
    StringRequestWindowController();

private:
    /// Sizes the message to its text: its lines as wide as a wrapping label takes them, and no
    /// taller than half the screen, beyond which it scrolls, so the window and its buttons fit.
    void fitMessage();

    // Child widgets, owned by this window.
    QLineEdit* m_passwordField = nullptr;
    QLabel* m_messageTextField = nullptr;
    QScrollArea* m_messageScroller = nullptr;
    QString m_reference;
    QString m_stringType;
    QString m_username;
    QString m_normalPassword;
};
