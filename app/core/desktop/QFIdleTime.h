/** @brief Where the time since the user's last input comes from. */
#pragma once

#include <QtGlobal>

#include <memory>
#include <optional>

/// The desktop's idle clock in nanoseconds. The default source takes the longer of logind's
/// figure for the caller's session (IdleHint and IdleSinceHint) and the X server's; tests install
/// their own.
///
/// Thread contract: `instance` and `idleNanoseconds` from any thread; `setInstance` before
/// other threads ask.
class QFIdleTime {
public:
    virtual ~QFIdleTime() = default;
    /// Nanoseconds since the last input; none when unknown.
    virtual std::optional<qint64> idleNanoseconds() = 0;

    static QFIdleTime& instance();
    /// Null restores the default source.
    static void setInstance(std::unique_ptr<QFIdleTime> source);
};
