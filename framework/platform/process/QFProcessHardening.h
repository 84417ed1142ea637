/** @brief The Linux counterpart of the hardened runtime, taken on by a client of the helper. */
#pragma once

#include "framework/core/QFError.h"

/// A client of the helper calls `makeNonDumpable` as the first thing in `main`. A non-dumpable
/// process cannot be traced, have its memory read or written through /proc/<pid>/mem, or have its
/// descriptors copied with pidfd_getfd by any process of its own user (only by root), so no such
/// process can take over its admitted channel; the helper admits only clients in that state (see
/// QFPeerCode). Callable from any thread; the state holds until the next exec.
class QFProcessHardening {
public:
    QFProcessHardening() = delete;

    /// PR_SET_DUMPABLE 0; an error naming the operation when the kernel refuses.
    [[nodiscard]] static QFStatus makeNonDumpable();
};
