/** @brief Drives QFBuffer with arbitrary operation sequences and checks it against a plain model.
 */
#include "framework/core/QFBuffer.h"
#include "framework/core/QFLog.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

// Aborts the process on a mismatch, which libFuzzer records as a crash along with the input that
// caused it.
void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

} // namespace

// Reads the input as a small program: the first byte sets the capacity, then each step takes an
// operation byte and an argument byte, and an append also takes its payload. Each step runs on
// both the buffer and the model, and the two must agree before the next begins.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        QFLog::setSink([](QFLog::Level, const QString&, const QString&) {});
        return true;
    }();
    (void)quiet;
    if (size < 1) {
        return 0;
    }
    // Ranges from 0 to 63, so small that sequences often hit the limit; at 0 no write may succeed.
    const qint64 capacity = data[0] % 64;
    QFBuffer buffer(capacity);
    QByteArray model; // what the buffer must hold
    size_t i = 1;
    // Both step bytes must be present, which also keeps size - i from wrapping below; a lone last
    // byte is ignored.
    while (i + 2 <= size) {
        const uint8_t op = data[i] % 8;
        const qint64 n = data[i + 1] % 48;
        i += 2;
        switch (op) {
        case 0: { // append n bytes taken from the input
            // An append near the end of the input is cut to the bytes left. If none remain,
            // writeData must return false.
            const qint64 take = std::min<qint64>(n, qint64(size - i));
            const QByteArray bytes(reinterpret_cast<const char*>(data + i), take);
            i += static_cast<size_t>(take);
            const bool stored = buffer.writeData(bytes);
            check(stored == (take > 0 && model.size() + take <= capacity));
            if (stored) {
                model += bytes;
            }
            break;
        }
        case 1: { // write at a position
            // Runs from -4 to 43, so negative positions and ones past the end occur; both mean
            // append.
            const qint64 position = qint64(n) - 4;
            const QByteArray bytes(3, char(n));
            const qint64 at = (position < 0 || position > model.size()) ? model.size() : position;
            const bool stored = buffer.writeRawData(bytes.constData(), 3, position);
            check(stored == (at + 3 <= capacity));
            if (stored) {
                // Overwrites rather than inserts: with 10 bytes held and at = 8, the first 8 stay,
                // 3 are written and the length becomes 11.
                model = model.left(at) + bytes + model.mid(at + 3);
            }
            break;
        }
        case 2: {
            const QByteArray read = buffer.readRawData(n);
            // A read is all or nothing: asking for more than is held yields an empty array and
            // consumes nothing.
            check(read == (n > 0 && n <= model.size() ? model.left(n) : QByteArray()));
            if (!read.isEmpty()) {
                model.remove(0, n);
            }
            break;
        }
        case 3:
            check(buffer.peekRawData(n) ==
                  (n > 0 && n <= model.size() ? model.left(n) : QByteArray()));
            break;
        case 4: {
            const qint64 position = buffer.readDataLengthTerminatedBy(char(n));
            check(position == model.indexOf(char(n)));
            if (position >= 0) {
                (void)buffer.readStringTerminatedBy(char(n));
                // The terminator is consumed too: found at index 5, it takes 6 bytes off the
                // front.
                model.remove(0, position + 1);
            }
            break;
        }
        case 5: {
            // Takes 0 to 5 bytes from the model's end; an empty tail must also count as a match.
            const QByteArray tail = model.right(std::min<qint64>(n % 6, model.size()));
            check(buffer.terminatedWithBytes(tail.constData(), tail.size()));
            break;
        }
        case 6:
            (void)buffer.readStringWithLength(n);
            if (n > 0 && n <= model.size()) {
                model.remove(0, n);
            }
            break;
        default:
            // With fewer than 4 bytes held, the read must give 0 and consume nothing.
            check(buffer.readInt32() == 0 || model.size() >= 4);
            if (model.size() >= 4) {
                model.remove(0, 4);
            }
            break;
        }
        check(buffer.length() == model.size());
        check(buffer.rawData() == model);
    }
    return 0;
}
