/** @brief The application's bundle folder: where its resources and its information values lie. */
#pragma once

#include <QString>
#include <QVariantMap>

/// The bundle is the folder that holds the program at "<bundle>/Contents/MacOS/ravelock-pathmoor",
/// the information values at "<bundle>/Contents/Info.plist" (the same dictionary the program's
/// and the folder's signatures carry), the resources in "<bundle>/Contents/Resources" (the helper
/// installs its files from there), the helper's own copy in "<bundle>/Contents/Library/
/// LaunchServices", and the folder's signature in "<bundle>/_CodeSignature".
///
/// Thread contract: any thread; `setPath` only before other threads use the bundle (tests).
class QFApplicationBundle {
public:
    static QString path();
    static QString resourceDirectory();
    /// The resource `name`'s path (whether or not it exists).
    static QString resource(const QString& name);
    static QString infoPath();
    /// The information values; empty when Info.plist is missing or unreadable.
    static QVariantMap info();
    static QString infoString(const QString& key);
    /// Where installation puts the bundle, in the local applications folder of the paths table:
    /// the one place its program runs set-group-ID to the client group, which the helper demands.
    static QString installedPath();
    /// Whether the running bundle is the installed one.
    static bool isInstalled();

    /// Moves the bundle elsewhere; an empty path returns to the program's own folder.
    static void setPath(const QString& path);
};
