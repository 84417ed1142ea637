#include "framework/platform/crash/QFCrashReporter.h"

#include "framework/platform/crash/QFCrashReport.h"
#include "framework/platform/files/QFRootOwnedFile.h"

#include <QDir>
#include <QFile>

#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <fcntl.h>
#include <memory>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct FatalSignal {
    int number;
    const char* name;
};

constexpr std::array<FatalSignal, 6> kFatalSignals = {{
    {SIGSEGV, "SIGSEGV"},
    {SIGBUS, "SIGBUS"},
    {SIGILL, "SIGILL"},
    {SIGFPE, "SIGFPE"},
    {SIGABRT, "SIGABRT"},
    {SIGTRAP, "SIGTRAP"},
}};

constexpr int kBacktraceFrames = 128;
constexpr size_t kProgramNameSize = 256;

/// What the handler needs, prepared by `enableCrashReporter` before the handlers are installed:
/// the handler may neither allocate nor format with the library.
struct HandlerState {
    char folderPath[PATH_MAX];
    char reportPath[PATH_MAX];
    char partialPath[PATH_MAX];
    char program[kProgramNameSize];
};
HandlerState handlerState;

/// One report line assembled without allocation; text beyond its room is dropped.
class ReportLine {
public:
    ReportLine& text(const char* value) {
        while (*value != '\0' && m_length < sizeof m_text) {
            m_text[m_length++] = *value++;
        }
        return *this;
    }
    ReportLine& decimal(long long value) {
        char digits[24];
        size_t count = 0;
        const bool negative = value < 0;
        // Works on the magnitude as unsigned, so the most negative value has one too.
        unsigned long long magnitude = negative ? 0ULL - static_cast<unsigned long long>(value)
                                                : static_cast<unsigned long long>(value);
        do {
            digits[count++] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        if (negative) {
            text("-");
        }
        while (count > 0 && m_length < sizeof m_text) {
            m_text[m_length++] = digits[--count];
        }
        return *this;
    }
    ReportLine& hex(unsigned long long value) {
        static const char kDigits[] = "0123456789abcdef";
        text("0x");
        for (int shift = 60; shift >= 0 && m_length < sizeof m_text; shift -= 4) {
            m_text[m_length++] = kDigits[(value >> shift) & 0xf];
        }
        return *this;
    }
    /// Writes the line with its line feed; false when the write failed.
    bool writeTo(int fd) {
        text("\n");
        size_t written = 0;
        while (written < m_length) {
            const ssize_t put = ::write(fd, m_text + written, m_length - written);
            if (put < 0 && errno == EINTR) {
                continue;
            }
            if (put <= 0) {
                return false;
            }
            written += static_cast<size_t>(put);
        }
        return true;
    }

private:
    char m_text[512];
    size_t m_length = 0;
};

const char* nameOfSignal(int number) {
    for (const FatalSignal& fatal : kFatalSignals) {
        if (fatal.number == number) {
            return fatal.name;
        }
    }
    return "?";
}

/// Async-signal-safe: open, write, fsync, close, rename, unlink; backtrace() was loaded at enable
/// time, and backtrace_symbols_fd writes without allocating.
void writeReport(int signalNumber, const siginfo_t* info) {
    ::unlink(handlerState.partialPath);
    const int fd = ::open(handlerState.partialPath,
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // The fault address means something only for a fault the kernel raised (si_code > 0); for a
    // signal sent by a process the same field holds the sender's pid.
    const bool kernelFault =
        info != nullptr && info->si_code > 0 && signalNumber != SIGABRT && signalNumber != SIGTRAP;
    const auto address = kernelFault ? reinterpret_cast<unsigned long long>(info->si_addr) : 0ULL;
    bool whole =
        ReportLine().text(QFCrashReport::kHeaderLine).writeTo(fd) &&
        ReportLine().text(QFCrashReport::kProgramKey).text(handlerState.program).writeTo(fd) &&
        ReportLine().text(QFCrashReport::kProcessKey).decimal(::getpid()).writeTo(fd) &&
        ReportLine().text(QFCrashReport::kTimeKey).decimal(now.tv_sec).writeTo(fd) &&
        ReportLine()
            .text(QFCrashReport::kSignalKey)
            .decimal(signalNumber)
            .text(" ")
            .text(nameOfSignal(signalNumber))
            .writeTo(fd) &&
        ReportLine()
            .text(QFCrashReport::kCodeKey)
            .decimal(info != nullptr ? info->si_code : 0)
            .writeTo(fd) &&
        ReportLine().text(QFCrashReport::kAddressKey).hex(address).writeTo(fd) &&
        ReportLine().text(QFCrashReport::kBacktraceLine).writeTo(fd);
    if (whole) {
        void* frames[kBacktraceFrames];
        const int count = ::backtrace(frames, kBacktraceFrames);
        ::backtrace_symbols_fd(frames, count, fd);
        whole = ReportLine().text(QFCrashReport::kEndLine).writeTo(fd) && ::fsync(fd) == 0;
    }
    whole = ::close(fd) == 0 && whole;
    if (!whole || ::rename(handlerState.partialPath, handlerState.reportPath) != 0) {
        ::unlink(handlerState.partialPath);
        return;
    }
    // The rename itself reaches the disk with the folder.
    const int folder = ::open(handlerState.folderPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
}

void crashHandler(int signalNumber, siginfo_t* info, void*) {
    writeReport(signalNumber, info);
    // The process must still end by this signal, as it would have without the reporter.
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    ::sigaction(signalNumber, &defaultAction, nullptr);
    ::raise(signalNumber);
    sigset_t pending;
    sigemptyset(&pending);
    sigaddset(&pending, signalNumber);
    ::pthread_sigmask(SIG_UNBLOCK, &pending, nullptr);
    // Not reached for a fatal signal; if it were ignored after all, the process must not go on.
    ::_exit(128 + signalNumber);
}

bool copyPath(char (&target)[PATH_MAX], const QByteArray& path) {
    if (path.size() >= PATH_MAX) {
        return false;
    }
    std::memcpy(target, path.constData(), size_t(path.size()) + 1);
    return true;
}

QFStatus installAlternateStack() {
    // Kept for the life of the process: the kernel may switch to it at any moment.
    static const size_t size = std::max<size_t>(size_t{64} * 1024, size_t(SIGSTKSZ));
    static const std::unique_ptr<char[]> stack = std::make_unique<char[]>(size);
    stack_t alternate{};
    alternate.ss_sp = stack.get();
    alternate.ss_size = size;
    if (::sigaltstack(&alternate, nullptr) != 0) {
        return QFError::fromErrno(errno, QStringLiteral("sigaltstack"));
    }
    return {};
}

} // namespace

QFCrashReporter::QFCrashReporter(QString reportFolder) : m_reportFolder(std::move(reportFolder)) {}

QString QFCrashReporter::reportPath() const {
    return m_reportFolder + QLatin1Char('/') + QString::fromLatin1(kReportFileName);
}

QFStatus QFCrashReporter::enableCrashReporter() {
    if (!QDir().mkpath(m_reportFolder)) {
        return QFError{QStringLiteral("posix"), EACCES,
                       QStringLiteral("create folder ") + m_reportFolder};
    }
    const QByteArray folder = QFile::encodeName(m_reportFolder);
    if (!copyPath(handlerState.folderPath, folder) ||
        !copyPath(handlerState.reportPath, QFile::encodeName(reportPath())) ||
        !copyPath(handlerState.partialPath, folder + '/' + kPartialFileName)) {
        return QFError{QStringLiteral("posix"), ENAMETOOLONG,
                       QStringLiteral("crash report path in ") + m_reportFolder};
    }
    std::memset(handlerState.program, 0, sizeof handlerState.program);
    std::memcpy(handlerState.program, program_invocation_short_name,
                ::strnlen(program_invocation_short_name, sizeof handlerState.program - 1));
    ::unlink(handlerState.partialPath);

    // The first backtrace() loads the unwinder library, which a signal handler must not do.
    void* warmUp[1];
    ::backtrace(warmUp, 1);

    if (const QFStatus stack = installAlternateStack(); stack.failed()) {
        return stack;
    }
    struct sigaction action {};
    action.sa_sigaction = crashHandler;
    // Reset on entry: a fault inside the handler ends the process instead of looping.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (const FatalSignal& fatal : kFatalSignals) {
        sigaddset(&action.sa_mask, fatal.number);
    }
    for (const FatalSignal& fatal : kFatalSignals) {
        if (::sigaction(fatal.number, &action, nullptr) != 0) {
            return QFError::fromErrno(errno, QStringLiteral("sigaction ") +
                                                 QString::fromLatin1(fatal.name));
        }
    }
    return {};
}

bool QFCrashReporter::hasPendingCrashReport() const {
    struct stat status {};
    return ::lstat(QFile::encodeName(reportPath()).constData(), &status) == 0;
}

QFResult<QByteArray> QFCrashReporter::loadPendingCrashReportData() const {
    // Handed to clients without an authorization: only a report this program wrote itself.
    QFResult<QFRootOwnedFile::Found> found =
        QFRootOwnedFile::read(reportPath(), kReportSizeLimit, QStringLiteral("crash-reporter"));
    if (!found) {
        return found.error();
    }
    if (!found.value().content) {
        return QFError{QStringLiteral("posix"), ENOENT,
                       QStringLiteral("no report of this program's own at ") + reportPath()};
    }
    return *std::move(found).value().content;
}

QFStatus QFCrashReporter::purgePendingCrashReport() const {
    if (::unlink(QFile::encodeName(reportPath()).constData()) != 0 && errno != ENOENT) {
        return QFError::fromErrno(errno, QStringLiteral("remove ") + reportPath());
    }
    return {};
}
