#include "framework/platform/process/QFChildProcess.h"

#include "framework/platform/process/QFPidDescriptor.h"

#include <QByteArray>
#include <QFile>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/close_range.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

extern char** environ;

namespace {

/// `fd` when it lies above the standard streams, else a close-on-exec copy that does (held in
/// `holder`). A descriptor numbered 0-2 would be overwritten by the child's own redirections.
QFResult<int> aboveStandardStreams(int fd, QFFileDescriptor& holder) {
    if (fd > STDERR_FILENO) {
        return fd;
    }
    holder.reset(::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (!holder.isValid()) {
        return QFError::fromErrno(errno, QStringLiteral("fcntl F_DUPFD_CLOEXEC"));
    }
    return holder.get();
}

/// NUL-terminated C strings and the pointer array over them, kept alive together.
struct CStringArray {
    std::vector<QByteArray> strings;
    std::vector<char*> pointers;

    void finish() {
        pointers.clear();
        for (QByteArray& string : strings) {
            pointers.push_back(string.data());
        }
        pointers.push_back(nullptr);
    }
};

struct SpawnAttributes {
    posix_spawnattr_t value;
    SpawnAttributes() { posix_spawnattr_init(&value); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&value); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

struct SpawnFileActions {
    posix_spawn_file_actions_t value;
    SpawnFileActions() { posix_spawn_file_actions_init(&value); }
    ~SpawnFileActions() { posix_spawn_file_actions_destroy(&value); }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;
};

/// The capability numbers a kernel may know; bounding-set drops of numbers it does not know fail
/// with EINVAL, which is passed over.
constexpr int kCapabilityNumbers = 64;

/// In the child of `fork`: sets up the child as posix_spawn would, gives up the caller's rights
/// for `account`'s and executes the program. Only system calls from here on, since another thread
/// of the parent may have held a lock at the fork. A failed step writes its errno to `report` (the
/// parent's pipe, closed on exec) and ends the child.
[[noreturn]] void execAsAccount(const QFChildProcess::Account& account, const char* program,
                                char* const argv[], char* const envp[], const int streams[3],
                                const char* folder, int report) {
    const auto fail = [report](int error) {
        (void)!::write(report, &error, sizeof error);
        ::_exit(127);
    };
    struct sigaction standard = {};
    standard.sa_handler = SIG_DFL;
    for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) {
        ::sigaction(signalNumber, &standard, nullptr); // SIGKILL and SIGSTOP refuse; no matter
    }
    sigset_t emptyMask;
    sigemptyset(&emptyMask);
    ::sigprocmask(SIG_SETMASK, &emptyMask, nullptr);
    for (int stream = 0; stream < 3; ++stream) {
        if (::dup2(streams[stream], stream) < 0) {
            fail(errno);
        }
    }
    if (folder != nullptr && ::chdir(folder) != 0) {
        fail(errno);
    }
    const int kept = account.networkAdministration ? CAP_NET_ADMIN : -1;
    // Root may still drop from the bounding set; the kept capability must survive the change of
    // user, which would clear it otherwise.
    for (int capability = 0; capability < kCapabilityNumbers; ++capability) {
        if (capability != kept && ::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0 &&
            errno != EINVAL) {
            fail(errno);
        }
    }
    if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) {
        fail(errno);
    }
    // The raw calls change this thread alone, which is the whole child.
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 ||
        ::syscall(SYS_setresgid, account.group, account.group, account.group) != 0 ||
        ::syscall(SYS_setresuid, account.user, account.user, account.user) != 0) {
        fail(errno);
    }
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct sets[2] = {};
    if (kept >= 0) {
        sets[0].effective = sets[0].permitted = sets[0].inheritable = 1U << kept;
    }
    if (::syscall(SYS_capset, &header, sets) != 0) {
        fail(errno);
    }
    // An ambient capability is what a program without file capabilities keeps across exec.
    if (kept >= 0 && ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, kept, 0, 0) != 0) {
        fail(errno);
    }
    // Every descriptor of ours is close-on-exec; this also covers those libraries opened without.
    ::syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(program, argv, envp);
    fail(errno);
    ::_exit(127); // not reached: `fail` ends the child
}

} // namespace

