/** @brief Fuzzes the code requirement parser and evaluates what it accepts. */
#include "framework/codesign/requirements/QFCodeRequirement.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text =
        QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const auto requirement = QFCodeRequirement::parse(text);
    if (requirement) {
        // Code nobody verified: must evaluate without touching a missing certificate.
        QFVerifiedCode code;
        code.manifest.identifier = QStringLiteral("com.example");
        code.manifest.info.insert(QStringLiteral("CFBundleVersion"), QStringLiteral("1301"));
        (void)requirement.value().isSatisfiedBy(code);
    }
    return 0;
}
