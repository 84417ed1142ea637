/** @brief HTTPSCertificate: sheets and identity look-ups. */
#include "app/interface/certificates/HTTPSCertificate.h"

#include "app/core/certificates/Certificate.h"
#include "app/interface/certificates/CertificateTrustDialog.h"
#include "app/interface/certificates/CertificateViewerDialog.h"

QPointer<CertificateTrustDialog>
HTTPSCertificate::displayCertificateTrustSheet(const QUrl& url, const QList<QByteArray>& peerChain,
                                               QWidget* window, TrustSheetDidEnd didEnd) {
    CertificateTrustPromptRequest request;
    // One member that cannot be decoded gives up the whole sheet, so the user never judges a chain
    // with a gap in it.
    for (const QByteArray& der : peerChain) {
        const auto member = Certificate::withDER(der);
        if (!member) {
            return nullptr;
        }
        request.chain.append(member->secCertificate());
    }
    if (request.chain.isEmpty()) {
        return nullptr;
    }
    const QString host = url.host();
    request.hostName = host;
    request.message =
        QStringLiteral("Tolvane can't verify the identity of the server \"%1\".").arg(host);
    request.informativeText =
        QStringLiteral(
            "The certificate for this server is invalid. You might be connecting to a server "
            "that is pretending to be \"%1\", which could put your confidential information "
            "at risk. Would you like to connect to the server anyway?")
            .arg(host);
    auto* sheet = new CertificateTrustDialog(request, window);
    // The dialog deletes itself once closed. The returned QPointer then turns null, so callers
    // test it before each use and do not delete the sheet themselves.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    // Runs after this function has returned, so the callback and the URL are captured by value.
    // Any end other than acceptance, such as Escape, reports 0; an empty callback is allowed.
    QObject::connect(sheet, &QDialog::finished, sheet, [didEnd, url](int result) {
        if (didEnd) {
            didEnd(result == QDialog::Accepted ? 1 : 0, url);
        }
    });
    sheet->open();
    return sheet;
}

QPointer<CertificateViewerDialog>
HTTPSCertificate::viewCertificateData(const QByteArray& der, QWidget* window, SheetDidEnd didEnd) {
    const auto certificate = Certificate::withDER(der);
    if (!certificate) {
        return nullptr;
    }
    // The viewer takes a chain, so the single certificate is passed as a list of one, which the
    // dialog selects at once.
    auto* sheet = new CertificateViewerDialog({certificate}, window);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    // The result is ignored: a viewer has nothing to decide, and the callback only tells that it
    // has closed.
    QObject::connect(sheet, &QDialog::finished, sheet, [didEnd](int) {
        if (didEnd) {
            didEnd();
        }
    });
    sheet->open();
    return sheet;
}

std::optional<QList<QFKeychainIdentityEntry>> HTTPSCertificate::getKeychainIdentities() {
    return QFKeychain::identities();
}

std::shared_ptr<QFIdentity>
HTTPSCertificate::getKeychainIdentityWithName(const QByteArray& reference) {
    return QFKeychain::identityWithReference(reference);
}
