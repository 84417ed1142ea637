/** @brief The application's small certificate services: the trust and certificate sheets, and the
 *  keychain's client identities. */
#pragma once

#include "app/core/keychain/QFKeychain.h"

#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

class CertificateTrustDialog;
class CertificateViewerDialog;
class QFIdentity;
class QWidget;

/// Class operations only. The sheets are window-modal dialogs on the given window; they never
/// block the caller and report their end through the callback. Sheets: main thread only; the
/// identity look-ups: any thread.
class HTTPSCertificate {
public:
    HTTPSCertificate() = delete;

    /// Return code 1 when the user chose "Continue", 0 otherwise.
    using TrustSheetDidEnd = std::function<void(int returnCode, const QUrl& url)>;
    using SheetDidEnd = std::function<void()>;

    /// The trust sheet for a request whose server certificate was not trusted; `peerChain` is the
    /// server's chain in DER, leaf first. Shows nothing (null) when the chain is empty or unusable.
    static QPointer<CertificateTrustDialog>
    displayCertificateTrustSheet(const QUrl& url, const QList<QByteArray>& peerChain,
                                 QWidget* window, TrustSheetDidEnd didEnd);
    /// The certificate sheet for one certificate in DER; null (nothing shown) when it is none.
    static QPointer<CertificateViewerDialog>
    viewCertificateData(const QByteArray& der, QWidget* window, SheetDidEnd didEnd);

    /// Every client identity of the keychain ({label, id}); none when there is none.
    static std::optional<QList<QFKeychainIdentityEntry>> getKeychainIdentities();
    /// The identity with that persistent reference, or null.
    static std::shared_ptr<QFIdentity> getKeychainIdentityWithName(const QByteArray& reference);
};
