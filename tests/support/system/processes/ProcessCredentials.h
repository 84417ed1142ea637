/** @brief The credentials of a test's own process or of a child it started, as a peer would carry.
 */
#pragma once

#include "framework/platform/process/QFPeerCredentials.h"

/// `pid`, `uid` and `gid` as given, with the start time read from /proc/<pid>/stat (0 when it
/// cannot be read).
QFPeerCredentials processCredentials(pid_t pid, uid_t uid, gid_t gid);
/// The calling process with its effective user and group.
QFPeerCredentials thisProcessCredentials();
