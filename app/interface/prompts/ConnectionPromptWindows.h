/** @brief The prompt windows a connection asks for: the user-name prompt and identity choosers. */
#pragma once

#include "app/core/connections/ConnectionPrompts.h"

#include <map>
#include <memory>

class IdentityWindowController;
class UsernamePasswordWindowController;

/// One user-name prompt shared by every connection (made on first need, dropped when it is
/// closed for its connection) and one identity chooser per requester. Main thread only.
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
    std::unique_ptr<UsernamePasswordWindowController> m_usernameWindow;
    const CredentialPromptDelegate* m_usernameRequester = nullptr; // compared, never called
    std::map<const CredentialPromptDelegate*, std::unique_ptr<IdentityWindowController>>
        m_identityWindows;
};
