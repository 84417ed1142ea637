/** @brief The paths table: every absolute path the system uses, movable under one root folder. */
#pragma once

#include <QString>

/// When the environment variable PATHMOOR_ROOT names a folder, every path of this table (and every
/// path passed to `rooted`) lies under it; tests and the demo use that to stay out of the host's
/// real folders. The user's own files (settings, autostart entry) lie under it only when the
/// calling user may write in the root folder; otherwise they stay where the user's environment
/// puts them. Thread-safe: reads the environment on each call.
class QFPaths {
public:
    enum class Key {
        HelperSocket,             ///< the command channel's listening socket
        HelperProgram,            ///< the installed helper program
        HelperSocketUnit,         ///< systemd socket unit that starts the helper on demand
        HelperServiceUnit,        ///< systemd service unit of the helper
        HelperFilesFolder,        ///< the signed helper files
        HelperStateFolder,        ///< the helper's persistent state
        HelperRuntimeFolder,      ///< the helper's runtime state (key store, pid files)
        SecureGlobalSettingsFile, ///< root-owned settings in the helper files: TolvaneTools.plist
        GlobalPreferencesFile,    ///< machine-wide preferences of the application
        UserSettingsFile, ///< the user's settings: $XDG_CONFIG_HOME (else ~/.config)/<app id>.plist
        CodeSigningAnchor,       ///< PEM of the CA that code signatures must chain to
        OpenVPNScriptsFolder,    ///< root-owned scripts an OpenVPN configuration may run
        LocalApplicationsFolder, ///< where the application is installed for every user
        UserApplicationsFolder,  ///< the user's own applications: $HOME/Applications (not rooted)
        LegacyHelperSocket,      ///< the socket a helper of the earlier generation serves
        UserAutostartFolder,     ///< the user's XDG autostart folder: $XDG_CONFIG_HOME/autostart
    };

    /// Where the system's files lie. Chosen when a program is linked (QFPathsLayout.cpp), never
    /// at run time: a copy of a program anywhere finds what its own installation laid down.
    enum class Layout {
        /// `cmake --install`'s: the programs and the helper files under /usr/local, the units in
        /// /etc/systemd/system.
        Local,
        /// The Debian package's: the programs under /usr, the units in /lib/systemd/system, the
        /// helper files (which the helper itself writes) in /var/lib, what the administrator
        /// adds in /etc.
        Package,
    };

    static constexpr const char* kRootVariable = "PATHMOOR_ROOT";
    static constexpr const char* kHelperLabel = "com.ostrelle.PathmoorHelper";
    static constexpr const char* kApplicationIdentifier = "com.ostrelle.OstrellePathmoor";

    /// The path of `key`, under the root folder when one is set.
    static QString path(Key key);
    /// `absolutePath` under the root folder when one is set; unchanged otherwise.
    static QString rooted(const QString& absolutePath);
    /// The root folder, or an empty string.
    static QString root();
    /// The layout this program was linked with.
    static Layout layout();
};
