/** @brief Two configured utun devices in the calling thread's network namespace. */
#pragma once

#include "framework/core/QFFileDescriptor.h"

/// utun10: 10.8.0.2 -> 10.8.0.1/24 and fd00::2/64; utun11: 10.9.0.2 -> 10.9.0.1/24 and
/// fd01::2/64; both up. They go away with their descriptors. Needs root and /dev/net/tun.
struct TwoTunnels {
    QFFileDescriptor utun10;
    QFFileDescriptor utun11;

    /// Creates and configures both; false when any step failed.
    bool build();
};
