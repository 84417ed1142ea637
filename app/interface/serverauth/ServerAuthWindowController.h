/** @brief Asks whether a VPN connection to a server may be made that the user did not start. */
#pragma once

#include "app/core/certificates/ServerCertificateFetch.h"

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QVariantList>

#include <condition_variable>
#include <memory>
#include <mutex>

class QLabel;
class QPushButton;

/// What the asking worker shares with the window. The worker keeps it alive, locks `lock` and
/// waits on `condition` until `response` holds an answer: element 0 true (answered), element 1
/// the decision (true allow, false deny).
struct ServerAuthWaitCondition {
    std::mutex lock; // guards response
    std::condition_variable condition;
    QVariantList response;
};

/// The question with Allow, Deny and View Certificate. Closing the window in any way answers
/// once, with the decision (false unless Allow was pressed); the window holds the wait condition
/// weakly, so an answer after the worker gave up goes nowhere. View Certificate fetches the
/// server's certificate on a worker within short limits and shows it in a sheet; the window
/// stays responsive meanwhile and the question stays open.
///
/// Thread contract: main thread only; the worker only waits on the condition.
class ServerAuthWindowController : public QDialog {
public:
    static std::unique_ptr<ServerAuthWindowController> createWindow();
    ServerAuthWindowController();
    ~ServerAuthWindowController() override;

    void setServer(const QString& server, int webPort,
                   const std::shared_ptr<ServerAuthWaitCondition>& waitCondition);
    void showWindow();

    void allowButtonClicked();
    void denyButtonClicked();
    void viewCertificateButtonClicked();

    bool authorize() const { return m_authorize; }
    /// The certificate fetched for the sheet (DER); empty before or when none came.
    QByteArray serverCertificate() const { return m_serverCertificate; }
    /// Five seconds to connect and ten for the handshake; tests shorten them.
    void setFetchLimits(const ServerCertificateFetch::Limits& limits) { m_fetchLimits = limits; }

protected:
    void done(int result) override;

private:
    void windowWillClose();

    QString m_server;
    int m_webPort = 0;
    std::weak_ptr<ServerAuthWaitCondition> m_waitCondition;
    bool m_authorize = false;
    bool m_answered = false;
    QByteArray m_serverCertificate;
    ServerCertificateFetch::Limits m_fetchLimits;
    QLabel* m_descriptionTextField;       // owned by the window
    QPushButton* m_viewCertificateButton; // owned by the window
};
