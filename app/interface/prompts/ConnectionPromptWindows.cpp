/** @brief One prompt window per requester. */
#include "app/interface/prompts/ConnectionPromptWindows.h"

#include "app/interface/prompts/IdentityWindowController.h"
#include "app/interface/prompts/UsernamePasswordWindowController.h"

namespace {

/// Windows already answered and closed have nothing more to say.
template <typename Windows> void dropClosed(Windows& windows) {
    // Erasing an entry destroys its window. This runs just before a new prompt is made, not when a
    // window closes, so a closed window stays in its map until then.
    std::erase_if(windows, [](const auto& entry) { return !entry.second->isVisible(); });
}

} // namespace

ConnectionPromptWindows::ConnectionPromptWindows() = default;

// Defined here because destroying the maps needs the complete window types, which the header only
// declares.
ConnectionPromptWindows::~ConnectionPromptWindows() = default;

void ConnectionPromptWindows::showUsernamePassword(
    const std::weak_ptr<CredentialPromptDelegate>& requester, const QString& reference,
    const QString& username, const QString& password) {
    dropClosed(m_usernameWindows);
    auto window = UsernamePasswordWindowController::createWindow();
    window->setDelegate(requester, reference, username, password);
    window->showWindow();
    // A window this requester still had open is destroyed by the assignment, which keeps it to one
    // window per requester. The pointer taken from lock() serves as a key only and does not keep
    // the requester alive.
    m_usernameWindows[requester.lock().get()] = std::move(window);
}

// Finding no entry is normal: the requester never asked, or its closed window was already dropped.
void ConnectionPromptWindows::closeUsernamePassword(const CredentialPromptDelegate& requester) {
    const auto found = m_usernameWindows.find(&requester);
    if (found != m_usernameWindows.end()) {
        found->second->close();
        m_usernameWindows.erase(found);
    }
}

void ConnectionPromptWindows::showIdentities(
    const std::weak_ptr<CredentialPromptDelegate>& requester,
    const QList<QFKeychainIdentityEntry>& identities) {
    dropClosed(m_identityWindows);
    auto window = IdentityWindowController::createWindow();
    window->setDelegate(requester, identities);
    window->showWindow();
    m_identityWindows[requester.lock().get()] = std::move(window);
}

void ConnectionPromptWindows::cancelIdentities(const CredentialPromptDelegate& requester) {
    const auto found = m_identityWindows.find(&requester);
    if (found != m_identityWindows.end()) {
        // Takes the same path as the user's Cancel, whereas closeUsernamePassword() just closes
        // its window.
        found->second->cancelButtonClicked();
        m_identityWindows.erase(found);
    }
}
