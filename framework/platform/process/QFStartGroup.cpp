#include "framework/platform/process/QFStartGroup.h"

#include <sys/auxv.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

// -1: none held back. Written once by holdBack before any other thread exists.
std::atomic<long long> gHeldGroup{-1};

// The effective group of the calling thread only.
bool setThreadEffectiveGroup(gid_t group) {
    return ::syscall(SYS_setresgid, static_cast<gid_t>(-1), group, static_cast<gid_t>(-1)) == 0;
}

} // namespace

void QFStartGroup::holdBack() {
    const gid_t real = ::getgid();
    const gid_t effective = ::getegid();
    if (real == effective) {
        return;
    }
    // Every thread (there is only one yet): the saved group keeps the one started with.
    if (::setresgid(static_cast<gid_t>(-1), real, static_cast<gid_t>(-1)) == 0) {
        gHeldGroup.store(effective);
    }
}

std::optional<gid_t> QFStartGroup::group() {
    const long long held = gHeldGroup.load();
    return held < 0 ? std::nullopt : std::optional<gid_t>(static_cast<gid_t>(held));
}

bool QFStartGroup::isSecureStart() {
    return ::getauxval(AT_SECURE) != 0;
}

int QFStartGroup::connectCarryingGroup(int fd, const sockaddr* address, socklen_t length) {
    const std::optional<gid_t> held = group();
    const bool raised = held && setThreadEffectiveGroup(*held);
    const int result = ::connect(fd, address, length);
    const int error = errno;
    if (raised) {
        // Back to the real group, which a process may always take as its effective one.
        setThreadEffectiveGroup(::getgid());
    }
    errno = error;
    return result;
}
