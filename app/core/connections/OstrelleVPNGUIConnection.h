/** @brief The driver of a vendor SSL VPN ("ostrellessl") profile: one helper channel and one event
 *  queue per attempt, the engine's events served in order on the processing thread. */
#pragma once

#include "app/core/connections/VPNGUIConnection.h"
#include "framework/core/addresses/QFIPNetwork.h"
#include "framework/ipc/QFTolvaneIPCDelegate.h"

#include <QByteArray>
#include <QList>

#include <functional>

class QFCertificate;
class QFOstrelleConfiguration;
class QFQueue;

/// Each attempt (`connect`) runs `connectionProcessing` on its own processing thread: header,
/// pre-connect script, HTTP proxy, reachability, "startOstrelleSSL" over a new channel, then the
/// event loop until the engine reports state 2, the channel ends or a disconnect ends it early.
/// The attempt ends with state 2 and a reset, so nothing of it reaches the next attempt.
///
/// Thread contract: the channel's callbacks only enqueue events of the current channel (notices
/// of an earlier attempt's channel are dropped). Every handler runs on the processing thread.
/// `disconnectAndSetManualDisconnect` and the prompt answers (`sendUsername`, `sendString`,
/// `sendClientIdentityResponse`) may come from any thread; they reach the attempt only through
/// the attempt lock's fields. `getIPv4Routes` copies under its lock.
class OstrelleVPNGUIConnection : public VPNGUIConnection, public QFTolvaneIPCDelegate {
public:
    /// Judges a server certificate chain (PEM) for the profile's host; 0 means trusted, as
    /// `CertificateTrustState`. The default evaluates the chain against the system's roots and,
    /// when that does not trust it, asks the user (the trust prompt), waiting for the answer; a
    /// disconnect ends that wait as the prompt's "Cancel".
    using TrustEvaluator =
        std::function<qint64(const QFCertificate& chain, const QString& hostName)>;

    static std::shared_ptr<OstrelleVPNGUIConnection>
    connectionWithConfiguration(std::unique_ptr<QFOstrelleConfiguration> configuration);
    explicit OstrelleVPNGUIConnection(std::unique_ptr<QFOstrelleConfiguration> configuration);
    ~OstrelleVPNGUIConnection() override;

    void setToDefaults() override;
    void disconnectAndSetManualDisconnect(bool manual) override;
    QString getServerExternalAddress() const override;
    bool checkReachability() override;

    void sendUsername(const QString& username, const QString& password,
                      const QString& reference) override;
    void sendString(const QString& string, const QString& reference) override;

    int getPort() const;
    int getWebPort() const;
    bool isSuspended() const { return m_suspended.load(); }
    /// Sends "suspend" (or "resume") when the attempt has a channel; the mark is set (or
    /// cleared) in any case.
    void suspend();
    void resume();
    QList<QFIPNetwork> getIPv4Routes() const;
    std::optional<QFIPAddress> getIPv4Mask() const { return m_ipv4Mask; }

    /// Files one engine log line, or applies one engine control line (level 3).
    void processLine(const QString& line, qint64 level);
    /// Completes the session's addresses and DNS lists from the profile, then sets state 0.
    void connectedProcessing();

    void sendAuthenticationToken();
    void sendServerCertVerifyResponse(bool trusted);
    /// The client identity as PEM, or "" for none.
    void sendClientIdentityResponse(const QString& identityPem);
    /// The identity prompt's answer (main thread): a persistent keychain reference, or null for
    /// none; remembering stores it in the profile as "ClientCertificate".
    void userSelectedIdentity(const QByteArray& identity, bool rememberSelection) override;
    void sendServerCertChangedResponse(const QString& text);

    /// Replaces the trust evaluation (the trust prompt plugs in here).
    void setTrustEvaluator(TrustEvaluator evaluator);
    /// The helper socket this driver's channels connect to (tests run their own helper).
    void setHelperSocketPath(const QString& path) { m_helperSocketPath = path; }

