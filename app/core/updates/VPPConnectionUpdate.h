/** @brief The connection update feed's client: checks the feed, downloads and applies packages. */
#pragma once

#include "app/core/connections/CredentialPromptDelegate.h"

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class Certificate;

/// The feed is the HTTPS address of the user setting "VPPConnectionUpdateAddress"; its reply
/// names a package version and an HTTPS download address (`ConnectionUpdateFeed`). A version
/// above the one last applied is downloaded, unpacked (`ConnectionUpdatePackage`) into a new
/// temporary folder and handed to `Hooks::applyPackage`; the stored version advances only when
/// that replaced the profiles. Checks come at most once an hour, and only after a day (when the
/// feed's host is reached through a tunnel) or three days (otherwise) without a readable feed.
///
/// The server is judged by the application's certificate trust (system roots, or
/// `Hooks::additionalTrustedCA`, for the feed's host name) before any request data is sent.
/// Credentials come from the keychain ("updt", "ConnectionAutoUpdate"), else from the prompt
/// (`Hooks::askForCredentials`, whose answer retries the request); a server that rejects stored
/// credentials has them deleted and the request ends.
///
/// Thread contract: made and used on the main thread. The route look-up and the unpacking run on
/// threads of their own and hand their results back to the main thread; no field is touched off
/// it.
class VPPConnectionUpdate : public QObject,
                            public CredentialPromptDelegate,
                            public std::enable_shared_from_this<VPPConnectionUpdate> {
    Q_OBJECT

public:
    static constexpr const char* kAddressKey = "VPPConnectionUpdateAddress";
    static constexpr const char* kLastCheckKey = "LastVPPConnUpdateCheck";
    static constexpr const char* kLastSuccessfulCheckKey = "LastSuccessfulVPPConnUpdateCheck";
    static constexpr const char* kVersionKey = "VPPConnectionUpdateVersion";

    /// What the client needs of the rest of the application; tests replace them.
    struct Hooks {
        /// Whether a connection is connecting or authenticating now.
        std::function<bool()> connectionInConnectingState;
        /// The name of the interface `host` is routed through; empty when there is no route.
        std::function<QString(const QString& host)> routeInterface;
        /// Replaces the updatable profiles with the package's; true when they were replaced.
        std::function<bool(const QString& folder)> applyPackage;
        /// Shows the credentials prompt with this client as its delegate.
        std::function<void(const std::shared_ptr<VPPConnectionUpdate>& client)> askForCredentials;
        std::function<qint64()> now;
        std::shared_ptr<Certificate> additionalTrustedCA;
        /// The pause before a downloaded package is unpacked (five seconds).
        std::chrono::milliseconds unpackDelay{5000};
        /// The pause between a connection coming up and the check (five seconds).
        std::chrono::milliseconds connectedDelay{5000};
    };

    /// What one check decided, from the stored times and where the feed's host is reached.
    struct CheckDecision {
        bool fetch = false;
        /// New stored times (first use without a tunnel), or none.
        std::optional<std::pair<qint64, qint64>> newTimes;
    };
    static CheckDecision decideCheck(qint64 now, qint64 lastUpdateCheck, qint64 lastSuccessfulCheck,
                                     bool throughTunnel);
    /// "tun", "tap", "ppp" or "utun" once digits are trimmed from both ends.
    static bool isTunnelInterface(const QString& name);
    /// The host of "https://<host>/...", with its port when one is given.
    static QString feedHost(const QString& address);

    /// A client that checks every hour from now on.
    static std::shared_ptr<VPPConnectionUpdate> connectionUpdate(Hooks hooks);
    explicit VPPConnectionUpdate(Hooks hooks);
    ~VPPConnectionUpdate() override;

    void programHasStarted();
    void vpnHasConnected();
    /// Decides on a worker (the route look-up may wait on the network) and fetches on the main
    /// thread.
    void performCheck();

    qint64 currentVersion() const { return m_currentVersion; }
    qint64 lastUpdateCheck() const { return m_lastUpdateCheck; }
    qint64 lastSuccessfulCheck() const { return m_lastSuccessfulCheck; }
    void reloadPreferences();
    void updatePreferences() const;

    // The prompt's answer.
    bool offers(Operation operation) const override {
        return operation == Operation::sendUsernameAndPassword;
    }
    void sendUsernameAndPassword(const QString& username, const QString& password) override;

Q_SIGNALS:
    /// A check, download or unpacking ended (for watchers and tests): what it came to.
    void checkFinished(const QString& outcome);

private:
    enum class Stage { Idle, Feed, Package };

    void checkWithRoute(bool throughTunnel);
    void startRequest(const QUrl& url, Stage stage);
    void requestEncrypted(QNetworkReply* reply);
    void requestFinished(QNetworkReply* reply);
    void authenticationRequired(QNetworkReply* reply, QAuthenticator* authenticator);
    void versionCheckFinishedLoading(int status, const QByteArray& body);
    void downloadZipFinishedLoading(const QByteArray& body);
    void packageApplied(bool applied, const QString& outcome);

    Hooks m_hooks;
    QString m_xmlFileAddress;
    qint64 m_lastUpdateCheck = 0;
    qint64 m_lastSuccessfulCheck = 0;
    qint64 m_currentVersion = 0;
    qint64 m_downloadVersion = 0;
    QNetworkAccessManager m_network;
    QPointer<QNetworkReply> m_reply;
    Stage m_stage = Stage::Idle;        // of the running request
    Stage m_requestStage = Stage::Idle; // of the last request started, for a retry
    QUrl m_requestURL;
    QString m_sessionUser; // credentials answered for this session
    QString m_sessionPassword;
    bool m_challengeFailedBefore = false;
    QTimer m_checkTimer;
};
