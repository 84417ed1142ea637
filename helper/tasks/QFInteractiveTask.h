/** @brief Runs one child program on a thread of its own and keeps a conversation with it. */
#pragma once

#include "framework/core/QFBuffer.h"
#include "framework/core/QFFileDescriptor.h"
#include "framework/core/threads/QFSerialQueue.h"
#include "framework/platform/process/QFChildProcess.h"
#include "helper/tasks/QFInteractiveTaskDelegate.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

/// Standard output and standard error are cut into lines and handed to the delegate; text can be
/// written to the program's standard input; the program is ended on request with SIGTERM and,
/// when it is still running after a grace period, with SIGKILL.
///
/// Output is never dropped: a line longer than the buffer is delivered in pieces of at most the
/// buffer's size (cut between UTF-8 sequences), and text that is not valid UTF-8 is decoded
/// with replacement characters. Zero bytes become replacement characters too, so the text
/// survives C strings and property lists.
///
/// Threads: `startTask`, `terminateTask*`, `writeString` and the accessors may be called from any
/// thread. The delegate calls, `appendAndProcessData`, `receivedData`, `receivedError` and
/// `taskTerminated` run on the task thread. Start and termination requests are ordered on the
/// task's own serial queue, so that a termination cannot race with the start.
///
/// Lifetime: always owned by a `std::shared_ptr` (use `create`); the task thread and a running
/// kill countdown keep the task alive until they are done.
class QFInteractiveTask : public std::enable_shared_from_this<QFInteractiveTask> {
protected:
    struct Tag {};

public:
    /// How termination is paced; tests shorten both.
    struct TerminationTiming {
        std::chrono::seconds gracePeriod{20};          ///< what `terminateTask()` grants
        std::chrono::milliseconds passInterval{1'000}; ///< one pass of the kill countdown
    };

    /// `arguments` and `workingDirectory` may be empty; without `environment` the program
    /// inherits the helper's environment, with one it gets exactly that environment.
    static std::shared_ptr<QFInteractiveTask>
    create(const QString& command, const QStringList& arguments = {},
           const std::optional<QMap<QString, QString>>& environment = std::nullopt,
           const QString& workingDirectory = {});

    QFInteractiveTask(Tag, QString command, QStringList arguments,
                      std::optional<QMap<QString, QString>> environment, QString workingDirectory);
    virtual ~QFInteractiveTask();
    QFInteractiveTask(const QFInteractiveTask&) = delete;
    QFInteractiveTask& operator=(const QFInteractiveTask&) = delete;

    /// Starts the task thread and returns at once. A second call does nothing.
    virtual void startTask();
    /// `terminateTaskWithTimeout` with the grace period of the termination timing (20 s).
    void terminateTask();
    /// Queues a termination and returns at once: no start from now on; a running program gets
    /// SIGTERM and, when still running after `timeout` + 1 passes, SIGKILL. A second request while
    /// the first is under way sends nothing.
    void terminateTaskWithTimeout(std::uint64_t timeout);
    /// Writes the text's UTF-8 bytes to the program's standard input; false when the program is
    /// not running (not started, ended) or has closed its input. May block while the pipe is full.
    bool writeString(const QString& text);

    void setDelegate(std::weak_ptr<QFInteractiveTaskDelegate> delegate);
    std::shared_ptr<QFInteractiveTaskDelegate> delegate() const;
    /// Left to the owner (the helper keeps its reference dictionary here).
    void setReference(std::any reference);
    std::any reference() const;
    /// Takes effect at the start.
    void setEnvironment(std::optional<QMap<QString, QString>> environment);
    std::optional<QMap<QString, QString>> environment() const;
    /// Whom the program runs as (see QFChildProcess::Account); none: the helper's own rights.
    /// Takes effect at the start.
    void setAccount(std::optional<QFChildProcess::Account> account);
    /// Set before `terminateTask`; affects later requests only.
    void setTerminationTiming(TerminationTiming timing);

    const QString& command() const { return m_command; }
    const QStringList& arguments() const { return m_arguments; }
    const QString& workingDirectory() const { return m_workingDirectory; }
    /// 0 until the end; then the exit code, the number of the signal that ended the program, or
    /// -1 when it could not be started.
    int terminationStatus() const { return m_terminationStatus.load(); }
    bool terminated() const { return m_terminated.load(); }
    bool terminating() const { return m_terminating.load(); }
    bool shouldTerminate() const { return m_shouldTerminate.load(); }
    /// The program's process identifier once started, else 0.
    pid_t processIdentifier() const;

protected:
    /// The line cutter: appends `data` to `buffer` and delivers every complete line; a buffer
    /// that fills up without a line feed is delivered as a piece. With `includedUnterminated` the
    /// rest is delivered as a last piece. Task thread only.
    virtual void appendAndProcessData(const QByteArray& data, QFBuffer& forBuffer,
                                      bool includedUnterminated);
    /// A chunk of standard output arrived.
    virtual void receivedData(const QByteArray& chunk);
    /// A chunk of standard error arrived.
    virtual void receivedError(const QByteArray& chunk);
    /// The program has ended (or could not start): marks the task terminated and tells the
    /// delegate. The task thread then delivers what is left in the buffers. An override calls
    /// this one.
    virtual void taskTerminated();

    /// Hands one piece of output to the delegate, decoded as described for the class. An
    /// override may deliver it elsewhere (another thread, another form).
    virtual void deliverOutput(const QByteArray& bytes);
    /// Marks the task terminated without telling the delegate: for an override of
    /// `taskTerminated` that reports the end itself.
    void markTerminated() { m_terminated.store(true); }
    /// The text of one piece of output as the delegate receives it.
    static QString decodeOutput(const QByteArray& bytes);

    /// Output and error bytes not yet cut into lines (65,536 bytes each); task thread only.
    std::unique_ptr<QFBuffer> m_outputBuffer = std::make_unique<QFBuffer>();
    std::unique_ptr<QFBuffer> m_errorBuffer = std::make_unique<QFBuffer>();

private:
    void taskThread();
    bool startStep();
    void runLoop();
    void finishStreams();
    void killCountdown(std::uint64_t timeout, std::chrono::milliseconds passInterval);
    std::shared_ptr<QFChildProcess> process() const;

    const QString m_command;
    const QStringList m_arguments;
    const QString m_workingDirectory;

    // guards m_delegate, m_reference, m_environment, m_account, m_timing
    mutable std::mutex m_propertiesLock;
    std::weak_ptr<QFInteractiveTaskDelegate> m_delegate;
    std::any m_reference;
    std::optional<QMap<QString, QString>> m_environment;
    std::optional<QFChildProcess::Account> m_account;
    TerminationTiming m_timing;

    mutable std::mutex m_processLock; // guards m_task, m_inputPipe, m_taskThread
    std::shared_ptr<QFChildProcess> m_task;
    /// Shared so that a writer holds the descriptor open while the task thread lets go of it.
    std::shared_ptr<QFFileDescriptor> m_inputPipe;
    std::thread m_taskThread;

    // Read ends; opened by the start step, then used and closed by the task thread alone.
    QFFileDescriptor m_outputReadEnd;
    QFFileDescriptor m_errorReadEnd;

    std::atomic<int> m_terminationStatus{0};
    std::atomic<bool> m_terminated{false};
    std::atomic<bool> m_terminating{false};
    std::atomic<bool> m_shouldTerminate{false};
    QFSerialQueue m_startStopQueue{QStringLiteral("com.quillfen.Tolvane.InteractiveTask")};
};
