/*
 * Asks the user whether to send the report of an earlier crash, and reports back how that ended.
 * The presenter makes a window, hands it the report and blocks in showWindow() until one of the
 * handlers closes it. Each handler that closes the window writes m_outcome first and then calls
 * done(), which ends the modal run and lets showWindow() return that value. Sending is
 * asynchronous: the send button starts the post and the window stays open until the sender's
 * finished signal or a cancel.
 */
#include "app/interface/crash/CrashReportWindowController.h"

#include "app/core/support/QFLocalizedStrings.h"
#include "app/core/support/QFUtilities.h"
#include "app/interface/windows/PromptFocus.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

QString text(const char* key) {
    return QFLocalizedStrings::textNamingClient(QString::fromUtf8(key));
}

} // namespace

std::unique_ptr<CrashReportWindowController> CrashReportWindowController::createWindow() {
    return std::make_unique<CrashReportWindowController>();
}

CrashReportWindowController::CrashReportWindowController()
    : m_emailTextField(new QLineEdit(this)), m_commentsTextField(new QPlainTextEdit(this)),
      m_viewReportButton(new QPushButton(text("View Report"), this)),
      m_cancelButton(new QPushButton(text("Cancel"), this)),
      m_sendReportButton(new QPushButton(text("Send Report"), this)),
      m_progressSpinner(new QProgressBar(this)) {
    setObjectName(QStringLiteral("CrashReportWindow"));
    setWindowTitle(text("Crash Report"));
    // A floating window in front of every other, also while the application is not active.
    setWindowFlag(Qt::WindowStaysOnTopHint);
    m_emailTextField->setObjectName(QStringLiteral("emailTextField"));
    m_commentsTextField->setObjectName(QStringLiteral("commentsTextField"));
    m_viewReportButton->setObjectName(QStringLiteral("viewReportButton"));
    m_cancelButton->setObjectName(QStringLiteral("cancelButton"));
    m_sendReportButton->setObjectName(QStringLiteral("sendReportButton"));
    m_progressSpinner->setObjectName(QStringLiteral("progressSpinner"));
    // An empty range turns the bar into a busy indicator without a percentage, as the post's
    // progress is not measured here.
    m_progressSpinner->setRange(0, 0);
    m_progressSpinner->setVisible(false);
    // No button is pressed by Return: a report leaves the machine only when the user presses Send
    // Report itself, never on a Return typed into a field (or meant for another program).
    for (QPushButton* button : {m_viewReportButton, m_cancelButton, m_sendReportButton}) {
        // Push buttons in a QDialog are auto-default unless told otherwise, and Return would then
        // press one of them.
        button->setAutoDefault(false);
    }

    auto* message = new QLabel(text("Tolvane quit unexpectedly the last time it was run. Would "
                                    "you like to send a crash report to help fix the problem?"),
                               this);
    message->setWordWrap(true);
    auto* fields = new QFormLayout;
    fields->addRow(text("Email (optional):"), m_emailTextField);
    fields->addRow(text("Comments:"), m_commentsTextField);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_viewReportButton);
    buttons->addWidget(m_progressSpinner);
    buttons->addStretch();
    buttons->addWidget(m_cancelButton);
    buttons->addWidget(m_sendReportButton);
    auto* layout = new QVBoxLayout(this);
    // Stays empty here; PromptFocus::adopt() receives it at the end of the constructor, once the
    // fields and buttons exist.
    auto* notice = new QLabel(this); // owned by the window
    layout->addWidget(notice);
    layout->addWidget(message);
    layout->addLayout(fields);
    layout->addLayout(buttons);

    connect(m_sendReportButton, &QPushButton::clicked, this,
            &CrashReportWindowController::okButtonClicked);
    connect(m_cancelButton, &QPushButton::clicked, this,
            &CrashReportWindowController::cancelButtonClicked);
    connect(m_viewReportButton, &QPushButton::clicked, this,
            &CrashReportWindowController::viewReportButtonClicked);
    connect(&m_sender, &CrashReportSender::finished, this,
            &CrashReportWindowController::sendFinished);
    // It opens at start, often while the user types in another program: the prompts' rules keep
    // their keys from its fields and buttons.
    PromptFocus::adopt(*this, notice, PromptFocus::Keys::armed);
}

