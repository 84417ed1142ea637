/*
 * Combines the ids a caller passes with the process start time from /proc, which tells a process
 * from a later one given the same pid.
 */
#include "tests/support/system/processes/ProcessCredentials.h"

#include "framework/platform/process/QFProcfsText.h"

#include <QFile>

#include <unistd.h>

QFPeerCredentials processCredentials(pid_t pid, uid_t uid, gid_t gid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    quint64 startTime = 0;
    if (stat.open(QIODevice::ReadOnly)) {
        const QFResult<quint64> parsed = QFProcfsText::startTimeOfStat(stat.readAll());
        // A failed parse gives the same 0 as an unreadable file.
        startTime = parsed.ok() ? parsed.value() : 0;
    }
    return QFPeerCredentials{pid, uid, gid, startTime};
}

QFPeerCredentials thisProcessCredentials() {
    return processCredentials(::getpid(), ::geteuid(), ::getegid());
}
