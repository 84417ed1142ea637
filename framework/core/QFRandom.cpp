/** @brief Random numbers and bytes: fast ones for addresses, secure ones for secrets. */
#include "framework/core/QFRandom.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

qint64 QFRandom::randomInRange(qint64 n) {
    if (n < 0) {
        return -1;
    }
    return arc4random_uniform(static_cast<std::uint32_t>(n));
}

qint64 QFRandom::randomInRange(qint64 start, qint64 stop) {
    if (start < 0 || stop < start) {
        return -1;
    }
    return start + randomInRange(stop - start);
}

QByteArray QFRandom::randomBytes(qint64 n) {
    if (n <= 0) {
        return QByteArray();
    }
    QByteArray bytes(n, Qt::Uninitialized);
    arc4random_buf(bytes.data(), static_cast<std::size_t>(n));
    return bytes;
}

QByteArray QFRandom::secureRandomBytes(qint64 n) {
    if (n <= 0) {
        return QByteArray();
    }
    QByteArray bytes(n, Qt::Uninitialized);
    qint64 filled = 0;
    while (filled < n) {
        // getrandom returns at most 32 MiB per call and may be interrupted; keep going.
        const ssize_t got =
            getrandom(bytes.data() + filled, static_cast<std::size_t>(n - filled), 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw QFSecureRandomError();
        }
        filled += got;
    }
    return bytes;
}