QFResult<QFChildProcess::Pipe> QFChildProcess::makePipe() {
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return QFError::fromErrno(errno, QStringLiteral("pipe2"));
    }
    Pipe pipe{QFFileDescriptor(ends[0]), QFFileDescriptor(ends[1])};
    for (QFFileDescriptor* end : {&pipe.readEnd, &pipe.writeEnd}) {
        QFFileDescriptor holder;
        const QFResult<int> moved = aboveStandardStreams(end->get(), holder);
        if (!moved) {
            return moved.error();
        }
        if (holder.isValid()) {
            *end = std::move(holder);
        }
    }
    return pipe;
}

QByteArray QFChildProcess::readToEnd(int fd, bool* failed) {
    QByteArray collected;
    char chunk[16'384];
    while (true) {
        const ssize_t count = ::read(fd, chunk, sizeof chunk);
        if (count > 0) {
            collected.append(chunk, count);
        } else if (count == 0) {
            return collected;
        } else if (errno != EINTR) {
            if (failed != nullptr) {
                *failed = true;
            }
            return collected;
        }
    }
}

QFResult<std::unique_ptr<QFChildProcess>> QFChildProcess::spawn(const Spec& spec) {
    const QByteArray program = QFile::encodeName(spec.program);
    const QString operation = QStringLiteral("spawn ") + spec.program;

    QFFileDescriptor devNull;
    QFFileDescriptor holders[3];
    int streams[3] = {spec.standardInput, spec.standardOutput, spec.standardError};
    for (int stream = 0; stream < 3; ++stream) {
        if (streams[stream] < 0) {
            if (!devNull.isValid()) {
                devNull.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
                if (!devNull.isValid()) {
                    return QFError::fromErrno(errno, QStringLiteral("open /dev/null"));
                }
            }
            streams[stream] = devNull.get();
        }
        const QFResult<int> moved = aboveStandardStreams(streams[stream], holders[stream]);
        if (!moved) {
            return moved.error();
        }
        streams[stream] = moved.value();
    }

    SpawnFileActions actions;
    if (!spec.workingDirectory.isEmpty()) {
        const QByteArray folder = QFile::encodeName(spec.workingDirectory);
        posix_spawn_file_actions_addchdir_np(&actions.value, folder.constData());
    }
    for (int stream = 0; stream < 3; ++stream) {
        posix_spawn_file_actions_adddup2(&actions.value, streams[stream], stream);
    }
    // Every descriptor of ours is opened close-on-exec; this also covers those that libraries
    // opened without the flag.
    posix_spawn_file_actions_addclosefrom_np(&actions.value, STDERR_FILENO + 1);

    // The helper blocks its stop signals in every thread and may ignore others; both would be
    // inherited across exec and make the child deaf to the termination signal.
    SpawnAttributes attributes;
    sigset_t emptyMask;
    sigemptyset(&emptyMask);
    sigset_t allSignals;
    sigfillset(&allSignals);
    posix_spawnattr_setsigmask(&attributes.value, &emptyMask);
    posix_spawnattr_setsigdefault(&attributes.value, &allSignals);
    posix_spawnattr_setflags(&attributes.value, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    CStringArray argv;
    argv.strings.push_back(program);
    for (const QString& argument : spec.arguments) {
        argv.strings.push_back(argument.toUtf8());
    }
    argv.finish();
    CStringArray envp;
    if (spec.environment) {
        for (auto it = spec.environment->cbegin(); it != spec.environment->cend(); ++it) {
            envp.strings.push_back(it.key().toUtf8() + '=' + it.value().toUtf8());
        }
        envp.finish();
    }

    pid_t pid = -1;
    if (spec.account) {
        const QFResult<pid_t> started =
            forkAsAccount(*spec.account, program, argv.pointers.data(),
                          spec.environment ? envp.pointers.data() : environ, streams,
                          spec.workingDirectory, operation);
        if (!started) {
            return started.error();
        }
        pid = started.value();
    } else {
        const int spawnError =
            ::posix_spawn(&pid, program.constData(), &actions.value, &attributes.value,
                          argv.pointers.data(), spec.environment ? envp.pointers.data() : environ);
        if (spawnError != 0) {
            return QFError::fromErrno(spawnError, operation);
        }
    }
    QFFileDescriptor pidDescriptor(QFPidDescriptor::open(pid));
    if (!pidDescriptor.isValid()) {
        const int openError = errno;
        ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return QFError::fromErrno(openError, QStringLiteral("pidfd_open"));
    }
    return std::make_unique<QFChildProcess>(Tag{}, pid, std::move(pidDescriptor));
}

QFResult<pid_t> QFChildProcess::forkAsAccount(const Account& account, const QByteArray& program,
                                              char* const argv[], char* const envp[],
                                              const int streams[3], const QString& folder,
                                              const QString& operation) {
    int reportEnds[2] = {-1, -1};
    if (::pipe2(reportEnds, O_CLOEXEC) != 0) {
        return QFError::fromErrno(errno, QStringLiteral("pipe2"));
    }
    QFFileDescriptor reportRead(reportEnds[0]);
    QFFileDescriptor reportWrite(reportEnds[1]);
    const QByteArray folderName = QFile::encodeName(folder);
    const pid_t pid = ::fork();
    if (pid < 0) {
        return QFError::fromErrno(errno, operation);
    }
    if (pid == 0) {
        execAsAccount(account, program.constData(), argv, envp, streams,
                      folder.isEmpty() ? nullptr : folderName.constData(), reportWrite.get());
    }
    reportWrite.reset();
    // The report pipe closes at the exec: nothing read means the program runs.
    int childError = 0;
    ssize_t count = 0;
    do {
        count = ::read(reportRead.get(), &childError, sizeof childError);
    } while (count < 0 && errno == EINTR);
    if (count == static_cast<ssize_t>(sizeof childError)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return QFError::fromErrno(childError, QStringLiteral("%1 as user %2 (group %3)")
                                                  .arg(operation)
                                                  .arg(account.user)
                                                  .arg(account.group));
    }
    return pid;
}

QFChildProcess::QFChildProcess(Tag, pid_t pid, QFFileDescriptor pidDescriptor)
    : m_pid(pid), m_pidDescriptor(std::move(pidDescriptor)) {}

QFChildProcess::~QFChildProcess() {
    if (!exitStatus()) {
        signal(SIGKILL);
        waitForExit();
    }
}

bool QFChildProcess::isRunning() const {
    if (exitStatus()) {
        return false;
    }
    pollfd entry{m_pidDescriptor.get(), POLLIN, 0};
    return ::poll(&entry, 1, 0) == 0;
}

bool QFChildProcess::signal(int signalNumber) const {
    return QFPidDescriptor::sendSignal(m_pidDescriptor.get(), signalNumber) == 0;
}

int QFChildProcess::waitForExit() {
    std::scoped_lock reaping(m_reapLock);
    if (const std::optional<int> status = exitStatus()) {
        return *status;
    }
    siginfo_t info{};
    int result = 0;
    do {
        result = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(m_pidDescriptor.get()),
                          &info, WEXITED);
    } while (result != 0 && errno == EINTR);
    // ECHILD (someone else reaped it) leaves nothing to report; -1 says so.
    const int status = result == 0 ? info.si_status : -1;
    std::scoped_lock lock(m_statusLock);
    m_exitStatus = status;
    m_endedBySignal = result == 0 && info.si_code != CLD_EXITED;
    return status;
}

std::optional<int> QFChildProcess::exitStatus() const {
    std::scoped_lock lock(m_statusLock);
    return m_exitStatus;
}

bool QFChildProcess::endedBySignal() const {
    std::scoped_lock lock(m_statusLock);
    return m_endedBySignal;
}
