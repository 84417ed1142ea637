/** @brief An interface's IPv6 automatic configuration: router advertisements and SLAAC. */
#pragma once

#include "framework/core/QFError.h"

#include <QString>

#include <optional>

/// The kernel settings accept_ra and autoconf of one interface
/// (/proc/sys/net/ipv6/conf/<interface>/), in the calling thread's network namespace.
/// Stateless: any thread.
class QFIPv6Autoconfiguration {
public:
    /// Turns automatic configuration on (accept_ra 2: router advertisements count even where the
    /// host forwards, as a tunnel's host often does; autoconf 1) or off (both 0). `interface`
    /// must be a checked interface name: it becomes part of a path.
    [[nodiscard]] static QFStatus set(const QString& interface, bool enabled);
};
