/** @brief The import-from-server sheet of the Connections pane: address, user name, password,
 *  Import and a progress indicator over the import's request logic. */
#pragma once

#include "app/core/import/ServerProfileImport.h"

#include <QDialog>
#include <QPointer>

#include <memory>

class CertificateTrustDialog;
class QLineEdit;
class QProgressBar;
class QPushButton;
class StringRequestWindowController;

/// A window-modal sheet on the preferences window that keeps what was typed between uses. While
/// a request runs Import is disabled and the indicator moves; Cancel then stops the request and
/// leaves the sheet open, otherwise it closes the sheet. A challenge is answered through the string
/// prompt; an untrusted server certificate closes the sheet for the trust sheet, whose end opens it
/// again and, on Continue, sends a fresh request. Every failure is an alert (see
/// `ServerProfileImport`).
///
/// Thread contract: main thread only.
class ImportFromServerSheet : public QDialog, public ServerProfileImportView {
public:
    /// `parentWindow` is the preferences window; `importFile` imports the fetched profile file.
    ImportFromServerSheet(QWidget* parentWindow, ServerProfileImport::ImportFile importFile);
    ~ImportFromServerSheet() override;

    /// The menu's "Import from server...": begins the sheet on the preferences window.
    void importConnectionFromServer();
    /// The Import button.
    void importFromServerClicked();
    /// The Cancel button.
    void cancelImportConnectionFromServer();
    /// The trust sheet ended; `returnCode` 1 is Continue.
    void certificateTrustSheetDidEnd(int returnCode);

    // What the import asks of its sheet.
    void setRequestRunning(bool running) override;
    void askForChallengeResponse(const QString& user, const QString& state,
                                 const QString& text) override;
    void showCertificateTrustSheet(const QUrl& url, const QList<QByteArray>& chain) override;
    void importSucceeded() override;

    /// The request logic (tests shorten its time-out and add their certificate authority).
    ServerProfileImport& serverImport() { return *m_import; }
    /// The challenge prompt last shown; none before the first challenge.
    StringRequestWindowController* stringRequestWindow() const {
        return m_stringRequestWindow.get();
    }
    /// The trust sheet while it is shown.
    CertificateTrustDialog* trustSheet() const;

    // The controls; children of the sheet.
    QLineEdit* importFromServAddressField = nullptr;
    QLineEdit* importFromServNameField = nullptr;
    QLineEdit* importFromServPasswordField = nullptr;
    QPushButton* importFromServImportButton = nullptr;
    QProgressBar* importFromServProgress = nullptr;

protected:
    /// Escape is the Cancel button.
    void reject() override { cancelImportConnectionFromServer(); }

private:
    QPointer<QWidget> m_parentWindow;
    std::shared_ptr<ServerProfileImport> m_import;
    std::unique_ptr<StringRequestWindowController> m_stringRequestWindow;
    QPointer<CertificateTrustDialog> m_trustSheet; // owned by the preferences window while shown
};
