/** @brief The command line's stand-in for the application's side of one vendor SSL VPN
 *  connection: starts it through the helper and answers the helper's requests. */
#pragma once

#include "app/cli/CliSessionSettings.h"
#include "framework/ipc/QFTolvaneIPCDelegate.h"

#include <QString>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

class CliGlobalChannel;
class QFTolvaneIPCConnection;
class QFVPNConfiguration;

/// Answers as the application does: the session token (or "" when it has none), the user name
/// and password for the login, the server certificate judged by the trust store (a CA file when
/// one is given), and no client identity unless one is given. Prints every state change and log
/// line, and collects the engine's control lines for the DNS registration, which goes over the
/// global channel. Requests arrive on the channel's request queue; the waits and the DNS
/// registration run on the caller's thread.
class CliConnection : public QFTolvaneIPCDelegate,
                      public std::enable_shared_from_this<CliConnection> {
public:
    struct Answers {
        QString token;
        QString username;
        QString password;
        QString caFile;      ///< trust anchors for the server certificate; empty: the system's
        QString identityPem; ///< client identity as PEM (key, then certificates); empty: none
    };

    CliConnection(Answers answers, std::shared_ptr<CliGlobalChannel> global);
    ~CliConnection() override;

    /// Opens a channel to the helper and sends "startOstrelleSSL"; false with a message printed
    /// when the helper refuses or does not answer.
    bool start(const QString& socketPath, const QString& configuration);
    /// Waits until the connection reports `state` or has ended; true when it reached `state`.
    bool waitForState(qint64 state, std::chrono::milliseconds limit);
    /// Asks the helper to disconnect.
    void disconnect();
    /// Ends the channel and waits (at most `limit`) until it has ended and none of its threads
    /// runs any more: the request being answered finishes, requests that come meanwhile are not
    /// answered. The program exits only after this, so no thread still works while it exits.
    bool close(std::chrono::milliseconds limit);
    bool hasEnded() const;
    /// Waits until the connection has ended (state 2, or the end of its channel).
    bool waitForEnd(std::chrono::milliseconds limit);

    /// What the application does when the connection comes up (state 0): settles the DNS mode
    /// and, unless it is off, sends "setInterfaceDNS" and waits for the reply. False, with the
    /// helper's reason printed, when the settings were not set: the connection stays up without
    /// them.
    bool registerInterface();
    /// What the application does when the connection has ended (state 2): unless the DNS mode is
    /// off, sends "removeInterfaceDNS" and waits for the reply. False, with the helper's reason
    /// printed, when the host's DNS settings were not all put back.
    bool destroyInterface();
    /// Prints that the connection is up and how to end it, unless it has ended by now (its end
    /// may come while the DNS registration waits for its reply): never after "state 2". False
    /// when it has ended.
    bool announceConnected();

    bool validateCommand(const QVariant& command, const QVariant& content) override;
    std::optional<QVariantMap>
    processCommand(const QString& command, const QVariantMap& content,
                   const std::shared_ptr<QFTolvaneIPCConnection>& client) override;
    void clientConnected(const std::shared_ptr<QFTolvaneIPCConnection>&) override {}
    void clientDisconnected(const std::shared_ptr<QFTolvaneIPCConnection>& client) override;

private:
    /// The connection's id once the start reply has named it; empty when the connection ended or
    /// is closing first. An answer sent before the id is known names no connection, and the
    /// helper drops it.
    QString waitForUUID();
    void answerString(const QString& reference, const QString& data, const QString& uuid);
    void answerUsernamePassword(const QString& reference, const QString& uuid);
    QString judgeServerCertificate(const QString& chainPem) const;
    void send(const QString& command, QVariantMap content);
    void sendTo(const QString& uuid, const QString& command, QVariantMap content);

    const Answers m_answers;
    const std::shared_ptr<CliGlobalChannel> m_global;
    std::unique_ptr<QFVPNConfiguration> m_profile;
    QString m_remote;

    // Orders the state lines and the "connected" line with the state they tell of; taken before
    // m_stateLock.
    std::mutex m_printLock;
    // guards m_state, m_ended, m_closing, m_uuid, m_settings
    mutable std::mutex m_stateLock;
    std::condition_variable m_stateChanged;
    std::optional<qint64> m_state;
    bool m_ended = false;
    bool m_closing = false;
    QString m_uuid;
    CliSessionSettings m_settings;
    std::shared_ptr<QFTolvaneIPCConnection> m_channel;
};
