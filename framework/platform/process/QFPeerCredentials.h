/** @brief Who is at the other end of a connected unix-domain socket: process, user and group. */
#pragma once

#include <QtGlobal>

#include <sys/types.h>

/// Filled by `QFPeerProcess` when it pins the peer; a plain value after that.
struct QFPeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    /// When the process started, in clock ticks after boot (field 22 of /proc/<pid>/stat); with
    /// the pid it names one process for the life of the system. 0 when unknown.
    quint64 startTime = 0;
};
