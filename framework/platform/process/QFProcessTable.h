/** @brief The host's processes as /proc shows them, and signals that reach only the one meant. */
#pragma once

#include "framework/core/QFError.h"

#include <QList>
#include <QString>

#include <sys/types.h>

#include <optional>

/// One process. `name` is the kernel's short command name (at most 15 characters on Linux, so it
/// never tells two programs with a long common prefix apart); `executable` is the real path of
/// the program it runs, which does.
struct QFProcessRecord {
    pid_t pid = 0;
    QString name;
    uid_t userId = 0; ///< effective user id
    QString userName; ///< the account of `userId`
    QString executable;
};

/// Class operations only; they may run on any thread.
class QFProcessTable {
public:
    /// Every process whose record can be read whole and whose user id has an account, in pid
    /// order. `procFolder` is where the kernel's process table is mounted.
    static QList<QFProcessRecord> processes(const QString& procFolder = QStringLiteral("/proc"));
    /// Reads one process; none when it is gone or any part is unreadable.
    static std::optional<QFProcessRecord>
    process(pid_t pid, const QString& procFolder = QStringLiteral("/proc"));
    /// Sends `signalNumber` to `record`'s process only while it still runs the same executable
    /// as the same user: the process is pinned by a pidfd before it is checked again, so a pid
    /// reused in between is never signalled.
    [[nodiscard]] static QFStatus signalProcess(const QFProcessRecord& record, int signalNumber);
};
