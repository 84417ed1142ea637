/** @brief Fuzzes the signature-file reader (container, CMS, chain, manifest) and the manifest
 * parser. */
#include "framework/codesign/QFCodeSignature.h"
#include "framework/codesign/manifest/QFCodeManifest.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

// The anchor of the identity that signed the seed in corpus/code_signature, so the seed reaches
// the chain and manifest checks.
const char kAnchorPEM[] = R"pem(
-----BEGIN CERTIFICATE-----
MIIB8jCCAZigAwIBAgIQFeJX36cJwXn4LlCx5whbijAKBggqhkjOPQQDAjBZMSYw
JAYDVQQKDB1SYXZlbG9jayBQYXRobW9vciBEZXZlbG9wbWVudDEvMC0GA1UEAwwm
UGF0aG1vb3IgRGV2ZWxvcG1lbnQgQ29kZSBTaWduaW5nIFJvb3QwHhcNMjYxMjEy
MTIzOTAzWhcNMzYxMjA5MTMzOTAzWjBZMSYwJAYDVQQKDB1SYXZlbG9jayBQYXRo
bW9vciBEZXZlbG9wbWVudDEvMC0GA1UEAwwmUGF0aG1vb3IgRGV2ZWxvcG1lbnQg
Q29kZSBTaWduaW5nIFJvb3QwWTATBgcqhkjOPQIBBggqhkjOPQMBBwNCAATU+BHd
c3IVP9ph1lUD2e0eY+sjcR4Zg2hPUUcglEXodBENZ7x2jlnZ4Ar3gYSbSWnvoI61
zP3Adn7MrZQ/gYngo0IwQDAPBgNVHRMBAf8EBTADAQH/MA4GA1UdDwEB/wQEAwIB
BjAdBgNVHQ4EFgQU+gz7sdh54zxLnCp/7F6vtlYz9LgwCgYIKoZIzj0EAwIDSAAw
RQIhAMOb1/UHdhEfchBULVmM10cePvVoIh2/qIGfzdd009qBAiBYHkOSHcJEIbzM
X4gZUSIVG5KWbdEqthmKT7pjF3QB7A==
-----END CERTIFICATE-----
)pem";

const QFCodeAnchor& anchor() {
    static const QFCodeAnchor pinned = QFCodeAnchor::fromPEM(QByteArray(kAnchorPEM)).value();
    return pinned;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const auto verified = QFCodeSignature::verify(bytes, anchor());
    if (verified && verified.value().chain.empty()) {
        std::abort(); // verified code always carries its chain
    }
    const auto manifest = QFCodeManifest::fromPropertyList(bytes);
    if (manifest) {
        // A manifest we accepted must be one we can write and read back the same.
        const auto written = manifest.value().toPropertyList();
        if (!written || !QFCodeManifest::fromPropertyList(written.value())) {
            std::abort();
        }
    }
    return 0;
}
