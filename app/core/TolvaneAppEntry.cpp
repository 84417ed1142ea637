/*
 * Turns the program's arguments into options and files, then does the helper installation work
 * that has to happen before the application runs. Control passes from `optionsOrUsage` through
 * `parse` to `runInstallPaths`, whose result is either an exit status or none, meaning the
 * application goes on to start. No state is kept between the calls: all that passes on is the
 * `Options` value. The self-update path ends by deleting its own bundle, and only after
 * `isHelperUpdateCopy` has agreed.
 */
#include "app/core/TolvaneAppEntry.h"

#include "app/core/support/QFApplicationBundle.h"
#include "framework/core/QFLog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

const QString kSubsystem = QStringLiteral("app");

// `lstat` judges the path itself, so a symbolic link to a root-owned folder is refused, as is a
// path that does not exist.
bool isRootOwnedFolder(const QString& path) {
    struct stat status {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 && S_ISDIR(status.st_mode) &&
           status.st_uid == 0;
}

} // namespace

QFResult<TolvaneAppEntry::Options> TolvaneAppEntry::parse(const QStringList& arguments) {
    const auto refused = [](const QString& why) {
        return QFError{QStringLiteral("app"), EINVAL, why};
    };
    Options options;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments.at(i);
        if (!argument.startsWith(QLatin1Char('-'))) {
            options.files.append(argument);
            continue;
        }
        // Checked before the value is looked for, so an unknown option at the end is reported as
        // unknown, not as lacking its value.
        const bool known = argument == QStringLiteral("-installHelperTool") ||
                           argument == QStringLiteral("-automaticInstallHelperTool") ||
                           argument == QStringLiteral("-helperPid");
        if (!known) {
            return refused(QStringLiteral("unknown option %1").arg(argument));
        }
        if (i + 1 == arguments.size()) {
            return refused(QStringLiteral("option %1 without its value").arg(argument));
        }
        // The increment consumes the value, so it is never examined as an argument itself. With
        // "-helperPid 412 a.conf", index 1 takes "412" and the loop goes on at index 3 with the
        // file.
        const QString& value = arguments.at(++i);
        if (argument == QStringLiteral("-installHelperTool")) {
            options.installHelperTool = value == QStringLiteral("YES");
        } else if (argument == QStringLiteral("-automaticInstallHelperTool")) {
            options.automaticInstallHelperTool = value == QStringLiteral("YES");
        } else {
            // Text that is no number gives 0, which `runInstallPaths` treats as no pid.
            options.helperPid = value.toLongLong();
        }
    }
    return options;
}

QString TolvaneAppEntry::usage() {
    return QStringLiteral("usage: ravelock-pathmoor [-installHelperTool YES | "
                          "-automaticInstallHelperTool YES -helperPid PID] [FILE...]");
}

std::optional<TolvaneAppEntry::Options>
TolvaneAppEntry::optionsOrUsage(const QStringList& arguments) {
    QFResult<Options> parsed = parse(arguments);
    if (!parsed) {
        std::fprintf(stderr, "ravelock-pathmoor: %s\n%s\n", qPrintable(parsed.error().message),
                     qPrintable(usage()));
        return std::nullopt;
    }
    return std::move(parsed).value();
}

std::optional<int> TolvaneAppEntry::runInstallPaths(const Options& options, StartupHooks& hooks,
                                                    std::chrono::milliseconds probeInterval) {
    if (options.installHelperTool) {
        QFLog::notice(kSubsystem, QStringLiteral("Installing Helper Tool"));
        // Run from a terminal: what went wrong is said there too, and in the exit status.
        if (const QFStatus installed = hooks.installHelper(); installed.failed()) {
            std::fprintf(stderr, "ravelock-pathmoor: the helper was not installed: %s\n",
                         qPrintable(installed.error().message));
            return 1;
        }
        return 0;
    }
    // A pid of 0 or less must not reach `kill`, which would then address a process group instead
    // of one process.
    if (!options.automaticInstallHelperTool || options.helperPid <= 0) {
        return std::nullopt;
    }
    QFLog::notice(kSubsystem, QStringLiteral("Installing Helper Tool"));
    // Signal 0 delivers nothing and only tests whether the process can be signalled. After ten
    // probes the installation goes ahead even if the helper is still running.
    for (int sleeps = 0; sleeps < 10 && ::kill(static_cast<pid_t>(options.helperPid), 0) == 0;
         ++sleeps) {
        std::this_thread::sleep_for(probeInterval);
    }
    // A failure is only logged here: the copy is still cleaned up and the status is still 0.
    if (const QFStatus installed = hooks.installHelper(); installed.failed()) {
        QFLog::warning(kSubsystem, installed.error().message);
    }
    const QString bundle = QFApplicationBundle::path();
    if (isHelperUpdateCopy(bundle)) {
        // The helper made the folder around the copy for it alone: it goes too, once empty.
        QDir(bundle).removeRecursively();
        // `rmdir` removes only an empty folder, so anything else inside keeps it in place.
        QDir().rmdir(QFileInfo(QDir::cleanPath(bundle)).absolutePath());
    } else {
        QFLog::warning(kSubsystem,
                       QStringLiteral("not deleting %1: not the helper's update copy").arg(bundle));
    }
    return 0;
}

bool TolvaneAppEntry::isHelperUpdateCopy(const QString& bundlePath) {
    if (::geteuid() != 0) {
        return false;
    }
    // Cleaning drops a trailing slash, with which `fileName()` would be empty and the ".app" test
    // would fail.
    const QFileInfo bundle(QDir::cleanPath(bundlePath));
    static const QRegularExpression kUpdateFolder(QStringLiteral("\\Aupdate\\.[A-Za-z0-9]{6}\\z"));
    const QString parent = bundle.absolutePath();
    return bundle.fileName().endsWith(QStringLiteral(".app")) && !bundle.isSymLink() &&
           isRootOwnedFolder(bundle.absoluteFilePath()) &&
           kUpdateFolder.match(QFileInfo(parent).fileName()).hasMatch() &&
           isRootOwnedFolder(parent);
}
