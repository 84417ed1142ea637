/** @brief The Linux counterpart of the hardened runtime, taken on by a client of the helper. */
#pragma once

#include "framework/core/QFError.h"

/// A client of the helper calls `makeNonDumpable` as the first thing in `main`. A non-dumpable
/// process cannot be traced, have its memory read or written through /proc/<pid>/mem, or have its
/// descriptors copied with pidfd_getfd by any process of its own user (only by root), so no such
/// process can take over its admitted channel; the helper admits only clients in that state (see
/// QFPeerCode).
///
/// `refuseExecutableMemoryGain` then keeps code out that no file brought: the kernel refuses the
/// process memory that is writable and executable at once, and executable rights for memory that
/// had none (PR_SET_MDWE), so only what the loader maps from files runs, and no code copied into
/// memory, the way a just-in-time compiler or an injected library writes it. Programs the client
/// starts run as they would anywhere (the setting is not inherited). Kernels before 6.7 know no
/// such setting that spares the children; there the client goes without it.
///
/// Callable from any thread; the states hold until the next exec.
class QFProcessHardening {
public:
    QFProcessHardening() = delete;

    /// PR_SET_DUMPABLE 0; an error naming the operation when the kernel refuses.
    [[nodiscard]] static QFStatus makeNonDumpable();
    /// PR_SET_MDWE with PR_MDWE_REFUSE_EXEC_GAIN, not inherited; success once the process holds
    /// it, an error naming the operation otherwise (`isUnknownToThisKernel` on an older kernel).
    [[nodiscard]] static QFStatus refuseExecutableMemoryGain();
    /// Whether `error` says only that this kernel knows no such setting.
    static bool isUnknownToThisKernel(const QFError& error);
};
