/** @brief Waits until another thread of this process is blocked in the kernel. */
#pragma once

#include "tests/support/Eventually.h"

#include <QByteArray>
#include <QFile>

#include <sys/types.h>
#include <unistd.h>

/// The thread id of the calling thread, for `eventuallyBlocked` in another one.
inline pid_t currentThreadId() {
    return ::gettid();
}

/// True once thread `tid` of this process sleeps in the kernel (a poll, a read, a wait), as its
/// /proc state says; false when `limit` passed first. Tests use it where a call must be under way
/// before another thread interrupts it, instead of sleeping a guessed time.
inline bool eventuallyBlocked(pid_t tid,
                              std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const QString path = QStringLiteral("/proc/self/task/%1/stat").arg(tid);
    return eventually(
        [&] {
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly)) {
                return false;
            }
            // "tid (name) S ...": the state follows the last ')', as the name may hold one.
            const QByteArray text = file.readAll();
            const qsizetype end = text.lastIndexOf(')');
            return end >= 0 && end + 2 < text.size() && text[end + 2] == 'S';
        },
        limit);
}
