/** @brief The prompt windows a connection asks for: the user-name prompt and identity choosers. */
#pragma once

#include "app/core/connections/ConnectionPrompts.h"

#include <map>
#include <memory>

class IdentityWindowController;
class UsernamePasswordWindowController;

/// One user-name prompt and one identity chooser per requester, each titled with its requester's
/// display name: two connections asking at once get two windows, and each window answers only
/// the requester it was opened for. Windows that have closed are dropped when the next one opens.
/// Main thread only.
class ConnectionPromptWindows : public ConnectionPromptPresenter {
public:
    ConnectionPromptWindows();
    ~ConnectionPromptWindows() override;

    void showUsernamePassword(const std::weak_ptr<CredentialPromptDelegate>& requester,
                              const QString& reference, const QString& username,
                              const QString& password) override;
    void closeUsernamePassword(const CredentialPromptDelegate& requester) override;
    void showIdentities(const std::weak_ptr<CredentialPromptDelegate>& requester,
                        const QList<QFKeychainIdentityEntry>& identities) override;
    void cancelIdentities(const CredentialPromptDelegate& requester) override;

private:
    // Keyed by requester: compared, never called.
    std::map<const CredentialPromptDelegate*, std::unique_ptr<UsernamePasswordWindowController>>
        m_usernameWindows;
    std::map<const CredentialPromptDelegate*, std::unique_ptr<IdentityWindowController>>
        m_identityWindows;
};
