/** @brief Facts about the running system (OS version, kernel, architecture) and a program runner.
 */
#pragma once

#include "framework/core/QFError.h"

#include <QString>
#include <QStringList>

#include <optional>

/// Class operations only; callable from any thread.
///
/// The OS version is the VERSION_ID of the os-release file (/etc/os-release through the paths
/// table, so a test root can supply its own), read once per process and cached as major, minor
/// and bugfix; a missing file or field reads as "0.0.0".
class QFPlatform {
public:
    QFPlatform() = delete;

    /// "major.minor.bugfix" of the running OS.
    static QString operatingSystemVersion();
    /// True unless `version` (e.g. "10.13.4"; missing components count as 0) is greater than the
    /// running version, compared numerically component by component.
    static bool isOperatingSystemAtLeastVersion(const QString& version);
    /// True when the given components (at most three) equal the running version's, compared as
    /// text: "12" equals every 12.x.y, and "12.04" does not equal 12.4.
    static bool isOperatingSystemEqualTo(const QString& version);
    /// Forgets the cached version so the next call reads the os-release file again (tests).
    static void resetOperatingSystemVersionCache();

    /// The kernel's machine name (uname), "unknown" when it cannot be read.
    static QString systemArchitecture();
    /// The kernel's system name (uname), "unknown" when it cannot be read.
    static QString platformName();
    /// The kernel's release (uname), "0.0" when it cannot be read.
    static QString platformVersion();

    /// What a program left behind when it ended.
    struct ProgramRun {
        int status = 0; ///< the exit code, or the number of the signal that ended it
        bool endedBySignal = false;
        QByteArray output; ///< standard output and error, as far as they were read
        bool outputReadFailed = false;
    };

    /// The one program runner: runs the program at `path` (no shell, no PATH search) with
    /// `arguments`, in `workingDirectory` when that is not empty, standard input from /dev/null
    /// and standard output and error on one pipe read to its end. The program is started by
    /// QFChildProcess, so it gets default signal handling and none of our other descriptors.
    /// Blocks until the program has exited; the error that kept it from starting or from being
    /// waited for.
    static QFResult<ProgramRun> runProgram(const QString& path, const QStringList& arguments,
                                           const QString& workingDirectory = {});
    /// `runProgram` with the status as shells tell it: 128 + the signal number when a signal
    /// ended the program. When `output` is given it receives the output decoded as UTF-8 and
    /// split at "\n" (a final newline gives a last, empty line; output that is not UTF-8 gives
    /// no lines).
    static QFResult<int> runTask(const QString& path, const std::optional<QStringList>& arguments,
                                 QStringList* output, const QString& workingDirectory);
    static QFResult<int> runTask(const QString& path, const QStringList& arguments);
    static QFResult<QStringList> runTaskAndReturnOutput(const QString& path,
                                                        const QStringList& arguments);
    /// The output lines joined with "\n": the program's text unchanged, final newline included.
    static QFResult<QString> runTaskAndReturnOutputAsString(const QString& path,
                                                            const QStringList& arguments,
                                                            const QString& workingDirectory = {});
};
