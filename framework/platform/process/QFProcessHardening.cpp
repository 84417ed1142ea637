#include "framework/platform/process/QFProcessHardening.h"

#include <sys/prctl.h>

#include <cerrno>

QFStatus QFProcessHardening::makeNonDumpable() {
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        return QFError::fromErrno(errno, QStringLiteral("prctl PR_SET_DUMPABLE 0"));
    }
    return {};
}
