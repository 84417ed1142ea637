/** @brief What the application keeps of the environment it was started with. */
#pragma once

#include <QByteArrayList>

/// The installed application is set-group-ID. The loader then drops its own variables (LD_*),
/// but Qt, GLib and the libraries they load still read variables that load code from where they
/// name (QT_PLUGIN_PATH, QT_QPA_PLATFORM_PLUGIN_PATH, GIO_EXTRA_MODULES, GTK_MODULES and the
/// like): any process of the user could plant a plug-in in the program that carries the client
/// group. So before any library starts, the application keeps only the variables it needs (the
/// display, the locale, the home and XDG folders, the session bus, proxies) and sets its own:
/// PATH to a fixed value, and regular expressions compiled without Qt's just-in-time compiler,
/// whose code would be executable memory that no file brought (which the helper refuses in a
/// client). The desktop's theme selection is not kept either: Qt would then load the desktop's
/// theme plug-in, which loads more code from the user's settings (GTK's refuses a set-group-ID
/// process and ends it). QT_QPA_PLATFORM is kept only as one of the platform names below, without
/// options: an option may open a file ("offscreen:configfile=") or serve the application's
/// windows to the network ("vnc:port=").
///
/// The same in every start, so a development copy runs as the installed one, but for what only a
/// development copy may have: a set-group-ID start also drops the paths table's root
/// (PATHMOOR_ROOT, which moves the helper's socket, the signing anchor and every other path) and
/// the certificate variables, and keeps XDG_RUNTIME_DIR only as a folder of the user's own
/// (GLib finds the user's session bus in it, as "bus"), without a "bus" there that is not the
/// user's own socket.
///
/// Thread contract: `keepOnlyAllowed` first thing in `main`, while the process has one thread.
class ApplicationEnvironment {
public:
    ApplicationEnvironment() = delete;

    static constexpr const char* kPath =
        "/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin";
    /// The platform plug-ins that QT_QPA_PLATFORM may name.
    static const QByteArrayList kPlatforms;

    /// The "NAME=value" entries of `environment` that the application keeps, then its own.
    static QByteArrayList allowed(const QByteArrayList& environment, bool setGroupIDStart);
    /// Replaces the process's environment with `allowed` of it.
    static void keepOnlyAllowed();
};
