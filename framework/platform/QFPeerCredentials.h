/** @brief Who is at the other end of a connected unix-domain socket: process, user and group. */
#pragma once

#include "framework/core/QFError.h"

#include <QtGlobal>

#include <sys/types.h>

struct QFPeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    /// When the process started, in clock ticks after boot (field 22 of /proc/<pid>/stat); with
    /// the pid it names one process for the life of the system. 0 when unknown.
    quint64 startTime = 0;

    /// The credentials the kernel recorded when the peer connected (SO_PEERCRED), with the start
    /// time of that process.
    static QFResult<QFPeerCredentials> ofSocket(int fd);
    /// The start time of process `pid`, or an error when it cannot be read.
    static QFResult<quint64> startTimeOfProcess(pid_t pid);
};
