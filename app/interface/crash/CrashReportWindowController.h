/** @brief The window that offers an earlier crash's report to be sent with the user's comments.
 */
#pragma once

#include "app/core/crash/ApplicationCrashReporting.h"
#include "app/core/crash/CrashReportSender.h"

#include <QDialog>
#include <QPointer>
#include <QString>

#include <memory>

class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

/// Shown modally at start, as a prompt (`PromptFocus`): beside the window of another program that
/// has the keyboard, without it, and deaf to keys in its first second with the keyboard. Send
/// posts the report (`CrashReportSender`) while the window stays responsive; no button is the
/// default, so only Send Report itself sends. Cancel, also while sending, ends the post and
/// closes. A post that fails tells the user in an alert and ends the window with `SendFailed`,
/// so the report is kept for the next start. View Report shows the report alone in a sheet.
/// Widgets carry their outlet names as object names.
///
/// Thread contract: main thread only.
class CrashReportWindowController : public QDialog {
public:
    static std::unique_ptr<CrashReportWindowController> createWindow();
    CrashReportWindowController();
    ~CrashReportWindowController() override;

    void setData(const QString& crashReport);
    /// Runs the window modally; returns how it ended.
    CrashReportOutcome showWindow();

    CrashReportSender& sender() { return m_sender; }

    void okButtonClicked();
    void cancelButtonClicked();
    void viewReportButtonClicked();
    void closeButtonClicked();

protected:
    void reject() override { cancelButtonClicked(); }

private:
    void sendFinished(bool sent, const QString& failure);
    void setSending(bool sending);

    QString m_crashReport;
    CrashReportOutcome m_outcome = CrashReportOutcome::Cancelled;
    CrashReportSender m_sender;
    QLineEdit* m_emailTextField;         // owned by the window
    QPlainTextEdit* m_commentsTextField; // owned by the window
    QPushButton* m_viewReportButton;     // owned by the window
    QPushButton* m_cancelButton;         // owned by the window
    QPushButton* m_sendReportButton;     // owned by the window
    QProgressBar* m_progressSpinner;     // owned by the window
    QPointer<QDialog> m_viewReportSheet;
};

/// Shows reports in `CrashReportWindowController`.
class CrashReportWindowPresenter : public CrashReportPresenter {
public:
    CrashReportOutcome showReport(const QString& reportText) override;
};
