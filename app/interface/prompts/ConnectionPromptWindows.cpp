#include "app/interface/prompts/ConnectionPromptWindows.h"

#include "app/interface/prompts/IdentityWindowController.h"
#include "app/interface/prompts/UsernamePasswordWindowController.h"

ConnectionPromptWindows::ConnectionPromptWindows() = default;

ConnectionPromptWindows::~ConnectionPromptWindows() = default;

void ConnectionPromptWindows::showUsernamePassword(
    const std::weak_ptr<CredentialPromptDelegate>& requester, const QString& reference,
    const QString& username, const QString& password) {
    if (!m_usernameWindow) {
        m_usernameWindow = UsernamePasswordWindowController::createWindow();
    }
    m_usernameRequester = requester.lock().get();
    m_usernameWindow->setDelegate(requester, reference, username, password);
    m_usernameWindow->showWindow();
}

void ConnectionPromptWindows::closeUsernamePassword(const CredentialPromptDelegate& requester) {
    if (m_usernameWindow && m_usernameRequester == &requester) {
        m_usernameWindow->close();
        m_usernameWindow.reset();
        m_usernameRequester = nullptr;
    }
}

void ConnectionPromptWindows::showIdentities(
    const std::weak_ptr<CredentialPromptDelegate>& requester,
    const QList<QFKeychainIdentityEntry>& identities) {
    // Choosers already answered are dropped; each answers its own requester once.
    std::erase_if(m_identityWindows, [](const auto& entry) { return !entry.second->isVisible(); });
    auto window = IdentityWindowController::createWindow();
    window->setDelegate(requester, identities);
    window->showWindow();
    m_identityWindows[requester.lock().get()] = std::move(window);
}

void ConnectionPromptWindows::cancelIdentities(const CredentialPromptDelegate& requester) {
    const auto found = m_identityWindows.find(&requester);
    if (found != m_identityWindows.end()) {
        found->second->cancelButtonClicked();
        m_identityWindows.erase(found);
    }
}
