/** @brief A window showing certificates: the chain on the left, one certificate's facts on the
 * right. */
#pragma once

#include "app/core/certificates/Certificate.h"

#include <QDialog>
#include <QList>

#include <memory>

class QListWidget;
class QPlainTextEdit;

/// Shows each member of a chain (leaf first) and, for the selected one, its subject, issuer,
/// serial number, validity and fingerprints. Main thread only.
class CertificateViewerDialog : public QDialog {
public:
    explicit CertificateViewerDialog(QList<std::shared_ptr<Certificate>> chain,
                                     QWidget* parent = nullptr);

    /// The facts shown for one certificate.
    static QString detailsText(const Certificate& certificate);

private:
    void showMember(int row);

    QList<std::shared_ptr<Certificate>> m_chain;
    QListWidget* m_chainList = nullptr; // owned by the dialog
    QPlainTextEdit* m_details = nullptr;
};
