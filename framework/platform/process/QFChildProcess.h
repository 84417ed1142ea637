/** @brief One started child program: posix_spawn with chosen standard streams, watched by a pidfd.
 */
#pragma once

#include "framework/core/QFError.h"
#include "framework/core/QFFileDescriptor.h"

#include <QMap>
#include <QString>
#include <QStringList>

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>

/// The child starts with an empty signal mask and default signal dispositions (the helper blocks
/// and ignores signals that a child must not inherit), and with no descriptor of ours beyond its
/// three standard streams. Signals go through a pidfd, so they can never reach a process that
/// reused the identifier after this one was reaped.
///
/// Thread contract: `isRunning`, `signal` and `exitStatus` may be called from any thread while
/// one thread waits in `waitForExit`.
class QFChildProcess {
    struct Tag {};

public:
    /// An account to run a child as, instead of the caller's own rights: no supplementary
    /// groups, and no capability at all unless `networkAdministration` keeps the one a program
    /// that manages its own tunnel device needs (CAP_NET_ADMIN, in every set the child has and in
    /// its bounding set, so nothing it runs can gain more).
    struct Account {
        uid_t user = 0;
        gid_t group = 0;
        bool networkAdministration = false;
    };

    struct Spec {
        QString program;       ///< absolute path; no search along PATH
        QStringList arguments; ///< without the program itself, which becomes argv[0]
        /// The whole environment of the child; none: the caller's environment is inherited.
        std::optional<QMap<QString, QString>> environment;
        QString workingDirectory; ///< empty: the caller's working folder
        int standardInput = -1;   ///< descriptor for the child's fd 0; -1: /dev/null
        int standardOutput = -1;  ///< for fd 1; -1: /dev/null
        int standardError = -1;   ///< for fd 2; -1: /dev/null
        /// Whom the child runs as; none: the caller's account and rights. Changing it needs root.
        std::optional<Account> account;
    };

    /// Starts the program. Errors: the program or working folder cannot be used (errno of the
    /// failed step, e.g. "spawn /nonexistent: No such file or directory").
    [[nodiscard]] static QFResult<std::unique_ptr<QFChildProcess>> spawn(const Spec& spec);

    QFChildProcess(Tag, pid_t pid, QFFileDescriptor pidDescriptor);
    /// A child that was never reaped is killed and reaped here, so none is left as a zombie.
    ~QFChildProcess();
    QFChildProcess(const QFChildProcess&) = delete;
    QFChildProcess& operator=(const QFChildProcess&) = delete;

    pid_t pid() const { return m_pid; }
    /// Becomes readable (POLLIN) when the process has ended; owned by this object.
    int pidDescriptor() const { return m_pidDescriptor.get(); }
    /// False once the process has ended, whether or not it was reaped yet.
    bool isRunning() const;
    /// Sends `signalNumber`; false when the process is gone.
    bool signal(int signalNumber) const;
    /// Reaps the process, blocking until it has ended. The status as `exitStatus` reports it.
    int waitForExit();
    /// The exit status once reaped: the exit code, or the number of the signal that ended it.
    std::optional<int> exitStatus() const;
    /// Once reaped: true when a signal ended the process, so `exitStatus` is a signal number.
    bool endedBySignal() const;

    /// Two pipe ends, both close-on-exec and numbered above the standard streams (so that placing
    /// one pipe on fd 1 can never overwrite another one's end).
    struct Pipe {
        QFFileDescriptor readEnd;
        QFFileDescriptor writeEnd;
    };
    [[nodiscard]] static QFResult<Pipe> makePipe();
    /// Everything read from `fd` (a pipe's read end, say) until its end; reads a signal
    /// interrupted are resumed. When a read fails, what came before it, and `failed` (when given)
    /// is set. Blocks until the writers have closed their ends.
    [[nodiscard]] static QByteArray readToEnd(int fd, bool* failed = nullptr);

private:
    /// fork and exec for a child with an account of its own, which posix_spawn cannot give.
    static QFResult<pid_t> forkAsAccount(const Account& account, const QByteArray& program,
                                         char* const argv[], char* const envp[],
                                         const int streams[3], const QString& folder,
                                         const QString& operation);

    const pid_t m_pid;
    const QFFileDescriptor m_pidDescriptor;
    std::mutex m_reapLock;           // one reaper at a time; held while waiting for the end
    mutable std::mutex m_statusLock; // guards m_exitStatus and m_endedBySignal
    std::optional<int> m_exitStatus;
    bool m_endedBySignal = false;
};
