#include "framework/core/QFPaths.h"

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <unistd.h>

namespace {

QString homeFolder() {
    const QString home = qEnvironmentVariable("HOME");
    return home.isEmpty() ? QDir::homePath() : home;
}

// The XDG base folder for the user's configuration; a relative XDG_CONFIG_HOME is ignored, as
// the base-directory rules demand.
QString userConfigFolder() {
    const QString configured = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (configured.startsWith(QLatin1Char('/'))) {
        return QDir::cleanPath(configured);
    }
    return QDir::cleanPath(homeFolder() + QStringLiteral("/.config"));
}

/// The folders that differ between the layouts.
struct LayoutFolders {
    const char* programs;
    const char* units;
    const char* helperFiles;
    const char* openVPNScripts;
    const char* applications;
};

constexpr LayoutFolders kLocalFolders{
    "/usr/local/libexec",
    "/etc/systemd/system",
    "/usr/local/share/ostrelle-pathmoor",
    "/usr/local/share/TolvaneScripts",
    "/usr/local/lib",
};

// Debian's policy: nothing of a package under /usr/local; the units where packages put theirs;
// what a program writes as it runs under /var/lib; what the administrator adds in /etc.
constexpr LayoutFolders kPackageFolders{
    "/usr/libexec",
    "/lib/systemd/system",
    "/var/lib/ostrelle-pathmoor",
    "/etc/ostrelle-pathmoor/TolvaneScripts",
    "/usr/lib",
};

const LayoutFolders& folders() {
    return QFPaths::layout() == QFPaths::Layout::Package ? kPackageFolders : kLocalFolders;
}

QString unrootedPath(QFPaths::Key key) {
    const QString label = QString::fromLatin1(QFPaths::kHelperLabel);
    const QString application = QString::fromLatin1(QFPaths::kApplicationIdentifier);
    switch (key) {
    case QFPaths::Key::HelperSocket:
        return QStringLiteral("/run/") + label + QStringLiteral(".socket");
    case QFPaths::Key::HelperProgram:
        return QString::fromLatin1(folders().programs) + QLatin1Char('/') + label;
    case QFPaths::Key::HelperSocketUnit:
        return QString::fromLatin1(folders().units) + QLatin1Char('/') + label +
               QStringLiteral(".socket");
    case QFPaths::Key::HelperServiceUnit:
        return QString::fromLatin1(folders().units) + QLatin1Char('/') + label +
               QStringLiteral(".service");
    case QFPaths::Key::HelperFilesFolder:
        return QString::fromLatin1(folders().helperFiles);
    case QFPaths::Key::HelperStateFolder:
        return QStringLiteral("/var/lib/") + label;
    case QFPaths::Key::HelperRuntimeFolder:
        return QStringLiteral("/run/") + label;
    case QFPaths::Key::SecureGlobalSettingsFile:
        return unrootedPath(QFPaths::Key::HelperFilesFolder) +
               QStringLiteral("/TolvaneTools.plist");
    case QFPaths::Key::GlobalPreferencesFile:
        return QStringLiteral("/etc/xdg/") + application + QStringLiteral(".plist");
    case QFPaths::Key::UserSettingsFile:
        return userConfigFolder() + QLatin1Char('/') + application + QStringLiteral(".plist");
    case QFPaths::Key::CodeSigningAnchor:
        // Not among the helper files: the installer that replaces those checks them against it.
        return QStringLiteral("/etc/ostrelle-pathmoor/code-signing-anchor.pem");
    case QFPaths::Key::OpenVPNScriptsFolder:
        return QString::fromLatin1(folders().openVPNScripts);
    case QFPaths::Key::LocalApplicationsFolder:
        return QString::fromLatin1(folders().applications);
    case QFPaths::Key::UserApplicationsFolder:
        return QDir::cleanPath(homeFolder() + QStringLiteral("/Applications"));
    case QFPaths::Key::LegacyHelperSocket:
        return QStringLiteral("/var/run/") + label + QStringLiteral(".socket");
    case QFPaths::Key::UserAutostartFolder:
        return userConfigFolder() + QStringLiteral("/autostart");
    }
    return {};
}

/// Whether this process's effective user may make files in `folder`.
bool userMayWriteIn(const QString& folder) {
    if (folder.isEmpty()) {
        return false;
    }
    return ::faccessat(AT_FDCWD, QFile::encodeName(folder).constData(), W_OK | X_OK, AT_EACCESS) ==
           0;
}

} // namespace

QString QFPaths::root() {
    QString value = qEnvironmentVariable(kRootVariable);
    while (value.size() > 1 && value.endsWith(QLatin1Char('/'))) {
        value.chop(1);
    }
    return value == QStringLiteral("/") ? QString() : value;
}

QString QFPaths::rooted(const QString& absolutePath) {
    const QString prefix = root();
    if (prefix.isEmpty() || !absolutePath.startsWith(QLatin1Char('/'))) {
        return absolutePath;
    }
    return QDir::cleanPath(prefix + absolutePath);
}

QString QFPaths::path(Key key) {
    // The user's home folder is moved by HOME, not by the root.
    if (key == Key::UserApplicationsFolder) {
        return unrootedPath(key);
    }
    // The user's own files go under the root only when the user may write there (a test's own
    // root); under a root that belongs to someone else (a system laid out for the demo) they stay
    // where the user's environment puts them, or the user could never save a setting.
    if ((key == Key::UserSettingsFile || key == Key::UserAutostartFolder) &&
        !userMayWriteIn(root())) {
        return unrootedPath(key);
    }
    return rooted(unrootedPath(key));
}
