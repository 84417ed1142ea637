/** @brief Fuzzes the certificate and identity readers: PEM blocks, base64 bodies and DER. */
#include "framework/net/QFCertificate.h"
#include "framework/net/QFIdentity.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    if (auto certificate = QFCertificate::certificateWithData(bytes)) {
        // Whatever reads must write and read again to the same chain.
        const auto again =
            QFCertificate::certificateWithPEMString(certificate->certificatesAsPEM());
        if (!again || !again->isEqualToCertificate(certificate.get())) {
            __builtin_trap();
        }
        (void)certificate->issuer();
        (void)certificate->notValidAfter();
    }
    (void)QFIdentity::identityWithPEMData(bytes);
    return 0;
}
