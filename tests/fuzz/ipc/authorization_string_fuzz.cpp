/** @brief Fuzzes the helper's reading of authorization strings from its clients. */
#include "framework/ipc/admission/QFAuthorizationExternalForm.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const QString text = QString::fromUtf8(bytes);

    // Only the one canonical text of a form is taken, and it stands for exactly that form.
    const std::optional<QFAuthorizationExternalForm> form =
        QFAuthorizationExternalForm::fromAuthorizationString(text);
    if (form && (text.size() != 44 || QString::fromLatin1(form->bytes().toBase64()) != text)) {
        std::abort();
    }
    const std::optional<QFAuthorizationExternalForm> raw =
        QFAuthorizationExternalForm::fromBytes(bytes);
    if (raw.has_value() != (bytes.size() == QFAuthorizationExternalForm::kSize) ||
        (raw && raw->bytes() != bytes)) {
        std::abort();
    }
    return 0;
}
