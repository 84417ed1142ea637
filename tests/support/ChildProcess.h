/** @brief A program a test starts, signals and waits for, with bounded waits. */
#pragma once

#include "framework/platform/QFChildProcess.h"

#include <QString>
#include <QStringList>

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>

/// Starts at construction (standard input from /dev/null, output inherited) and is killed and
/// reaped on destruction if still running. A thin bounded-wait face over QFChildProcess. Main test
/// thread only.
class ChildProcess {
public:
    ChildProcess(const QString& program, const QStringList& arguments);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return m_process != nullptr; }
    pid_t pid() const { return m_process ? m_process->pid() : -1; }
    void signal(int signalNumber) const;
    /// The exit status when the program exited within `limit`; nothing otherwise (or when it was
    /// ended by a signal, which `terminatedBySignal` then tells).
    std::optional<int> waitForExit(std::chrono::milliseconds limit);
    bool isRunning();
    std::optional<int> terminatedBySignal() const;

private:
    std::unique_ptr<QFChildProcess> m_process;
};
