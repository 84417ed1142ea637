#include "framework/platform/process/QFProcessHardening.h"

#include <sys/prctl.h>

#include <cerrno>

// Debian 12's headers predate the memory-deny-write-execute settings (Linux 6.3, and 6.7 for the
// flag that spares the children).
#ifndef PR_SET_MDWE
#define PR_SET_MDWE 65
#endif
#ifndef PR_GET_MDWE
#define PR_GET_MDWE 66
#endif
#ifndef PR_MDWE_REFUSE_EXEC_GAIN
#define PR_MDWE_REFUSE_EXEC_GAIN (1UL << 0)
#endif
#ifndef PR_MDWE_NO_INHERIT
#define PR_MDWE_NO_INHERIT (1UL << 1)
#endif

QFStatus QFProcessHardening::makeNonDumpable() {
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        return QFError::fromErrno(errno, QStringLiteral("prctl PR_SET_DUMPABLE 0"));
    }
    return {};
}

QFStatus QFProcessHardening::refuseExecutableMemoryGain() {
    if (::prctl(PR_SET_MDWE, PR_MDWE_REFUSE_EXEC_GAIN | PR_MDWE_NO_INHERIT, 0, 0, 0) == 0) {
        return {};
    }
    const int error = errno;
    // Already held (the setting cannot be undone or changed once made) counts as held.
    const int held = ::prctl(PR_GET_MDWE, 0, 0, 0, 0);
    if (held > 0 && (static_cast<unsigned long>(held) & PR_MDWE_REFUSE_EXEC_GAIN) != 0) {
        return {};
    }
    return QFError::fromErrno(error, QStringLiteral("prctl PR_SET_MDWE refuse-exec-gain"));
}

bool QFProcessHardening::isUnknownToThisKernel(const QFError& error) {
    return error.domain == QStringLiteral("posix") && error.code == EINVAL;
}
