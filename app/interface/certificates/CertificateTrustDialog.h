/** @brief The trust prompt: the server's certificate could not be verified; continue or cancel. */
#pragma once

#include "app/core/certificates/CertificateTrustPrompt.h"

#include <QDialog>
#include <QHash>
#include <QPointer>

/// Shows the message, the informative text and the evaluated chain (with a button that shows a
/// member's details), a help button, and "Continue" (default) and "Cancel", titled with the name
/// of the connection that asks. Accepted exactly when the user chose "Continue". A prompt whose
/// keys decide at once: it drops keys and clicks in its first second on screen, and keys that run
/// on from typing in another prompt (`PromptFocus`). Main thread only.
class CertificateTrustDialog : public QDialog {
public:
    explicit CertificateTrustDialog(const CertificateTrustPromptRequest& request,
                                    QWidget* parent = nullptr);
};

/// The trust prompt of the application: the dialog, above other windows, in front with the
/// keyboard unless the user is in another prompt (then beside it, saying so). Prompts of several
/// connections are separate windows, each answered on its own; none blocks another. Main thread
/// only.
class CertificateTrustDialogPresenter : public CertificateTrustPresenter {
public:
    CertificateTrustDialogPresenter() = default;
    /// Answers the prompts still open with "Cancel".
    ~CertificateTrustDialogPresenter() override;
    CertificateTrustDialogPresenter(const CertificateTrustDialogPresenter&) = delete;
    CertificateTrustDialogPresenter& operator=(const CertificateTrustDialogPresenter&) = delete;

    void present(const CertificateTrustPromptRequest& request,
                 std::function<void(bool continued)> answered) override;
    void cancel(const CertificateTrustPromptRequest& request) override;

private:
    /// The open dialogs, each deleted when it closes.
    QHash<const CertificateTrustPromptRequest*, QPointer<QDialog>> m_showing;
};
