/** @brief Fuzzes the readers of the OpenVPN program's management lines. */
#include "helper/openvpn/QFManagementLine.h"

#include <cstddef>
#include <cstdint>

// Follows a management line through its stages: raw bytes are decoded to text, classified into a
// kind and a remainder, and the remainder goes to the parser for that kind. A broken guarantee
// traps, which the fuzzer reports as a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray raw(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const QString line = QFManagementLine::decode(raw);
    // Whatever the bytes, the text holds no zero and no surrounding white space.
    if (line.contains(QChar(u'\0')) || line != line.trimmed()) {
        __builtin_trap();
    }
    const auto [kind, rest] = QFManagementLine::classify(line);
    switch (kind) {
    case QFManagementLine::Kind::OpenTun: {
        const QFManagementLine::OpenTun request = QFManagementLine::parseOpenTun(rest);
        // A unit is -1 or 0 to 99, so it has at most two digits.
        if (request.unit < -1 || request.unit >= 100) {
            __builtin_trap();
        }
        // An empty type passes; otherwise only lowercase ASCII letters may appear.
        for (const QChar character : request.type) {
            if (character < QLatin1Char('a') || character > QLatin1Char('z')) {
                __builtin_trap();
            }
        }
        break;
    }
    case QFManagementLine::Kind::ExecuteEnvironment:
        if (const auto entry = QFManagementLine::parseExecuteEnvironment(rest)) {
            // The name must be non-empty and hold no equals sign; the value is not restricted
            // here.
            if (entry->first.isEmpty() || entry->first.contains(QLatin1Char('='))) {
                __builtin_trap();
            }
            const QMap<QString, QString> environment =
                QFManagementLine::scriptEnvironment({{entry->first, entry->second}});
            // Names starting with LD_ steer the dynamic loader, so none may reach a script's
            // environment, whatever entry was parsed.
            for (auto it = environment.cbegin(); it != environment.cend(); ++it) {
                if (it.key().startsWith(QStringLiteral("LD_"))) {
                    __builtin_trap();
                }
            }
        }
        break;
    case QFManagementLine::Kind::Execute:
        (void)QFManagementLine::parseExecute(rest);
        break;
    default:
        break;
    }
    return 0;
}
