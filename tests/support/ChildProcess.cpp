/*
 * Wraps one spawned child process, held in a pointer that stays empty when the spawn failed; the
 * methods then do nothing or report nothing. The bounded wait alternates between checking whether
 * the child runs, which also reaps it once it has ended, and sleeping on its process descriptor.
 * Only after that is the exit status read.
 */
#include "tests/support/ChildProcess.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

ChildProcess::ChildProcess(const QString& program, const QStringList& arguments) {
    QFChildProcess::Spec spec;
    spec.program = program;
    spec.arguments = arguments;
    spec.standardOutput = STDOUT_FILENO;
    spec.standardError = STDERR_FILENO;
    QFResult<std::unique_ptr<QFChildProcess>> spawned = QFChildProcess::spawn(spec);
    if (spawned) {
        m_process = std::move(spawned).value();
    }
}

// QFChildProcess kills and reaps a child that is still there.
ChildProcess::~ChildProcess() = default;

void ChildProcess::signal(int signalNumber) const {
    if (m_process) {
        m_process->signal(signalNumber);
    }
}

bool ChildProcess::isRunning() {
    if (!m_process) {
        return false;
    }
    if (m_process->isRunning()) {
        return true;
    }
    m_process->waitForExit(); // it has ended: reaping does not block
    return false;
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds limit) {
    if (!m_process) {
        return std::nullopt;
    }
    // Fixed once, so that waits cut short by signals do not add up to more than `limit`.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (isRunning()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The rest is cut to whole milliseconds, so less than one counts as expired. A limit of 0
        // still returns the status of a child that has already ended.
        if (left.count() <= 0) {
            return std::nullopt;
        }
        // The pidfd becomes readable when the process ends.
        pollfd entry{m_process->pidDescriptor(), POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            return std::nullopt;
        }
    }
    const std::optional<int> status = m_process->exitStatus();
    // For a child ended by a signal, `exitStatus` is what `terminatedBySignal` returns as the
    // signal number, so it must not pass for an exit code here.
    if (m_process->endedBySignal() || !status || *status < 0) {
        return std::nullopt;
    }
    return status;
}

std::optional<int> ChildProcess::terminatedBySignal() const {
    if (!m_process || !m_process->endedBySignal()) {
        return std::nullopt;
    }
    return m_process->exitStatus();
}
