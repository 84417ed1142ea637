/** @brief Facts about the running system (OS version, kernel, architecture) and a program runner.
 */
#include "framework/platform/process/QFPlatform.h"

#include "framework/core/QFPaths.h"
#include "framework/platform/process/QFChildProcess.h"

#include <QFile>
#include <QStringDecoder>

#include <sys/utsname.h>

#include <array>
#include <cerrno>
#include <memory>
#include <mutex>

namespace {

// Answers version questions from one lock-guarded cache, which the first query fills by parsing
// the os-release file into three integers; the comparisons work on the text made from them. Kernel
// facts are asked of uname anew on each call. The program runner is layered: the calls that return
// output go through runTask, which decodes the output and folds a signal into the status, and
// runTask goes through runProgram, which sets up the pipe, starts, reads and waits in that order.
// Errors from runProgram pass up through the wrappers unchanged.
std::mutex g_versionLock; // guards g_version
// Empty means not read yet. A failed read is stored too, as 0.0.0, so the file is not tried again
// until the cache is reset.
std::optional<std::array<int, 3>> g_version;

/// The integer at the start of `text` ("12abc" → 12), 0 when it does not start with a digit.
int leadingInteger(const QString& text) {
    int value = 0;
    for (QChar c : text) {
        // The bound is checked before the next digit is added: 99999999 may still grow to
        // 999999999, which fits an int, and any further digits are dropped.
        if (c < QLatin1Char('0') || c > QLatin1Char('9') || value > 99999999) {
            break;
        }
        value = value * 10 + (c.unicode() - u'0');
    }
    return value;
}

QString osReleaseVersionId() {
    QFile file(QFPaths::rooted(QStringLiteral("/etc/os-release")));
    if (!file.open(QIODevice::ReadOnly)) {
        return QString();
    }
    // At most 64 KiB are read; a field beyond that counts as missing.
    const QString text = QString::fromUtf8(file.read(qint64(64) * 1024));
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        if (!line.startsWith(QStringLiteral("VERSION_ID="))) {
            continue;
        }
        QString value = line.mid(int(qstrlen("VERSION_ID="))).trimmed();
        // Quotes go only as a matching pair: "12.4" in quotes becomes 12.4. The size check keeps a
        // lone quote character from being taken for both ends.
        if (value.size() >= 2 &&
            (value.front() == QLatin1Char('"') || value.front() == QLatin1Char('\'')) &&
            value.back() == value.front()) {
            value = value.mid(1, value.size() - 2);
        }
        return value;
    }
    return QString();
}

std::array<int, 3> runningVersion() {
    // Held across the file read, so callers that arrive together wait for one read and see the
    // same version.
    std::scoped_lock lock(g_versionLock);
    if (!g_version) {
        // An empty text splits into one empty part, which reads as 0. "12.04" gives 12, 4, 0, so
        // leading zeros are lost here.
        const QStringList parts = osReleaseVersionId().split(QLatin1Char('.'));
        std::array<int, 3> version{0, 0, 0};
        for (int i = 0; i < 3 && i < parts.size(); ++i) {
            version[i] = leadingInteger(parts[i]);
        }
        g_version = version;
    }
    return *g_version;
}

/// Compares digit runs by value and everything else character by character; a text that is a
/// prefix of the other is the smaller.
int numericCompare(const QString& a, const QString& b) {
    qsizetype i = 0;
    qsizetype j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i].isDigit() && b[j].isDigit()) {
            qsizetype iEnd = i;
            qsizetype jEnd = j;
            while (iEnd < a.size() && a[iEnd].isDigit()) {
                ++iEnd;
            }
            while (jEnd < b.size() && b[jEnd].isDigit()) {
                ++jEnd;
            }
            // Digit runs are compared as numbers, so "10" is above "9" although its first
            // character is smaller.
            const qulonglong x = a.mid(i, iEnd - i).toULongLong();
            const qulonglong y = b.mid(j, jEnd - j).toULongLong();
            if (x != y) {
                return x < y ? -1 : 1;
            }
            // Runs of equal value can differ in length, such as "04" and "4", so each index moves
            // to the end of its own run.
            i = iEnd;
            j = jEnd;
            continue;
        }
        if (a[i] != b[j]) {
            return a[i] < b[j] ? -1 : 1;
        }
        ++i;
        ++j;
    }
    if (i < a.size()) {
        return 1;
    }
    return j < b.size() ? -1 : 0;
}

} // namespace

QString QFPlatform::operatingSystemVersion() {
    const std::array<int, 3> version = runningVersion();
    return QStringLiteral("%1.%2.%3").arg(version[0]).arg(version[1]).arg(version[2]);
}

bool QFPlatform::isOperatingSystemAtLeastVersion(const QString& version) {
    QStringList parts = version.split(QLatin1Char('.'));
    while (parts.size() < 3) {
        parts.append(QStringLiteral("0"));
    }
    return numericCompare(parts.join(QLatin1Char('.')), operatingSystemVersion()) <= 0;
}

