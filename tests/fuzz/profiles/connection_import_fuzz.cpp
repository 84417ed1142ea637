/** @brief Fuzzes what the import reads from outside: bundle archives (gzip tar and zip) and the
 *  profile text (type, "<connection>" blocks, access-server name). */
#include "app/core/import/ConnectionArchive.h"
#include "app/core/import/ConnectionProfileText.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const QByteArray input(reinterpret_cast<const char*>(data) + 1,
                           static_cast<qsizetype>(size - 1));
    // The first byte picks what is read.
    switch (data[0] % 3) {
    case 0:
    case 1: {
        const auto format = data[0] % 3 == 0 ? ConnectionArchive::Format::CompressedTar
                                             : ConnectionArchive::Format::Zip;
        ConnectionArchive::Limits limits;
        limits.maximumBytes = 1 << 20;
        const auto entries = ConnectionArchive::read(input, format, limits);
        if (entries) {
            qint64 total = 0;
            for (const ConnectionArchive::Entry& entry : entries.value()) {
                // Whatever was accepted must stay inside the folder it is unpacked into.
                if (!ConnectionArchive::isAcceptableName(entry.name)) {
                    std::abort();
                }
                total += entry.data.size();
            }
            if (total > limits.maximumBytes) {
                std::abort();
            }
        }
        break;
    }
    default: {
        const QString text = QString::fromUtf8(input);
        const QString type = ConnectionProfileText::profileType(text);
        if (!ConnectionProfileText::typeWords().contains(type)) {
            std::abort();
        }
        const ConnectionProfileText::Blocks blocks = ConnectionProfileText::connectionBlocks(text);
        qsizetype length = blocks.common.size();
        for (const QString& block : blocks.blocks) {
            length += block.size() + 25; // the two tags around each block
        }
        if (length != text.size()) {
            std::abort();
        }
        (void)ConnectionProfileText::accessServerProfileName(text);
        break;
    }
    }
    return 0;
}
