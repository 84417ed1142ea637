/** @brief Process descriptors (pidfd): a handle that always names the same process. */
#pragma once

#include <sys/types.h>

/// Class operations only; any thread. glibc 2.36 declares its pidfd wrappers without C linkage,
/// so C++ cannot link against them: these make the system calls themselves.
class QFPidDescriptor {
public:
    /// A close-on-exec descriptor of process `pid`, or -1 with errno set.
    static int open(pid_t pid);
    /// Sends `signalNumber` to the process `pidDescriptor` names; what the system call returns.
    static int sendSignal(int pidDescriptor, int signalNumber);
};
