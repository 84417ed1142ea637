/** @brief What the application keeps of the environment it was started with. */
#pragma once

#include <QByteArrayList>

/// The installed application is set-group-ID. The loader then drops its own variables (LD_*),
/// but Qt, GLib and the libraries they load still read variables that load code from where they
/// name (QT_PLUGIN_PATH, QT_QPA_PLATFORM_PLUGIN_PATH, GIO_EXTRA_MODULES, GTK_MODULES and the
/// like): any process of the user could plant a plug-in in the program that carries the client
/// group. So before any library starts, the application keeps only the variables it needs (the
/// display, the locale, the home and XDG folders, the session bus, proxies, the paths table's
/// root) and sets PATH to a fixed value. The desktop's theme selection is not kept either: Qt
/// would then load the desktop's theme plug-in, which loads more code from the user's settings
/// (GTK's refuses a set-group-ID process and ends it).
///
/// The same in every start, set-group-ID or not, so a development copy runs as the installed one.
/// Thread contract: `keepOnlyAllowed` first thing in `main`, while the process has one thread.
class ApplicationEnvironment {
public:
    ApplicationEnvironment() = delete;

    static constexpr const char* kPath =
        "/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin";

    /// The "NAME=value" entries of `environment` that the application keeps, then PATH.
    static QByteArrayList allowed(const QByteArrayList& environment);
    /// Replaces the process's environment with `allowed` of it.
    static void keepOnlyAllowed();
};
