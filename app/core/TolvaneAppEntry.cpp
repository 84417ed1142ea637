#include "app/core/TolvaneAppEntry.h"

#include "app/core/support/QFApplicationBundle.h"
#include "framework/core/QFLog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <csignal>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

const QString kSubsystem = QStringLiteral("app");

bool isRootOwnedFolder(const QString& path) {
    struct stat status {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 && S_ISDIR(status.st_mode) &&
           status.st_uid == 0;
}

} // namespace

TolvaneAppEntry::Options TolvaneAppEntry::parse(const QStringList& arguments) {
    Options options;
    for (qsizetype i = 1; i + 1 < arguments.size(); ++i) {
        const QString& name = arguments.at(i);
        const QString& value = arguments.at(i + 1);
        if (name == QStringLiteral("-installHelperTool")) {
            options.installHelperTool = value == QStringLiteral("YES");
        } else if (name == QStringLiteral("-automaticInstallHelperTool")) {
            options.automaticInstallHelperTool = value == QStringLiteral("YES");
        } else if (name == QStringLiteral("-helperPid")) {
            options.helperPid = value.toLongLong();
        } else {
            continue;
        }
        ++i;
    }
    // Files are what is left: everything not an option name or the value after it.
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        if (arguments.at(i).startsWith(QLatin1Char('-'))) {
            ++i;
        } else {
            options.files.append(arguments.at(i));
        }
    }
    return options;
}

std::optional<int> TolvaneAppEntry::runInstallPaths(const Options& options, TolvaneAppParts& parts,
                                                    std::chrono::milliseconds probeInterval) {
    if (options.installHelperTool) {
        QFLog::notice(kSubsystem, QStringLiteral("Installing Helper Tool"));
        parts.installHelper();
        return 0;
    }
    if (!options.automaticInstallHelperTool || options.helperPid <= 0) {
        return std::nullopt;
    }
    QFLog::notice(kSubsystem, QStringLiteral("Installing Helper Tool"));
    for (int sleeps = 0; sleeps < 10 && ::kill(static_cast<pid_t>(options.helperPid), 0) == 0;
         ++sleeps) {
        std::this_thread::sleep_for(probeInterval);
    }
    parts.installHelper();
    const QString bundle = QFApplicationBundle::path();
    if (isHelperUpdateCopy(bundle)) {
        // The helper made the folder around the copy for it alone: it goes too, once empty.
        QDir(bundle).removeRecursively();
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
    const QFileInfo bundle(QDir::cleanPath(bundlePath));
    static const QRegularExpression kUpdateFolder(QStringLiteral("\\Aupdate\\.[A-Za-z0-9]{6}\\z"));
    const QString parent = bundle.absolutePath();
    return bundle.fileName().endsWith(QStringLiteral(".app")) && !bundle.isSymLink() &&
           isRootOwnedFolder(bundle.absoluteFilePath()) &&
           kUpdateFolder.match(QFileInfo(parent).fileName()).hasMatch() &&
           isRootOwnedFolder(parent);
}
