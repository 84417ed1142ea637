/** @brief The trust prompt dialog. */
#include "app/interface/certificates/CertificateTrustDialog.h"

#include "app/core/support/OutsideText.h"
#include "app/interface/certificates/CertificateViewerDialog.h"
#include "app/interface/windows/PromptFocus.h"
#include "app/interface/windows/WindowTitles.h"

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSpacerItem>
#include <QStyle>
#include <QVBoxLayout>

CertificateTrustDialog::CertificateTrustDialog(const CertificateTrustPromptRequest& request,
                                               QWidget* parent)
    : QDialog(parent) {
    setObjectName(QStringLiteral("certificateTrustPanel"));
    setWindowFlag(Qt::WindowStaysOnTopHint);
    auto* layout = new QVBoxLayout(this);
    // Sized by its content: the window manager offers no resizing.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    auto* notice = new QLabel(this);
    layout->addWidget(notice);
    auto* titleStrut = new QSpacerItem(0, 0); // owned by the layout
    layout->addItem(titleStrut);
    WindowTitles::setTitle(*this, *titleStrut, request.title);
    // Enter would press "Continue" at once: a key meant for another prompt must not.
    PromptFocus::adopt(*this, notice, PromptFocus::Keys::armed);
    // The texts carry outside values (the host name): shown as written, never as markup, and
    // within the screen whatever their length.
    auto* message = new QLabel(OutsideText::forWrappingLabel(request.message), this);
    message->setObjectName(QStringLiteral("messageLabel"));
    message->setTextFormat(Qt::PlainText);
    message->setWordWrap(true);
    QFont bold = message->font();
    bold.setBold(true);
    message->setFont(bold);
    auto* informative = new QLabel(OutsideText::forWrappingLabel(request.informativeText), this);
    informative->setObjectName(QStringLiteral("informativeLabel"));
    informative->setTextFormat(Qt::PlainText);
    informative->setWordWrap(true);
    layout->addWidget(message);
    layout->addWidget(informative);

    QList<std::shared_ptr<Certificate>> chain;
    for (const QFSharedX509& handle : request.chain) {
        if (auto member = Certificate::withSecCertificate(handle)) {
            chain.append(member);
        }
    }
    auto* buttons = new QDialogButtonBox(this);
    QPushButton* continueButton =
        buttons->addButton(QStringLiteral("Continue"), QDialogButtonBox::AcceptRole);
    continueButton->setObjectName(QStringLiteral("continueButton"));
    continueButton->setDefault(true);
    QPushButton* cancelButton =
        buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    cancelButton->setObjectName(QStringLiteral("cancelButton"));
    QPushButton* showButton =
        buttons->addButton(QStringLiteral("Show Certificate"), QDialogButtonBox::ActionRole);
    showButton->setObjectName(QStringLiteral("showCertificateButton"));
    showButton->setEnabled(!chain.isEmpty());
    QPushButton* helpButton = buttons->addButton(QDialogButtonBox::Help);
    helpButton->setObjectName(QStringLiteral("helpButton"));
    // The style's help icon names a theme icon that a desktop without that theme draws as a
    // broken image; the question mark is the style's own.
    helpButton->setIcon(style()->standardIcon(QStyle::SP_MessageBoxQuestion));
    layout->addWidget(buttons);

    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(showButton, &QPushButton::clicked, this, [this, chain] {
        auto* viewer = new CertificateViewerDialog(chain, this);
        viewer->setAttribute(Qt::WA_DeleteOnClose);
        viewer->setWindowModality(Qt::WindowModal);
        viewer->open();
    });
    connect(buttons, &QDialogButtonBox::helpRequested, this, [this] {
        QMessageBox::information(
            this, windowTitle(),
            QStringLiteral(
                "The server presented a certificate that this computer cannot verify: it may "
                "have expired, name another server, or come from an authority this "
                "computer does not trust. Continue only when you know the server is the "
                "one you mean to reach."));
    });
}

CertificateTrustDialogPresenter::~CertificateTrustDialogPresenter() {
    // Past the application's end (a presenter left to static destruction) no widget may be
    // touched; nobody waits for an answer then.
    if (QCoreApplication::instance() == nullptr) {
        return;
    }
    for (const QPointer<QDialog>& dialog : QList<QPointer<QDialog>>(m_showing.values())) {
        if (dialog) {
            dialog->reject();
        }
    }
}

void CertificateTrustDialogPresenter::present(const CertificateTrustPromptRequest& request,
                                              std::function<void(bool continued)> answered) {
    auto* dialog = new CertificateTrustDialog(request);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Not modal: a second connection's prompt must not block the answer to the first.
    dialog->setWindowModality(Qt::NonModal);
    const CertificateTrustPromptRequest* key = &request;
    m_showing.insert(key, dialog);
    QObject::connect(dialog, &QDialog::finished, dialog,
                     [this, key, answered = std::move(answered)](int result) {
                         m_showing.remove(key);
                         answered(result == QDialog::Accepted);
                     });
    PromptFocus::present(*dialog);
}

void CertificateTrustDialogPresenter::cancel(const CertificateTrustPromptRequest& request) {
    if (const QPointer<QDialog> dialog = m_showing.value(&request); dialog) {
        dialog->reject();
    }
}
