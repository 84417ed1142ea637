/** @brief The seam of the prompts a connection needs: user name and password, client identity. */
#pragma once

#include "app/core/connections/CredentialPromptDelegate.h"
#include "app/core/keychain/QFKeychain.h"

#include <QList>
#include <QString>

#include <memory>

/// Shows the prompt windows; the widget implementation lives with the windows. Main thread only.
class ConnectionPromptPresenter {
public:
    virtual ~ConnectionPromptPresenter() = default;
    /// A user-name prompt of `requester`'s own; prompts of other requesters stay as they are.
    virtual void showUsernamePassword(const std::weak_ptr<CredentialPromptDelegate>& requester,
                                      const QString& reference, const QString& username,
                                      const QString& password) = 0;
    /// Closes `requester`'s user-name prompt when it is open; it answers nothing more.
    virtual void closeUsernamePassword(const CredentialPromptDelegate& requester) = 0;
    /// The identity prompt of `requester` with the keychain's identities.
    virtual void showIdentities(const std::weak_ptr<CredentialPromptDelegate>& requester,
                                const QList<QFKeychainIdentityEntry>& identities) = 0;
    /// Cancels the identity prompt of `requester` when it is open (it answers "none").
    virtual void cancelIdentities(const CredentialPromptDelegate& requester) = 0;
};

/// Runs the presenter on the main thread (main-queue hop) and keeps each requester alive while
/// its prompt may still answer: one user-name requester and one identity requester per key (the
/// connection). Without a presenter nothing is shown and nothing answers.
///
/// Thread contract: any thread; the presenter is called on the main thread only.
class ConnectionPrompts {
public:
    static void setPresenter(std::unique_ptr<ConnectionPromptPresenter> presenter);

    /// `key` names who asks (the connection), for `closeUsernamePasswordFor`.
    static void showUsernamePassword(const void* key,
                                     const std::shared_ptr<CredentialPromptDelegate>& requester,
                                     const QString& reference, const QString& username,
                                     const QString& password);
    /// Closes `key`'s user-name prompt; from another thread the close is queued to the main
    /// thread, not waited for.
    static void closeUsernamePasswordFor(const void* key);
    /// Closes every user-name prompt and cancels every identity chooser: nobody can take their
    /// answers any more (the helper went away). Waits for the main thread.
    static void closeAll();
    static void showIdentities(const void* key,
                               const std::shared_ptr<CredentialPromptDelegate>& requester,
                               const QList<QFKeychainIdentityEntry>& identities);
    static void cancelIdentitiesFor(const void* key);
};
