/** @brief Fuzzes the configuration reader of every dialect: what it writes must read back the same.
 */
#include "framework/config/QFCIPSECVPNConfiguration.h"
#include "framework/config/QFL2TPVPNConfiguration.h"
#include "framework/config/QFOpenVPNConfiguration.h"
#include "framework/config/QFOstrelleConfiguration.h"
#include "framework/config/QFPPTPVPNConfiguration.h"
#include "framework/config/QFSSTPVPNConfiguration.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// The first input byte picks the dialect.
std::unique_ptr<QFVPNConfiguration> make(uint8_t selector) {
    // Taking the remainder maps every byte to a dialect, so no input is wasted: 7 gives case 1,
    // and 11 leaves 5 and falls to the default.
    switch (selector % 6) {
    case 0:
        return std::make_unique<QFOpenVPNConfiguration>();
    case 1:
        return std::make_unique<QFOstrelleConfiguration>();
    case 2:
        return std::make_unique<QFCIPSECVPNConfiguration>();
    case 3:
        return std::make_unique<QFL2TPVPNConfiguration>();
    case 4:
        return std::make_unique<QFPPTPVPNConfiguration>();
    default:
        return std::make_unique<QFSSTPVPNConfiguration>();
    }
}

// Gathers the unknown commands and the occurrences of each known name into one map, so that two
// configurations can be compared with a single `!=`. `meta` switches both sources together to the
// meta commands.
QFVPNConfiguration::CommandMap everything(const QFVPNConfiguration& configuration, bool meta) {
    QFVPNConfiguration::CommandMap map =
        (meta ? configuration.getUnknownMetaCommands() : configuration.getUnknownCommands())
            .value_or(QFVPNConfiguration::CommandMap{});
    for (const QString& name :
         meta ? configuration.knownMetaCommands() : configuration.knownCommands()) {
        const auto occurrences =
            meta ? configuration.getMetaCommands(name) : configuration.getCommands(name);
        // A known name that does not occur gets no entry, so a name present in one configuration
        // and absent from the other makes the maps differ.
        if (occurrences) {
            map.insert(name, *occurrences);
        }
    }
    return map;
}

// Aborting is what makes the fuzzer keep the input as a crash. The written text is printed first,
// because the input alone does not show what the writer made of it.
[[noreturn]] void unstable(const char* what, const QString& text) {
    std::fprintf(stderr, "unstable round trip (%s); written text:\n%s\n", what,
                 text.toUtf8().constData());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Without this check there would be no selector byte to read, and `size - 1` would wrap
    // around.
    if (size == 0) {
        return 0;
    }
    const QString input = QString::fromUtf8(reinterpret_cast<const char*>(data) + 1,
                                            static_cast<qsizetype>(size - 1));
    std::unique_ptr<QFVPNConfiguration> first = make(data[0]);
    first->parseRawData(input);
    QFResult<QString> written = first->generateRawConfigurationData();
    if (!written) {
        return 0; // refused with an error: nothing was lost silently
    }
    // A fresh object of the same dialect reads the text back, so nothing left over from the first
    // parse can hide a loss.
    std::unique_ptr<QFVPNConfiguration> second = make(data[0]);
    second->parseRawData(written.value());
    if (everything(*second, false) != everything(*first, false)) {
        unstable("commands", written.value());
    }
    if (everything(*second, true) != everything(*first, true)) {
        unstable("meta commands", written.value());
    }
    // Blocks are not part of the maps compared above. Repeated "connection" blocks are compared
    // through a call of their own.
    if (second->getMultilineCommands() != first->getMultilineCommands() ||
        second->getRepeatedMultilineCommands(QStringLiteral("connection")) !=
            first->getRepeatedMultilineCommands(QStringLiteral("connection"))) {
        unstable("blocks", written.value());
    }
    // Writing must settle after one pass: the second text has to equal the first exactly, and a
    // refusal to write what was just read back counts as a failure too.
    QFResult<QString> again = second->generateRawConfigurationData();
    if (!again || again.value() != written.value()) {
        unstable("text", written.value());
    }
    // The scans and the sanitiser must cope with anything the reader accepts.
    (void)first->findUnsafeCommands();
    // This runs after the comparisons, so whatever it changes in `first` cannot disturb them.
    first->sanitize();
    (void)first->generateRawConfigurationData();
    return 0;
}
