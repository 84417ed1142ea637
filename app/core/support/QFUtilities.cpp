/*
 * Runs external programs and answers questions about versions, folders, the system's state and its
 * proxy settings; alerts are passed on to `QFAlerts`. The program-running methods meet in
 * `runProgram`, which starts the program, waits, collects its output and reports -1 when it could
 * not start, crashed or had to be ended. Only a caller that gives an end time gets a separate
 * process group, which `endGroup` brings down. The profile, preconfiguration and user-data folders
 * hang from `applicationSupportDirectory`, so a change there moves them together. No state is kept
 * here between calls, and environment variables are read anew each time.
 */
#include "app/core/support/QFUtilities.h"

#include "app/core/desktop/QFIdleTime.h"
#include "app/core/desktop/QFOperatingSystem.h"
#include "app/core/support/QFAlerts.h"
#include "app/core/support/QFApplicationBundle.h"
#include "framework/core/QFFileDescriptor.h"
#include "framework/core/QFLog.h"
#include "framework/core/QFPaths.h"
#include "framework/core/QFTemporaryFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStringDecoder>
#include <QUrl>

#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <thread>

namespace {

const QString kSubsystem = QStringLiteral("app");
/// How often a program that may have to end is asked about, and an ended group looked at.
constexpr std::chrono::milliseconds kEndCheckPeriod{100};
constexpr std::chrono::milliseconds kGroupPollPeriod{20};

// Only "~" alone and "~/..." expand. `mid(1)` keeps the slash, so "~/Data" becomes the home path
// followed by "/Data", while "~name/Data" comes back unchanged.
QString expandTilde(const QString& path) {
    if (path == QStringLiteral("~") || path.startsWith(QStringLiteral("~/"))) {
        return QDir::homePath() + path.mid(1);
    }
    return path;
}

/// The user's data base folder of the XDG rules; a relative XDG_DATA_HOME is ignored.
QString userDataHome() {
    const QString configured = qEnvironmentVariable("XDG_DATA_HOME");
    // An unset or empty variable fails this test too and leads to the default below.
    if (configured.startsWith(QLatin1Char('/'))) {
        return QDir::cleanPath(configured);
    }
    return QDir::homePath() + QStringLiteral("/.local/share");
}

// Fills up to three parts and never cuts: "13" gives 13, 0, 0, and a version of four parts keeps
// all four.
QStringList paddedVersion(const QString& version) {
    QStringList parts = version.split(QLatin1Char('.'));
    while (parts.size() < 3) {
        parts.append(QStringLiteral("0"));
    }
    return parts;
}

/// Compares two version texts the way a numeric text search does: runs of digits as numbers,
/// everything else character by character.
int compareNumerically(const QString& left, const QString& right) {
    qsizetype i = 0;
    qsizetype j = 0;
    while (i < left.size() && j < right.size()) {
        // The two positions move separately because equal numbers can differ in length: "04" and
        // "4" both read as 4, yet advance `i` by two and `j` by one. For "10.9" against "10.10"
        // the first runs tie, the dots match, and 9 < 10 gives -1, where plain text order would
        // put "10.10" first.
        if (left.at(i).isDigit() && right.at(j).isDigit()) {
            qsizetype endLeft = i;
            qsizetype endRight = j;
            while (endLeft < left.size() && left.at(endLeft).isDigit()) {
                ++endLeft;
            }
            while (endRight < right.size() && right.at(endRight).isDigit()) {
                ++endRight;
            }
            // A run of digits too large for 64 bits converts to 0 and therefore orders as the
            // smallest number.
            const qulonglong a = left.mid(i, endLeft - i).toULongLong();
            const qulonglong b = right.mid(j, endRight - j).toULongLong();
            if (a != b) {
                return a < b ? -1 : 1;
            }
            i = endLeft;
            j = endRight;
        } else {
            if (left.at(i) != right.at(j)) {
                return left.at(i) < right.at(j) ? -1 : 1;
            }
            ++i;
            ++j;
        }
    }
    // Everything compared so far was equal, so the text with something left over orders later:
    // "1.2" comes before "1.2.0".
    if (i < left.size()) {
        return 1;
    }
    return j < right.size() ? -1 : 0;
}

/// Sends `signal` to the process group `group`; false once no process of it is left.
bool signalGroup(pid_t group, int signal) {
    // A negative process ID addresses the whole group. Signal 0 delivers nothing and only tests
    // whether there is still a process to signal.
    return ::kill(-group, signal) == 0;
}

/// Ends the process group that `process` leads: SIGTERM, then SIGKILL to whatever of it is still
/// there after the grace, so that nothing the program started outlives it either.
void endGroup(QProcess& process, pid_t group, const QString& command) {
    QFLog::notice(kSubsystem, QStringLiteral("ending %1: its time is up").arg(command));
    signalGroup(group, SIGTERM);
    // The deadline is set before the first wait, so the leader and its children share one grace:
    // if the leader takes 200 ms of the 500, the rest of the group has 300 left. Waiting for the
    // leader first also reaps it; as a zombie it would still count as a member of the group in the
    // check below.
    const auto graceEnd = std::chrono::steady_clock::now() + QFUtilities::kTaskEndGrace;
    (void)process.waitForFinished(static_cast<int>(QFUtilities::kTaskEndGrace.count()));
    // The group outlives its leader while a process it started is still there.
    while (signalGroup(group, 0) && std::chrono::steady_clock::now() < graceEnd) {
        std::this_thread::sleep_for(kGroupPollPeriod);
    }
    // Sent without another check: when the group is already empty the call just fails, and the
    // result is not used.
    signalGroup(group, SIGKILL);
    // A leader that outlasted SIGTERM is reaped here, so that the `QProcess` is not normally
    // destroyed while its program runs. The wait is bounded as well, which keeps the whole ending
    // to about twice the grace.
    if (process.state() != QProcess::NotRunning) {
        (void)process.waitForFinished(static_cast<int>(QFUtilities::kTaskEndGrace.count()));
    }
}

/// `runTask` and `runTaskUntil`: with an `end`, in a process group of its own, ended once that
/// time has come.
int runProgram(const QString& program, const QStringList& arguments, QStringList* output,
               const QString& workingDirectory, const std::optional<QVariantMap>& environment,
               const QFUtilities::TaskEnd& end) {
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setProcessChannelMode(QProcess::MergedChannels);
    // A program that asks for input reads end-of-file at once instead of waiting for an answer
    // nobody will give.
    process.setStandardInputFile(QProcess::nullDevice());
    if (!workingDirectory.isEmpty()) {
        process.setWorkingDirectory(workingDirectory);
    }
    if (environment) {
        // A given environment replaces the inherited one whole.
        QProcessEnvironment replaced;
        for (auto it = environment->constBegin(); it != environment->constEnd(); ++it) {
            replaced.insert(it.key(), it.value().toString());
        }
        process.setProcessEnvironment(replaced);
    }
    // Without an `end` nothing is ever signalled, so the program stays in the caller's group. The
    // modifier runs between fork and exec, where only async-signal-safe calls such as `setpgid`
    // may be made; keep logging, locks and allocation out of it.
    if (end) {
        // Runs in the child before the program: its group is its own, before it can start others.
        process.setChildProcessModifier([] { ::setpgid(0, 0); });
    }
    process.start();
    // There is no time limit on the start itself. On failure `output` is left as the caller passed
    // it.
    if (!process.waitForStarted(-1)) {
        QFLog::warning(kSubsystem,
                       QStringLiteral("could not run %1: %2").arg(program, process.errorString()));
        return -1;
    }
    // Taken while it runs: once it has ended there is no group of its own to name.
    const auto group = static_cast<pid_t>(process.processId());
    bool ended = false;
    // The group must be positive: `kill` with 0 would signal the caller's own process group. The
    // modifier ran before the program started, so by now the process ID is also the group's ID.
    if (end && group > 0) {
        // Each turn waits at most 100 ms and then asks `end` again, so the deadline may appear,
        // move or be withdrawn while the program runs. The state is tested first because
        // `waitForFinished` also returns false for a process that has already ended.
        while (process.state() != QProcess::NotRunning &&
               !process.waitForFinished(static_cast<int>(kEndCheckPeriod.count()))) {
            const auto endAt = end();
            if (endAt && std::chrono::steady_clock::now() >= *endAt) {
                endGroup(process, group, (QStringList{program} + arguments).join(QLatin1Char(' ')));
                ended = true;
                break;
            }
        }
    } else {
        process.waitForFinished(-1);
    }
    // The waits above have already drained the pipe into the buffer of `QProcess`, so a program
    // with much output does not stall on a full pipe. After `endGroup` this holds whatever was
    // written until then.
    const QByteArray bytes = process.readAll();
    if (output != nullptr) {
        QStringDecoder decoder(QStringDecoder::Utf8);
        const QString text = decoder.decode(bytes);
        *output = decoder.hasError() ? QStringList() : text.split(QLatin1Char('\n'));
    }
    // Exit codes are not negative on this platform, so -1 cannot be mistaken for one. A program
    // ended for its time gives -1 even if it answered SIGTERM with a normal exit.
    return !ended && process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

} // namespace

int QFUtilities::runTask(const QString& program, const QStringList& arguments, QStringList* output,
                         const QString& workingDirectory,
                         const std::optional<QVariantMap>& environment) {
    return runProgram(program, arguments, output, workingDirectory, environment, {});
}

int QFUtilities::runTaskUntil(const QString& program, const QStringList& arguments,
                              QStringList* output, const QString& workingDirectory,
                              const TaskEnd& end) {
    return runProgram(program, arguments, output, workingDirectory, std::nullopt, end);
}

int QFUtilities::runTask(const QString& program, const QStringList& arguments, QStringList* output,
                         const QString& workingDirectory) {
    return runTask(program, arguments, output, workingDirectory, std::nullopt);
}

std::optional<QStringList> QFUtilities::runTaskAndReturnOutput(const QString& program,
                                                               const QStringList& arguments) {
    QStringList output;
    // The status is dropped: a program that fails but prints something still yields its text.
    runTask(program, arguments, &output);
    if (output.isEmpty()) {
        return std::nullopt;
    }
    return output;
}

QString QFUtilities::runTaskAndReturnOutputAsString(const QString& program,
                                                    const QStringList& arguments,
                                                    const QString& workingDirectory) {
    QStringList output;
    runTask(program, arguments, &output, workingDirectory);
    // Joining undoes the split in `runProgram`, so a final line break in the output is kept.
    return output.isEmpty() ? QString() : output.join(QLatin1Char('\n'));
}

QString QFUtilities::operatingSystemVersion() {
    const QFOperatingSystem system = QFOperatingSystem::running();
    return QStringLiteral("%1.%2.%3").arg(system.major).arg(system.minor).arg(system.patch);
}

bool QFUtilities::versionIsAtLeast(const QString& running, const QString& given) {
    // Only `given` is padded, as `operatingSystemVersion` already yields three parts. With "22"
    // given and "22.4.0" running, "22.0.0" orders first and the answer is true.
    return compareNumerically(paddedVersion(given).join(QLatin1Char('.')), running) <= 0;
}

bool QFUtilities::isOperatingSystemAtLeastVersion(const QString& version) {
    return versionIsAtLeast(operatingSystemVersion(), version);
}

bool QFUtilities::isOperatingSystemEqualTo(const QString& version) {
    const QStringList given = version.split(QLatin1Char('.'));
    const QStringList running = operatingSystemVersion().split(QLatin1Char('.'));
    // Only the parts given are compared, so "22" matches a running 22.4.0. The limit of three
    // keeps `running.at(i)` in range. Parts are compared as text, so "04" does not match "4".
    for (qsizetype i = 0; i < std::min<qsizetype>(given.size(), 3); ++i) {
        if (given.at(i) != running.at(i)) {
            return false;
        }
    }
    return true;
}

QString QFUtilities::appVersionNumber() {
    return QFApplicationBundle::infoString(QStringLiteral("CFBundleShortVersionString"));
}

QString QFUtilities::appBuildNumber() {
    return QFApplicationBundle::infoString(QStringLiteral("CFBundleVersion"));
}

QString QFUtilities::resourceDirectory() {
    return QFApplicationBundle::resourceDirectory();
}

QString QFUtilities::menuIconsDirectory() {
    return resourceDirectory() + QStringLiteral("/Menu Icons");
}

QString QFUtilities::applicationSupportDirectory() {
    const QString configured =
        QFApplicationBundle::infoString(QStringLiteral("AppSupportDirectory"));
    if (!configured.isEmpty()) {
        return expandTilde(configured);
    }
    return userDataHome() + QStringLiteral("/TolvaneVPP");
}

QString QFUtilities::globalApplicationSupportDirectory() {
    return QFPaths::path(QFPaths::Key::HelperFilesFolder);
}

QString QFUtilities::preferencesDirectory() {
    return QFileInfo(QFPaths::path(QFPaths::Key::UserSettingsFile)).absolutePath();
}

QString QFUtilities::getOpenVPNProfilesDirectory() {
    return applicationSupportDirectory() + QStringLiteral("/OpenVPN");
}

QString QFUtilities::getPreconfigureDirectory() {
    const QString inData = applicationSupportDirectory() + QStringLiteral("/Preconfigure");
    // A folder in the user's data wins; otherwise the "VPP" folder next to the bundle is named,
    // whether or not it exists.
    if (QFileInfo(inData).isDir()) {
        return inData;
    }
    return QFileInfo(QFApplicationBundle::path()).absolutePath() + QStringLiteral("/VPP");
}

QString QFUtilities::userDataDirectory() {
    return applicationSupportDirectory() + QStringLiteral("/UserData");
}

void QFUtilities::setupApplicationSupportDirectory() {
    const QString data = applicationSupportDirectory();
    if (!QFileInfo::exists(data)) {
        // `mkpath` also creates missing parents. The `mkdir` below makes a single level and so
        // depends on this step having come first.
        QDir().mkpath(data);
    }
    const QString connections = data + QStringLiteral("/OstrelleSSL");
    if (!QFileInfo::exists(connections)) {
        QDir().mkdir(connections);
    }
}

QFResult<QString> QFUtilities::getTemporaryDirectory(const QString& nameTemplate) {
    // The user's own folders, never the system's: a set-group-ID program is not told $TMPDIR, and
    // /tmp need not let the user write. The runtime folder (private, emptied at logout) first;
    // the cache folder, which a new account may not have yet, where the session has none.
    QStringList parents;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (runtime.startsWith(QLatin1Char('/'))) {
        parents.append(QDir::cleanPath(runtime));
    }
    const QString cacheHome = qEnvironmentVariable("XDG_CACHE_HOME");
    const QString cache = cacheHome.startsWith(QLatin1Char('/'))
                              ? QDir::cleanPath(cacheHome)
                              : QDir::homePath() + QStringLiteral("/.cache");
    // Done even when the runtime folder will serve, so the second choice is ready if the first
    // fails.
    QDir().mkpath(cache);
    parents.append(cache);

    QStringList failures;
    int firstError = 0;
    for (const QString& parent : std::as_const(parents)) {
        QFResult<QString> folder = QFMakeTemporaryFolder(parent, nameTemplate);
        if (folder) {
            return folder;
        }
        const int code = folder.error().code;
        // The error carries the first nonzero code, while its text lists every folder tried: with
        // 28 from the runtime folder and 13 from the cache, the code is 28 and both reasons are
        // named.
        firstError = firstError != 0 ? firstError : code;
        failures.append(QStringLiteral("%1 (%2)").arg(parent, QFError::errnoText(code)));
    }
    return QFError{QStringLiteral("temporary-folder"), firstError,
                   QStringLiteral("A temporary folder could not be made in %1.")
                       .arg(failures.join(QStringLiteral(" or in ")))};
}

int QFUtilities::displayAlertWithTitle(const QString& title, const QString& text,
                                       const QString& firstButton, const QString& secondButton,
                                       const QString& thirdButton) {
    return QFAlerts::run({title, text, firstButton, secondButton, thirdButton, false, {}}).response;
}

QFAlertAnswer QFUtilities::displaySuppressionAlertWithTitle(
    const QString& title, const QString& text, const QString& suppressionText,
    const QString& firstButton, const QString& secondButton, const QString& thirdButton) {
    return QFAlerts::run(
        {title, text, firstButton, secondButton, thirdButton, true, suppressionText});
}

qint64 QFUtilities::systemIdleTime() {
    // The division drops fractions, so 1,999,999,999 ns count as 1 second. A result of 0 can mean
    // recent input as well as an unknown time.
    const std::optional<qint64> nanoseconds = QFIdleTime::instance().idleNanoseconds();
    // Nanoseconds make seconds by 10^9 (a 30-bit shift would report 7% too little).
    return nanoseconds ? *nanoseconds / 1'000'000'000 : 0;
}

bool QFUtilities::canRunFromCurrentLocation() {
    struct statvfs fileSystem {};
    if (::statvfs(QFile::encodeName(QFApplicationBundle::path()).constData(), &fileSystem) != 0) {
        return false;
    }
    // On a nosuid mount the kernel ignores set-user-ID and set-group-ID bits, so programs in the
    // bundle would run without the rights those bits grant.
    return (fileSystem.f_flag & ST_NOSUID) == 0;
}

quint16 QFUtilities::freePortNumber() {
    const QFFileDescriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The zeroed port asks the kernel to choose one at `bind`, and `getsockname` then writes the
    // choice back into `address`. The conditions below must keep their order, since each needs the
    // one before it to have succeeded.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof(address);
    if (!socket.isValid() ||
        ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        QFLog::warning(kSubsystem, QStringLiteral("Could not get a free port: getsockname error"));
        return 0;
    }
    return ntohs(address.sin_port);
}

std::optional<std::pair<QString, quint16>> QFUtilities::getSystemProxyForType(const QString& type) {
    const bool http = type == QStringLiteral("HTTP");
    if (!http && type != QStringLiteral("SOCKS")) {
        return std::nullopt;
    }
    // The lower-case name wins, and a value of blanks alone counts as unset, so the upper-case one
    // is tried next.
    const char* const names[] = {http ? "http_proxy" : "all_proxy",
                                 http ? "HTTP_PROXY" : "ALL_PROXY"};
    QString setting;
    for (const char* name : names) {
        setting = qEnvironmentVariable(name).trimmed();
        if (!setting.isEmpty()) {
            break;
        }
    }
    if (setting.isEmpty()) {
        return std::nullopt;
    }
    // A setting without a scheme ("proxy:3128") is a host and port.
    const QUrl url = QUrl(
        setting.contains(QStringLiteral("://")) ? setting : QStringLiteral("http://") + setting);
    const bool socksScheme = url.scheme().startsWith(QStringLiteral("socks"));
    if (!url.isValid() || url.host().isEmpty() || socksScheme == http) {
        return std::nullopt;
    }
    const int port = url.port(http ? 8080 : 1080);
    return std::pair{url.host(), static_cast<quint16>(port)};
}
