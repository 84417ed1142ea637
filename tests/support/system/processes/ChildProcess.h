/** @brief A program a test starts, signals and waits for, with bounded waits. */
#pragma once

#include <QString>
#include <QStringList>

#include <sys/types.h>

#include <chrono>
#include <optional>

class QProcess;

/// Makes the kernel kill `process`'s program when the calling thread's process ends: a test that
/// crashes or is killed by ctest's timeout leaves no peer behind. Call before `start`.
void killWithTest(QProcess& process);

/// Starts at construction (standard input from /dev/null, output inherited) and is killed and
/// reaped on destruction if still running. Main test thread only.
class ChildProcess {
public:
    ChildProcess(const QString& program, const QStringList& arguments);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }
    void signal(int signalNumber) const;
    /// The exit status when the program exited within `limit`; nothing otherwise (or when it was
    /// ended by a signal, which `terminatedBySignal` then tells).
    std::optional<int> waitForExit(std::chrono::milliseconds limit);
    bool isRunning();
    std::optional<int> terminatedBySignal() const { return m_signal; }

private:
    pid_t m_pid = -1;
    std::optional<int> m_exitStatus;
    std::optional<int> m_signal;
};