    // The channel's side.
    bool validateCommand(const QVariant& command, const QVariant& content) override;
    std::optional<QVariantMap>
    processCommand(const QString& command, const QVariantMap& content,
                   const std::shared_ptr<QFTolvaneIPCConnection>& client) override;
    void clientConnected(const std::shared_ptr<QFTolvaneIPCConnection>&) override {}
    void clientDisconnected(const std::shared_ptr<QFTolvaneIPCConnection>& client) override;

protected:
    void connectionProcessing() override;

private:
    enum class Start { Started, Failed, Withdrawn };

    void logHeader();
    void applyHttpProxy();
    Start startConnection();
    void runEventLoop(const std::shared_ptr<QFQueue>& queue);
    /// False when the event ends the loop.
    bool handleEvent(const QString& command, const QVariantMap& content);
    void disconnectedProcessing();
    /// Ends `channel` and waits for its threads, so none of them outlives the attempt's thread
    /// (which the application's end waits for).
    void closeChannel(QFTolvaneIPCConnection& channel);
    void applyControlLine(const QStringList& parts);
    void serverDNSProcessing(const QFIPAddress& address);
    void serverWINSProcessing(const QFIPAddress& address);
    void verifyServerCertificate(const QString& chainPem);
    void clientIdentityRequested();
    enum class IdentityLookUp { answered, missing, unreadable };
    /// Answers the engine with the keychain identity of `reference` when the keychain has it;
    /// otherwise sends nothing and says whether it is gone or the keychain could not be read.
    IdentityLookUp answerWithKeychainIdentity(const QByteArray& reference);
    /// Alerts the user that the keychain could not be read for this connection's identity.
    void tellKeychainUnreadable();
    /// Closes the identity prompt of this attempt, which answers "none".
    void cancelIdentityPrompt();
    /// Ends this attempt's trust prompt as its "Cancel", and any the attempt would still ask for.
    void cancelTrustPrompt();
    /// Sends `command` with the helper's connection id on the current channel.
    void sendToHelper(const QString& command, QVariantMap content);
    std::shared_ptr<QFTolvaneIPCConnection> currentChannel() const;
    /// Parses `text` as an address, logging and refusing what does not parse.
    std::optional<QFIPAddress> parsedAddress(const QString& what, const QString& text);

    QFOstrelleConfiguration& m_profile;
    QString m_helperSocketPath;

    mutable std::mutex m_attemptLock; // guards m_connectionIPC, m_processingQueue,
                                      // m_helperConnectionUUID, m_disconnectPending, m_evaluator,
                                      // m_clientIdentityPem, m_identityPromptOpen,
                                      // m_trustPromptCancelled; m_processQueue is changed under it
    std::shared_ptr<QFTolvaneIPCConnection> m_connectionIPC;
    std::shared_ptr<QFQueue> m_processingQueue;
    QString m_helperConnectionUUID;
    // A disconnect that came while "startOstrelleSSL" was outstanding: sent once the id is known.
    bool m_disconnectPending = false;
    TrustEvaluator m_evaluator;
    std::atomic<bool> m_processQueue{true};
    std::atomic<bool> m_suspended{false};

    // Session fields of the current attempt: processing thread only.
    QList<QFIPAddress> m_serverAssignedDNS;
    QList<QFIPAddress> m_serverAssignedWINS;
    QString m_authenticationToken;
    std::optional<QFIPAddress> m_ipv4Mask;
    qint64 m_pushedDNSMode = -1;
    std::shared_ptr<QFCertificate> m_serverCertificate;
    QString m_httpProxyServer;
    QList<QByteArray> m_trustedCertificates;
    QString m_clientIdentityPem;
    bool m_identityPromptOpen = false;
    // A disconnect came: the attempt no longer waits for the user's trust.
    bool m_trustPromptCancelled = false;

    mutable std::mutex m_routesLock; // guards m_ipv4Routes
    QList<QFIPNetwork> m_ipv4Routes;
};
