/** @brief A prompt presenter for tests: records every prompt asked for and keeps its requester. */
#pragma once

#include "app/core/connections/ConnectionPrompts.h"
#include "app/core/support/QFAlerts.h"

#include <mutex>

/// Records the requests; the test answers through the requester, as a window would.
class RecordingPrompts : public ConnectionPromptPresenter {
public:
    struct Shown {
        std::shared_ptr<CredentialPromptDelegate> requester; ///< kept, so a test can still answer
        QString reference;
        QString username;
        QString password;
        qsizetype identities = 0;
        qsizetype alertsBefore = 0; ///< alerts asked for before this prompt opened
    };

    void showUsernamePassword(const std::weak_ptr<CredentialPromptDelegate>& requester,
                              const QString& reference, const QString& username,
                              const QString& password) override {
        const std::scoped_lock lock(m_lock);
        m_usernamePrompts.append(
            {requester.lock(), reference, username, password, 0, QFAlerts::shown().size()});
        m_usernameOpen = true;
    }
    void closeUsernamePassword(const CredentialPromptDelegate&) override {
        const std::scoped_lock lock(m_lock);
        m_usernameOpen = false;
        m_alertsBeforeClose = QFAlerts::shown().size();
    }
    void showIdentities(const std::weak_ptr<CredentialPromptDelegate>& requester,
                        const QList<QFKeychainIdentityEntry>& identities) override {
        const std::scoped_lock lock(m_lock);
        m_identityPrompts.append(
            {requester.lock(), {}, {}, {}, identities.size(), QFAlerts::shown().size()});
    }
    void cancelIdentities(const CredentialPromptDelegate&) override {
        const std::scoped_lock lock(m_lock);
        ++m_identityCancels;
    }

    QList<Shown> usernamePrompts() const {
        const std::scoped_lock lock(m_lock);
        return m_usernamePrompts;
    }
    QList<Shown> identityPrompts() const {
        const std::scoped_lock lock(m_lock);
        return m_identityPrompts;
    }
    bool usernameOpen() const {
        const std::scoped_lock lock(m_lock);
        return m_usernameOpen;
    }
    int identityCancels() const {
        const std::scoped_lock lock(m_lock);
        return m_identityCancels;
    }
    /// Alerts asked for before the user-name prompt last closed.
    qsizetype alertsBeforeClose() const {
        const std::scoped_lock lock(m_lock);
        return m_alertsBeforeClose;
    }

private:
    mutable std::mutex m_lock; // guards every field below
    QList<Shown> m_usernamePrompts;
    QList<Shown> m_identityPrompts;
    bool m_usernameOpen = false;
    int m_identityCancels = 0;
    qsizetype m_alertsBeforeClose = -1;
};
