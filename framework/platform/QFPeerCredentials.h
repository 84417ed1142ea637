/** @brief Who is at the other end of a connected unix-domain socket: process, user and group. */
#pragma once

#include "framework/core/QFError.h"

#include <sys/types.h>

struct QFPeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;

    /// The credentials the kernel recorded when the peer connected (SO_PEERCRED).
    static QFResult<QFPeerCredentials> ofSocket(int fd);
};