bool QFPlatform::isOperatingSystemEqualTo(const QString& version) {
    const QStringList given = version.split(QLatin1Char('.'));
    const QStringList running = operatingSystemVersion().split(QLatin1Char('.'));
    // The running text always has three parts, so running[i] stays in range.
    for (int i = 0; i < 3 && i < given.size(); ++i) {
        if (given[i] != running[i]) {
            return false;
        }
    }
    return true;
}

void QFPlatform::resetOperatingSystemVersionCache() {
    // Taking the same lock makes a reset wait for a read in progress instead of clearing the value
    // under it.
    std::scoped_lock lock(g_versionLock);
    g_version.reset();
}

QString QFPlatform::systemArchitecture() {
    utsname names{};
    return uname(&names) == 0 ? QString::fromUtf8(names.machine) : QStringLiteral("unknown");
}

QString QFPlatform::platformName() {
    utsname names{};
    return uname(&names) == 0 ? QString::fromUtf8(names.sysname) : QStringLiteral("unknown");
}

QString QFPlatform::platformVersion() {
    utsname names{};
    return uname(&names) == 0 ? QString::fromUtf8(names.release) : QStringLiteral("0.0");
}

QFResult<QFPlatform::ProgramRun> QFPlatform::runProgram(const QString& path,
                                                        const QStringList& arguments,
                                                        const QString& workingDirectory) {
    const QString operation = QStringLiteral("run ") + path;
    QFResult<QFChildProcess::Pipe> pipe = QFChildProcess::makePipe();
    if (!pipe) {
        // The error is rebuilt from its code so that it names the program being run rather than
        // the inner step.
        return QFError::fromErrno(pipe.error().code, operation);
    }
    QFChildProcess::Pipe ends = std::move(pipe).value();

    QFChildProcess::Spec spec;
    spec.program = path;
    spec.arguments = arguments;
    spec.workingDirectory = workingDirectory;
    // The spec only borrows this descriptor, so `ends` must keep it open until spawn returns.
    // Sharing one pipe keeps standard output and error in the order they were written.
    spec.standardOutput = ends.writeEnd.get();
    spec.standardError = ends.writeEnd.get();
    const QFResult<std::unique_ptr<QFChildProcess>> spawned = QFChildProcess::spawn(spec);
    // Our copy of the write end must go before reading, or the read never sees the end.
    ends.writeEnd.reset();
    if (!spawned) {
        return QFError::fromErrno(spawned.error().code, operation);
    }

    ProgramRun run;
    // Reading comes before waiting: a program that fills the pipe blocks until someone reads, so
    // waiting first could hang both sides.
    run.output = QFChildProcess::readToEnd(ends.readEnd.get(), &run.outputReadFailed);
    // `spawned` keeps ownership, so the child object lives until this method returns.
    QFChildProcess& process = *spawned.value();
    run.status = process.waitForExit();
    if (run.status < 0) {
        // Someone else reaped the program (SIGCHLD ignored, for one): no status to tell.
        return QFError::fromErrno(ECHILD, QStringLiteral("wait for ") + path);
    }
    // Meaningful only after waitForExit has reaped the process.
    run.endedBySignal = process.endedBySignal();
    return run;
}

QFResult<int> QFPlatform::runTask(const QString& path, const std::optional<QStringList>& arguments,
                                  QStringList* output, const QString& workingDirectory) {
    const QFResult<ProgramRun> run =
        runProgram(path, arguments.value_or(QStringList()), workingDirectory);
    // Returns before `output` is touched, so the caller's list keeps its old content on an error.
    if (!run) {
        return run.error();
    }
    if (output != nullptr) {
        // A leading byte-order mark is output like any other: keep it.
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless |
                                                         QStringDecoder::Flag::ConvertInitialBom);
        // Storing the result as a QString runs the conversion, which decode otherwise delays;
        // hasError has its answer only after that. Being stateless, the decoder also counts a
        // character cut off at the end as an error.
        const QString text = decoder.decode(run.value().output);
        *output = decoder.hasError() ? QStringList() : text.split(QLatin1Char('\n'));
    }
    // Signal 9 gives 137. A program that itself exits with 137 looks the same; runProgram keeps
    // the two apart.
    return run.value().endedBySignal ? 128 + run.value().status : run.value().status;
}

QFResult<int> QFPlatform::runTask(const QString& path, const QStringList& arguments) {
    // The null output skips decoding altogether.
    return runTask(path, arguments, nullptr, QString());
}

QFResult<QStringList> QFPlatform::runTaskAndReturnOutput(const QString& path,
                                                         const QStringList& arguments) {
    QStringList lines;
    const QFResult<int> status = runTask(path, arguments, &lines, QString());
    // Only a failure to start or wait is an error here; a nonzero exit status still returns the
    // lines.
    if (!status) {
        return status.error();
    }
    return lines;
}

QFResult<QString> QFPlatform::runTaskAndReturnOutputAsString(const QString& path,
                                                             const QStringList& arguments,
                                                             const QString& workingDirectory) {
    QStringList lines;
    const QFResult<int> status = runTask(path, arguments, &lines, workingDirectory);
    if (!status) {
        return status.error();
    }
    // Undoes the split exactly: "a\nb\n" became "a", "b" and an empty line, and joins back to the
    // same text. Output that was not UTF-8 left no lines and gives an empty string.
    return lines.join(QLatin1Char('\n'));
}
