/*
 * Makes a development signing identity in a temporary folder and proves that it loads. The
 * constructor creates the files, then reads the key, chain and anchor back, keeping the first
 * failure's message. The accessors read the files again and unwrap the result, so they may be
 * called only while error() is empty.
 */
#include "tests/support/system/signing/TestSigningIdentity.h"

TestSigningIdentity::TestSigningIdentity(const DevelopmentIdentityOptions& options) {
    if (const QFStatus status = DevelopmentIdentity::create(m_folder.path(), options);
        status.failed()) {
        m_error = status.error().message;
        return;
    }
    const auto identity =
        QFSigningIdentity::fromFiles(DevelopmentIdentity::signingKeyPath(folder()),
                                     DevelopmentIdentity::signingChainPath(folder()));
    const auto anchor = QFCodeAnchor::fromFile(anchorPath());
    if (!identity) {
        m_error = identity.error().message;
    } else if (!anchor) {
        m_error = anchor.error().message;
    }
}

QFSigningIdentity TestSigningIdentity::signingIdentity() const {
    return QFSigningIdentity::fromFiles(DevelopmentIdentity::signingKeyPath(folder()),
                                        DevelopmentIdentity::signingChainPath(folder()))
        .value();
}

QFCodeAnchor TestSigningIdentity::anchor() const {
    return QFCodeAnchor::fromFile(anchorPath()).value();
}
