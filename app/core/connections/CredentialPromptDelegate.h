/** @brief What a prompt window may ask of whoever asked it for a secret. */
#pragma once

#include <QByteArray>
#include <QString>
#include <QVariantMap>

/// A prompt sends an optional operation only when `offers` says the receiver answers to it;
/// `sendPassword`, `getServerExternalAddress` and `getDisplayName` are always sent. Answers arrive
/// on the main thread; the receiver turns them into requests to the helper without waiting.
class CredentialPromptDelegate {
public:
    enum class Operation {
        sendUsernamePasswordReference,
        disconnect,
        getHTTPProxy,
        getSOCKSProxy,
        getVPNProtocol,
        getName,
        sendChallengeResponse,
        sendUsernameAndPassword,
        userSelectedIdentity,
    };

    virtual ~CredentialPromptDelegate() = default;
    virtual bool offers(Operation /*operation*/) const { return false; }

    virtual void sendUsername(const QString& /*username*/, const QString& /*password*/,
                              const QString& /*reference*/) {}
    virtual void disconnect() {}
    /// {"server": host name, "port": anything whose integer value is the port}.
    virtual QVariantMap getHTTPProxy() { return {}; }
    virtual QVariantMap getSOCKSProxy() { return {}; }
    virtual QString getVPNProtocol() { return {}; }
    virtual QString getName() { return {}; }
    /// The connection's own identifier (its folder number), which keys its keychain items beside
    /// its name; offered together with `getName`.
    virtual QString getConnectionIdentifier() { return {}; }
    virtual void sendPassword(const QString& /*password*/, const QString& /*reference*/) {}
    virtual void sendChallengeResponse(const QString& /*username*/, const QString& /*response*/,
                                       const QString& /*reference*/) {}
    virtual void sendUsernameAndPassword(const QString& /*username*/, const QString& /*password*/) {
    }
    /// A null `identity` means none was chosen.
    virtual void userSelectedIdentity(const QByteArray& /*identity*/, bool /*rememberSelection*/) {}
    virtual QString getServerExternalAddress() { return {}; }
    /// The name that titles the prompt, so the user sees who asks: a connection's display name;
    /// empty for requesters that are no connection. Always sent.
    virtual QString getDisplayName() { return {}; }
};
