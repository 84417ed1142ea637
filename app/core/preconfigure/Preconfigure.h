/** @brief Imports, once, a preconfigured bundle of settings, connections and menu items. */
#pragma once

#include <QHash>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <optional>

/// The bundle folder is `<data folder>/Preconfigure` when that exists, otherwise "VPP" beside the
/// application's folder (`QFUtilities::getPreconfigureDirectory`). Its "settings.plist" is
/// merged into the user's settings, its connection folders are imported through the connection
/// import, its "MenuItems" replace the custom menu items, and the folder is then deleted.
///
/// A bundle that cannot be deleted must not be imported again at every start: the digest of
/// every imported bundle is recorded in the user setting "ImportedPreconfiguredBundles", and a
/// bundle whose digest is recorded is only deleted (again), never imported.
///
/// Existing connections are known by type and id together (ids are unique only within one
/// type's folder): a replaced connection is deleted from its own type's folder, and only the
/// tree node of that type and id goes.
///
/// Class-level operations only. Thread contract: main thread, at start-up, before the
/// application's connection manager exists.
class Preconfigure {
public:
    Preconfigure() = delete;

    static constexpr const char* kImportedDigestsKey = "ImportedPreconfiguredBundles";

    /// One stored connection: the id (its folder's name) and the type of the folder it lies in.
    struct ConnectionKey {
        QString id;
        QString type;
        bool operator==(const ConnectionKey&) const = default;
    };
    /// What the import made of one file: [identifier, display name, profile type].
    struct ImportedProfile {
        QString id;
        QString name;
        QString type;
    };
    /// Imports one profile file into the data folder, choosing a name not in `namesInUse`;
    /// marks it for automatic update when `forceAutomaticUpdates`. None when refused.
    using ImportFile = std::function<std::optional<ImportedProfile>(
        const QString& file, const QStringList& namesInUse, bool forceAutomaticUpdates)>;

    /// The index of the existing connections.
    struct ExistingConnections {
        QHash<QString, ConnectionKey> nameToConnection; ///< a later name replaces an earlier
        QStringList nameList;                           ///< the names in use, in order found
        QList<ConnectionKey> updatableList;
    };

    /// Deletes a folder with everything in it; true when it is gone.
    using RemoveFolder = std::function<bool(const QString& folder)>;

    /// The application's connection import (`ConnectionImporter`) over a bare manager, which
    /// loads nothing: no alerts, no connections made, referenced files confined to the profile's
    /// folder.
    static ImportFile connectionImport();

    /// The whole import of the bundle folder with the connection import.
    static void installVPPBundle();
    static void installVPPBundle(const ImportFile& importFile);
    static void installVPPBundle(const QString& bundleFolder, const ImportFile& importFile,
                                 const RemoveFolder& remove);
    static bool removeFolder(const QString& folder);

    static bool folderHasConnections(const QString& folder);
    static ExistingConnections readInExistingConnectionNames();
    /// {"name", "type", "updatable"} of a configuration file.
    static QVariantMap getNameAndType(const QString& path);
    /// The data folder's subfolder for `type` ("ostrellessl" -> "OstrelleSSL"); empty for a
    /// type outside the table.
    static QString typeFolder(const QString& type);
    /// A digest of the bundle's names and contents (SHA-256, hexadecimal).
    static QString bundleDigest(const QString& folder);

    static void importFolder(const QString& folder, QVariantMap& node, QStringList& nameList,
                             QHash<QString, ConnectionKey>& nameToConnection, bool overwrite,
                             bool setAutoUpdate, const ImportFile& importFile, QVariantMap& root);
    /// Deletes the profile folder of `key` and its node in the tree under `root`.
    static void deleteConnection(const ConnectionKey& key, QVariantMap& root);
    /// Removes the node of `key` (type and id) from the tree under `root`; a folder node it
    /// leaves empty goes too. The root itself stays.
    static void deleteFromPrefs(const ConnectionKey& key, QVariantMap& root);
    static void importMenuItems(const QString& bundleFolder);
};
