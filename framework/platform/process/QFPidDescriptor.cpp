/** @brief Process descriptors (pidfd): a handle that always names the same process. */
#include "framework/platform/process/QFPidDescriptor.h"

#include <sys/syscall.h>
#include <unistd.h>

int QFPidDescriptor::open(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
}

int QFPidDescriptor::sendSignal(int pidDescriptor, int signalNumber) {
    return static_cast<int>(
        ::syscall(SYS_pidfd_send_signal, pidDescriptor, signalNumber, nullptr, 0U));
}
