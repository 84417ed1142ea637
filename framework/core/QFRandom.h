/** @brief Random numbers and bytes: fast ones for addresses, secure ones for secrets. */
#pragma once

#include <QByteArray>
#include <QList>

#include <optional>
#include <stdexcept>

/// Raised by `QFRandom::secureRandomBytes` when the kernel's random source fails; the caller
/// catches it. `what()` is the reason; `name()` names the failure.
class QFSecureRandomError : public std::runtime_error {
public:
    QFSecureRandomError()
        : std::runtime_error("secureRandomBytes failed due to SecRandomCopyBytes error") {}
    static const char* name() { return "secureRandomBytes failed"; }
};

/// Class operations only; stateless and callable from any thread.
class QFRandom {
public:
    QFRandom() = delete;

    /// −1 when `n` is negative; otherwise uniform in 0…n−1, with `n` taken as an unsigned 32-bit
    /// bound (0 for n = 0).
    static qint64 randomInRange(qint64 n);
    /// −1 when `start` is negative or `stop` < `start`; otherwise a value in start…stop−1 (`start`
    /// when they are equal).
    static qint64 randomInRange(qint64 start, qint64 stop);
    /// A uniformly chosen element; nothing for an empty list.
    template <typename T> static std::optional<T> randomObjectInArray(const QList<T>& array) {
        if (array.isEmpty()) {
            return std::nullopt;
        }
        return array.at(randomInRange(array.size()));
    }
    /// `n` bytes from the process's fast random generator (empty for n ≤ 0). Not for keys.
    static QByteArray randomBytes(qint64 n);
    /// `n` bytes from the kernel's secure random source. Throws QFSecureRandomError when that
    /// source fails.
    static QByteArray secureRandomBytes(qint64 n);
};