CrashReportWindowController::~CrashReportWindowController() = default;

void CrashReportWindowController::setData(const QString& crashReport) {
    m_crashReport = crashReport;
}

// The outcome is reset first, so a window shown a second time cannot return the result of its
// earlier run.
CrashReportOutcome CrashReportWindowController::showWindow() {
    m_outcome = CrashReportOutcome::Cancelled;
    PromptFocus::runModally(*this);
    return m_outcome;
}

// The buttons are disabled before the post starts, so a second click cannot start another one. The
// fields are read once, here: what is typed during the post is not part of it. sendFinished()
// carries on from there.
void CrashReportWindowController::okButtonClicked() {
    setSending(true);
    m_sender.send(CrashReportSender::reportText(m_emailTextField->text(),
                                                m_commentsTextField->toPlainText(), m_crashReport));
}

// Also reached through reject(), so Escape and the window's close button stop a running post too.
// It has to end with done(): calling reject() from here would come back to this method without
// end.
void CrashReportWindowController::cancelButtonClicked() {
    m_sender.cancel();
    setSending(false);
    m_outcome = CrashReportOutcome::Cancelled;
    done(QDialog::Rejected);
}

// Both results close the window. Only a sent report gives Accepted, and the callers tell a failure
// from a cancel by m_outcome, not by the dialog's result code.
void CrashReportWindowController::sendFinished(bool sent, const QString& failure) {
    setSending(false);
    if (sent) {
        m_outcome = CrashReportOutcome::Sent;
        done(QDialog::Accepted);
        return;
    }
    // The report stays pending: the next start offers it again.
    m_outcome = CrashReportOutcome::SendFailed;
    QFUtilities::displayAlertWithTitle(
        text("Crash Report Not Sent"),
        text("The crash report could not be sent: %1. It has been kept and will be offered "
             "again the next time Tolvane starts.")
            .arg(failure),
        text("OK"));
    done(QDialog::Rejected);
}

void CrashReportWindowController::viewReportButtonClicked() {
    // The sheet is built on first use and then kept, hidden between openings, as a child of the
    // window.
    if (!m_viewReportSheet) {
        m_viewReportSheet = new QDialog(this);
        m_viewReportSheet->setObjectName(QStringLiteral("viewReportSheet"));
        m_viewReportSheet->setWindowModality(Qt::WindowModal);
        auto* report = new QPlainTextEdit(m_viewReportSheet);
        report->setObjectName(QStringLiteral("reportTextField"));
        report->setReadOnly(true);
        auto* close = new QDialogButtonBox(QDialogButtonBox::Close, m_viewReportSheet);
        connect(close, &QDialogButtonBox::rejected, this,
                &CrashReportWindowController::closeButtonClicked);
        auto* layout = new QVBoxLayout(m_viewReportSheet);
        layout->addWidget(report);
        layout->addWidget(close);
    }
    // Filled at each opening, not when the sheet is built, so it shows the report last given to
    // setData().
    m_viewReportSheet->findChild<QPlainTextEdit*>(QStringLiteral("reportTextField"))
        ->setPlainText(m_crashReport);
    // open() returns at once, so the handler does not block; the sheet is modal to this window
    // only.
    m_viewReportSheet->open();
}

void CrashReportWindowController::closeButtonClicked() {
    if (m_viewReportSheet) {
        m_viewReportSheet->close();
    }
}

// Cancel is left enabled on purpose of the flow: it is the way out of a post that takes long.
void CrashReportWindowController::setSending(bool sending) {
    m_viewReportButton->setEnabled(!sending);
    m_sendReportButton->setEnabled(!sending);
    m_progressSpinner->setVisible(sending);
}

// Each report gets a fresh window, so no email, comment or outcome carries over. The call returns
// only after the window has ended.
CrashReportOutcome CrashReportWindowPresenter::showReport(const QString& reportText) {
    const auto window = CrashReportWindowController::createWindow();
    window->setData(reportText);
    return window->showWindow();
}
