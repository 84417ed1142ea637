/** @brief Import from server: the profile a VPN server hands its user at "/rest/GetUserlogin",
 *  fetched with basic authentication, one "CRV1" challenge, and a per-certificate trust choice. */
#pragma once

#include "app/core/connections/CredentialPromptDelegate.h"
#include "framework/core/QFError.h"

#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QSslError>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>

class QNetworkAccessManager;

/// What the import asks of its sheet. Main thread.
class ServerProfileImportView {
public:
    virtual ~ServerProfileImportView() = default;
    /// A request is on its way (Import disabled, progress shown), or none is.
    virtual void setRequestRunning(bool running) = 0;
    /// The server asks for a typed response; the prompt answers the import as its
    /// `CredentialPromptDelegate` (`sendChallengeResponse` with `state` as the reference, or
    /// `disconnect`).
    virtual void askForChallengeResponse(const QString& user, const QString& state,
                                         const QString& text) = 0;
    /// The server's certificate is not trusted: the import sheet closes and the trust sheet for
    /// `url` and the server's chain (DER, leaf first) is shown; its end goes to
    /// `certificateTrustSheetDidEnd`.
    virtual void showCertificateTrustSheet(const QUrl& url, const QList<QByteArray>& chain) = 0;
    /// The profile was handed to the import: the sheet closes.
    virtual void importSucceeded() = 0;
};

/// The request logic of the import-from-server sheet. Every failure is an alert and leaves the
/// sheet open with what was typed. At most one challenge is answered per import.
///
/// Continuing past an untrusted certificate allows exactly that certificate (its SHA-256) for
/// that host, for the rest of the process: another certificate on the same host, or the same
/// certificate on another host, is judged afresh.
///
/// Thread contract: main thread only (the network callbacks arrive there).
class ServerProfileImport : public QObject,
                            public CredentialPromptDelegate,
                            public std::enable_shared_from_this<ServerProfileImport> {
    Q_OBJECT

public:
    /// Imports the fetched profile file (the application's import of a server's profile).
    using ImportFile = std::function<void(const QString& path)>;

    /// `view` outlives the import (the sheet owns it).
    ServerProfileImport(ServerProfileImportView& view, ImportFile importFile);
    ~ServerProfileImport() override;

    /// The Import button: checks the fields and sends the first request.
    void importFromServerClicked(const QString& address, const QString& user,
                                 const QString& password);
    /// The Cancel button: true when a running request was cancelled (the sheet stays open);
    /// false when none ran (the sheet closes).
    bool cancelImportConnectionFromServer();
    /// The trust sheet ended; `returnCode` 1 is Continue. True when the sheet should send a fresh
    /// first request (the certificate is then allowed for its host).
    bool certificateTrustSheetDidEnd(int returnCode);
    bool isRequestRunning() const { return m_reply != nullptr; }

    // The challenge prompt's answers.
    bool offers(Operation operation) const override;
    void sendChallengeResponse(const QString& username, const QString& response,
                               const QString& reference) override;
    void disconnect() override;

    /// Ten seconds in production.
    void setTimeout(std::chrono::milliseconds timeout) { m_timeout = timeout; }
    /// Certificate authorities trusted besides the system's (tests).
    void addCaCertificates(const QList<QSslCertificate>& certificates);
    /// Forgets every allowed certificate (tests).
    static void clearAllowedCertificates();

private:
    void send(const QUrl& url, const QString& user, const QString& password);
    void replyFinished();
    void replySslErrors(const QList<QSslError>& errors);
    void handleReply(int status, const QByteArray& body);
    /// Hands the server's profile to the import through a temporary file; why it could not.
    QFStatus importProfile(const QByteArray& body);
    void handleFailure();
    void clearImportFields();
    void finishRequest();

    ServerProfileImportView& m_view;
    ImportFile m_importFile;
    std::unique_ptr<QNetworkAccessManager> m_network;
    QPointer<QNetworkReply> m_reply;
    QNetworkRequest m_request;
    std::chrono::milliseconds m_timeout{10'000};
    QList<QSslCertificate> m_extraCaCertificates;

    // The pending first request: set by it, cleared by its challenge answer and by every end.
    QString m_importServer;
    QString m_importServerHttpType;
    qint64 m_importServerPort = 0;

    // The certificate the last request was refused for.
    QList<QByteArray> m_untrustedChain;
    QByteArray m_untrustedDigest;
    QString m_untrustedHost;
};
