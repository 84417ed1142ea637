/** @brief Copies everything one descriptor reads into another. */
#include "framework/platform/files/QFDescriptorCopy.h"

#include <QFile>

#include <cerrno>
#include <unistd.h>

namespace {

// Takes errno as it stands, so call it straight after the call that failed.
QFError failure(const QString& operation, const QByteArray& name) {
    return QFError::fromErrno(errno, operation + QLatin1Char(' ') + QFile::decodeName(name));
}

} // namespace

QFStatus QFDescriptorCopy::copyAll(int from, int to, const QByteArray& name,
                                   const ChunkCheck& check) {
    char chunk[65536];
    for (;;) {
        const ssize_t got = ::read(from, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return failure(QStringLiteral("read"), name);
        }
        // The end of the input: an empty source succeeds too, without `check` ever being called.
        if (got == 0) {
            return {};
        }
        if (check) {
            if (QFStatus checked = check(got); checked.failed()) {
                return checked;
            }
        }
        // A write may take only part of the chunk. If 65536 bytes were read and 4096 went out, the
        // next write starts at `chunk + 4096` with 61440 left.
        for (ssize_t written = 0; written < got;) {
            const ssize_t put = ::write(to, chunk + written, static_cast<size_t>(got - written));
            if (put < 0 && errno == EINTR) {
                continue;
            }
            if (put < 0) {
                return failure(QStringLiteral("write"), name);
            }
            written += put;
        }
    }
}
