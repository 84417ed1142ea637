/** @brief The sockets a process holds open, as its descriptor table under /proc shows them. */
#pragma once

#include <QSet>

#include <sys/types.h>

/// The inode numbers of the sockets `pid` holds open (its /proc/<pid>/fd links "socket:[N]").
/// Empty when the table cannot be read, as for a process that has ended. Socket inode numbers are
/// not reused while the system runs, so a number that leaves the set means that socket was closed.
QSet<quint64> openSockets(pid_t pid);
