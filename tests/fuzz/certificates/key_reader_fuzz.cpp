/** @brief Fuzzes the key readers: PEM armour, PKCS#8 unwrapping, PBES2 decryption, the DER reader.
 */
#include "framework/net/QFKey.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    (void)QFKey::parseDERSequenceData(bytes);
    int type = 0;
    (void)QFKey::PKCS8toPKCS1(bytes, 1, &type);
    (void)QFKey::PKCS8toPKCS1(bytes, 2, &type);
    (void)QFKey::decryptPKCS8(bytes, QFKey::kWrappingPassphrase);
    // As text: the PEM path, down to the platform key and back out.
    if (auto key = QFKey::keyWithPEMData(bytes)) {
        (void)key->keyAsPEM();
    }
    return 0;
}
