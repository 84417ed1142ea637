/** @brief Files opened with the application: bundles and profiles are recognised, packed ones
 *  unpacked, the profile inside imported, the user told, and files that come during start-up
 *  kept until the connections exist. */
#pragma once

#include "app/core/import/ConnectionArchive.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class VPNConnectionManager;

/// By extension (exact, lower case): "tolv" a bundle folder holding "config.conf"; "tolz" that
/// folder packed as a gzip tar; "cxvpn" a zip holding an OpenVPN profile (".ovpn"); anything else
/// a profile file. Packed bundles are unpacked into a fresh temporary folder that is removed
/// afterwards. The file chosen inside is the one Debian's tar and unzip listings would name: for
/// "tolz" the first entry's top folder, for "cxvpn" the first ".ovpn" file, stored or deflated.
/// A profile from a bundle is imported confined to its bundle (see `ConnectionImporter`).
///
/// Until start-up has made the connection manager, every opened file is kept, in order, and
/// answered true; `applicationDidLaunch` then opens each of them.
///
/// Thread contract: main thread only.
class ConnectionFileOpener {
public:
    /// `application:openFile:` of the platform: `detectAndImportFile` with alerts.
    bool openFile(const QString& path);
    /// Imports the profile `path` stands for; true when it was imported (or kept for later).
    bool detectAndImportFile(const QString& path, bool displayDialog);
    /// A profile fetched from a server: imported with alerts, confined to its own folder.
    void importConfigFile(const QString& path);

    /// Start-up has made `manager`: the files kept so far are opened in the order they came.
    void applicationDidLaunch(std::shared_ptr<VPNConnectionManager> manager);
    bool hasLaunched() const { return m_manager != nullptr; }
    QStringList pendingFiles() const { return m_importOnLaunch; }

    /// The profile file a packed bundle's entries name, relative to where they are unpacked;
    /// none when the bundle names none.
    static std::optional<QString> profileInBundle(const QList<ConnectionArchive::Entry>& entries,
                                                  ConnectionArchive::Format format);

private:
    /// Imports `profile` (opened as `source`); a profile of a kind that makes no connection is
    /// told as such (with alerts per `displayDialog`). True when it became a connection.
    bool importConnection(const QString& source, const QString& profile, bool displayDialog,
                          bool confined);
    /// The manager's import; a profile that makes no connection leaves no folder behind.
    std::optional<QStringList> import(const QString& path, bool displayDialog, bool confined);

    std::shared_ptr<VPNConnectionManager> m_manager;
    QStringList m_importOnLaunch;
};
