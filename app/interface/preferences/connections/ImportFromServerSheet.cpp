/** @brief The import-from-server sheet. */
#include "app/interface/preferences/connections/ImportFromServerSheet.h"

#include "app/interface/certificates/CertificateTrustDialog.h"
#include "app/interface/certificates/HTTPSCertificate.h"
#include "app/interface/prompts/StringRequestWindowController.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

// The import receives this sheet as its view while the control pointers are still null, as the
// body below creates them. It may therefore call back, for instance into setRequestRunning(), only
// once construction is complete.
ImportFromServerSheet::ImportFromServerSheet(QWidget* parentWindow,
                                             ServerProfileImport::ImportFile importFile)
    : QDialog(parentWindow), m_parentWindow(parentWindow),
      m_import(std::make_shared<ServerProfileImport>(*this, std::move(importFile))) {
    setObjectName(QStringLiteral("importFromServerWin"));
    setWindowTitle(QStringLiteral("Import from Server"));
    // Blocks the preferences window but leaves the application's unrelated windows usable.
    setWindowModality(Qt::WindowModal);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(
        QStringLiteral("Enter the address of your VPN server and your user name and password to "
                       "import your connection from the server."),
        this));
    auto* fields = new QFormLayout;
    importFromServAddressField = new QLineEdit(this);
    importFromServAddressField->setObjectName(QStringLiteral("importFromServAddressField"));
    importFromServNameField = new QLineEdit(this);
    importFromServNameField->setObjectName(QStringLiteral("importFromServNameField"));
    importFromServPasswordField = new QLineEdit(this);
    importFromServPasswordField->setObjectName(QStringLiteral("importFromServPasswordField"));
    importFromServPasswordField->setEchoMode(QLineEdit::Password);
    fields->addRow(QStringLiteral("Server address:"), importFromServAddressField);
    fields->addRow(QStringLiteral("User name:"), importFromServNameField);
    fields->addRow(QStringLiteral("Password:"), importFromServPasswordField);
    layout->addLayout(fields);

    auto* buttons = new QHBoxLayout;
    importFromServProgress = new QProgressBar(this);
    importFromServProgress->setObjectName(QStringLiteral("importFromServProgress"));
    importFromServProgress->setTextVisible(false);
    importFromServProgress->setRange(0, 0); // an indicator without an end, like a spinner
    importFromServProgress->setMaximumWidth(80);
    importFromServProgress->setVisible(false);
    auto* cancelButton = new QPushButton(QStringLiteral("Cancel"), this);
    cancelButton->setObjectName(QStringLiteral("importFromServCancelButton"));
    // Push buttons in a dialog are auto-default unless told otherwise, and Enter would then press
    // Cancel whenever it had the focus. This way Enter stays with Import.
    cancelButton->setAutoDefault(false);
    importFromServImportButton = new QPushButton(QStringLiteral("Import"), this);
    importFromServImportButton->setObjectName(QStringLiteral("importFromServImportButton"));
    importFromServImportButton->setDefault(true);
    buttons->addWidget(importFromServProgress);
    buttons->addStretch(1);
    buttons->addWidget(cancelButton);
    buttons->addWidget(importFromServImportButton);
    layout->addLayout(buttons);

    connect(importFromServImportButton, &QPushButton::clicked, this,
            &ImportFromServerSheet::importFromServerClicked);
    connect(cancelButton, &QPushButton::clicked, this,
            &ImportFromServerSheet::cancelImportConnectionFromServer);
}

// Lets go of the import while the sheet it reports to is still whole. An open trust sheet is left
// alone: it belongs to the preferences window, and its callback finds the sheet gone and does
// nothing.
ImportFromServerSheet::~ImportFromServerSheet() {
    // The prompt answers the import through a weak reference, which ends here.
    m_stringRequestWindow.reset();
    m_import.reset();
}

// Becomes null by itself when the trust sheet is destroyed, because the member is a QPointer.
CertificateTrustDialog* ImportFromServerSheet::trustSheet() const {
    return m_trustSheet;
}

// open() returns at once instead of waiting for an answer as exec() would; the outcome arrives
// through the methods below. Raising and activating matter when the sheet is already open behind
// another window. The fields are not cleared, and the resend after a trust decision relies on
// that.
void ImportFromServerSheet::importConnectionFromServer() {
    open();
    raise();
    activateWindow();
}

// Reads the fields at each call, so a resend from certificateTrustSheetDidEnd() uses what they
// hold at that moment.
void ImportFromServerSheet::importFromServerClicked() {
    m_import->importFromServerClicked(importFromServAddressField->text(),
                                      importFromServNameField->text(),
                                      importFromServPasswordField->text());
}

// True from the import means a request was running and has been stopped, so the sheet stays for
// another try; false means there was nothing to stop. Escape and the window's close button come
// here too, because QDialog routes both through reject().
void ImportFromServerSheet::cancelImportConnectionFromServer() {
    if (!m_import->cancelImportConnectionFromServer()) {
        hide();
    }
}

// Shows the sheet again before the import judges the answer, whatever `returnCode` is, since
// showCertificateTrustSheet() has hidden it. When the import returns true, the request goes out
// again the way a click on Import would send it.
void ImportFromServerSheet::certificateTrustSheetDidEnd(int returnCode) {
    importConnectionFromServer();
    if (m_import->certificateTrustSheetDidEnd(returnCode)) {
        importFromServerClicked();
    }
}

// Disabling Import also blocks Enter, as a dialog does not press a disabled default button, so the
// user cannot start a second request over a running one.
void ImportFromServerSheet::setRequestRunning(bool running) {
    importFromServImportButton->setEnabled(!running);
    importFromServProgress->setVisible(running);
}

// Assigning the new window destroys the prompt of an earlier challenge, so one is held at most.
// The prompt gets only a weak reference to the import and does not keep it alive. The delegate is
// set before the window is shown, so it never appears without its request.
void ImportFromServerSheet::askForChallengeResponse(const QString& user, const QString& state,
                                                    const QString& text) {
    m_stringRequestWindow = StringRequestWindowController::createWindow();
    m_stringRequestWindow->setDelegate(std::weak_ptr<CredentialPromptDelegate>(m_import), state,
                                       text, QStringLiteral("challenge"), user, QString());
    m_stringRequestWindow->showWindow();
}

void ImportFromServerSheet::showCertificateTrustSheet(const QUrl& url,
                                                      const QList<QByteArray>& chain) {
    hide();
    // The trust sheet hangs on the preferences window and can end after this sheet is destroyed;
    // the weak pointer turns the callback into a no-op then.
    const QPointer<ImportFromServerSheet> self(this);
    // A chain that makes no trust sheet shows nothing: the user starts again from the menu.
    m_trustSheet = HTTPSCertificate::displayCertificateTrustSheet(
        url, chain, m_parentWindow, [self](int returnCode, const QUrl&) {
            if (self) {
                self->certificateTrustSheetDidEnd(returnCode);
            }
        });
}

// Hides without destroying anything: the typed values stay for the next use, and trustSheet() and
// stringRequestWindow() go on answering.
void ImportFromServerSheet::importSucceeded() {
    hide();
}
