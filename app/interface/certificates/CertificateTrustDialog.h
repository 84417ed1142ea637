/** @brief The trust prompt: the server's certificate could not be verified; continue or cancel. */
#pragma once

#include "app/core/certificates/CertificateTrustPrompt.h"

#include <QDialog>
#include <QHash>

/// Shows the message, the informative text and the evaluated chain (with a button that shows a
/// member's details), a help button, and "Continue" (default) and "Cancel". Accepted exactly when
/// the user chose "Continue". Main thread only.
class CertificateTrustDialog : public QDialog {
public:
    explicit CertificateTrustDialog(const CertificateTrustPromptRequest& request,
                                    QWidget* parent = nullptr);
};

/// The trust prompt of the application: the dialog, run modally, in front of everything. Prompts
/// of several connections nest; each request's own dialog is the one cancelled. Main thread only.
class CertificateTrustDialogPresenter : public CertificateTrustPresenter {
public:
    bool present(const CertificateTrustPromptRequest& request) override;
    void cancel(const CertificateTrustPromptRequest& request) override;

private:
    QHash<const CertificateTrustPromptRequest*, QDialog*> m_showing;
};
