/*
 * Brings a bundle folder's settings, connections and menu items into the user's data, once per
 * bundle content. The full `installVPPBundle` overload drives it: a SHA-256 digest decides between
 * importing and merely deleting, then settings are merged, the stored connection tree and an index
 * of existing names are read, and `importFolder` walks the bundle's connection folders. Those
 * steps share one in-memory tree and one index: replacing a connection removes its folder on disk,
 * its tree node and its index entry, and importing adds a node and a name. The order matters:
 * settings go in before the tree is read, and the digest is recorded before the bundle is deleted.
 * The tree is written back at the very end.
 */
#include "app/core/preconfigure/Preconfigure.h"

#include "app/core/connections/VPNConnectionManager.h"
#include "app/core/import/ConnectionImporter.h"
#include "app/core/import/ProfileFolderListing.h"
#include "app/core/support/QFAlert.h"
#include "app/core/support/QFLocalizedStrings.h"
#include "app/core/support/QFUtilities.h"
#include "framework/config/QFVPNConfiguration.h"
#include "framework/config/preferences/QFPreferences.h"
#include "framework/core/QFLog.h"
#include "framework/core/propertylists/QFPropertyList.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <cerrno>

namespace {

const QString kSubsystem = QStringLiteral("app.preconfigure");
const QString kChildren = QStringLiteral("children");
const QString kType = QStringLiteral("type");
// In a tree node this key holds a folder's title or a connection's id, whereas in the result of
// `getNameAndType` it holds the display name. The two must not be compared with each other.
const QString kName = QStringLiteral("name");
const QString kFolder = QStringLiteral("folder");

/// The type folders in the order the index reads them, with their profile types.
const QList<std::pair<QString, QString>>& typeFolders() {
    // The order has an effect: when two types hold a connection with the same display name, the
    // one from the later folder ends up in `nameToConnection`.
    static const QList<std::pair<QString, QString>> folders{
        {QStringLiteral("L2TP"), QStringLiteral("l2tp")},
        {QStringLiteral("PPTP"), QStringLiteral("pptp")},
        {QStringLiteral("SSTP"), QStringLiteral("sstp")},
        {QStringLiteral("OpenVPN"), QStringLiteral("openvpn")},
        {QStringLiteral("OstrelleSSL"), QStringLiteral("ostrellessl")},
    };
    return folders;
}

// Folders and connections share one node shape; a node counts as a folder by its type "folder",
// and connections carry their profile type there instead.
QVariantMap folderNode(const QString& name) {
    return {{kType, kFolder}, {kName, name}, {kChildren, QVariantList()}};
}

std::shared_ptr<QFPreferences> settings() {
    return QFPreferences::userPreferences();
}

// Tells the caller what to do with the child it passed down: leave it, store the changed copy, or
// drop the folder because its last child went.
enum class Removal { None, Removed, RemovedAndEmptied };

/// Walks `node`'s children from the last to the first; see `deleteFromPrefs`.
Removal removeFrom(const Preconfigure::ConnectionKey& key, QVariantMap& node, bool hasParent) {
    // This list and each `child` below are copies, so a change takes effect only once it is
    // inserted back into the node.
    QVariantList children = node.value(kChildren).toList();
    // Going backwards keeps the indexes still to be visited valid after `removeAt`.
    for (qsizetype i = children.size() - 1; i >= 0; --i) {
        QVariantMap child = children[i].toMap();
        if (child.value(kType).toString() == kFolder) {
            const Removal inner = removeFrom(key, child, true);
            if (inner == Removal::RemovedAndEmptied) {
                children.removeAt(i);
            } else if (inner == Removal::Removed) {
                children[i] = child;
            }
            continue;
        }
        // A connection matches by id and type together, so "office" under OpenVPN stays when
        // "office" under L2TP is deleted. The type is compared without case because the tree's
        // spelling may differ from the table's.
        if (child.value(kName).toString() == key.id &&
            child.value(kType).toString().compare(key.type, Qt::CaseInsensitive) == 0) {
            children.removeAt(i);
            node.insert(kChildren, children);
            // Without a parent the node is the root, which is reported as merely changed even when
            // its last child is gone, so it is never asked to be dropped.
            return children.isEmpty() && hasParent ? Removal::RemovedAndEmptied : Removal::Removed;
        }
    }
    node.insert(kChildren, children);
    return Removal::None;
}

// Merges the bundle's settings after taking out the listed keys. "ConnectionOrder" has to go: the
// caller reads that setting right afterwards as the user's own tree, and a bundled value would
// take its place.
void loadSettings(const QVariantMap& loaded) {
    QVariantMap values = loaded;
    for (const char* key :
         {"ClientName", "CompanyName", "GettingStartedTitle", "GettingStartedText",
          "GettingStartedLink", "DocumentationTitle", "DocumentationText", "DocumentationLink",
          "ClientLink", "SupportLink", "ConnectionOrder"}) {
        values.remove(QString::fromLatin1(key));
    }
    settings()->loadPreferencesFromDictionary(values);
}

} // namespace

// Ignores the case of `type`, so "OpenVPN" and "openvpn" both give "OpenVPN". Callers must check
// for the empty result before building a path from it.
QString Preconfigure::typeFolder(const QString& type) {
    for (const auto& [folder, folderType] : typeFolders()) {
        if (folderType == type.toLower()) {
            return folder;
        }
    }
    return {};
}

// Searches the whole subtree, hidden files included, and stops at the first hit. The suffix is
// compared with case, so "office.ovpn" counts and "office.OVPN" does not. It gates each import
// step, so a folder without such a file raises no question and deletes nothing.
bool Preconfigure::folderHasConnections(const QString& folder) {
    if (!QFileInfo(folder).isDir()) {
        return false;
    }
    QDirIterator files(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString suffix = QFileInfo(files.next()).suffix();
        if (suffix == QStringLiteral("conf") || suffix == QStringLiteral("ovpn")) {
            return true;
        }
    }
    return false;
}

QVariantMap Preconfigure::getNameAndType(const QString& path) {
    const auto configuration = QFVPNConfiguration::configurationWithFile(path);
    QString name = configuration->displayName();
    // Only a null name falls back to the file name, as in "my.office.ovpn" giving "my.office". An
    // empty but non-null name passes through, which is why `importFolder` tests for emptiness
    // before looking it up.
    if (name.isNull()) {
        name = QFileInfo(path).completeBaseName();
    }
    QString type = configuration->getFirstParameterForMetaCommand(QStringLiteral("protocol"));
    if (type.isNull()) {
        type = QStringLiteral("openvpn");
    }
    // Any spelling of "true" counts; a missing entry or another value means not updatable.
    const bool updatable =
        configuration->getFirstParameterForMetaCommand(QStringLiteral("autoupdate")).toLower() ==
        QStringLiteral("true");
    return {{kName, name}, {kType, type}, {QStringLiteral("updatable"), updatable}};
}

// Builds the index from disk, not from the stored tree, so a connection missing from the tree is
// still found. If "Office" exists under both L2TP and OpenVPN, `nameList` holds it twice and
// `nameToConnection` points to the OpenVPN one.
Preconfigure::ExistingConnections Preconfigure::readInExistingConnectionNames() {
    ExistingConnections index;
    const QString data = QFUtilities::applicationSupportDirectory();
    for (const auto& [folder, type] : typeFolders()) {
        const QDir typeDirectory(data + QLatin1Char('/') + folder);
        for (const QString& id :
             typeDirectory.entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name)) {
            const QString profile = typeDirectory.filePath(id) + QStringLiteral("/config.conf");
            // An entry counts as a connection when it holds a readable "config.conf"; stray files
            // and half-empty folders are passed over.
            if (id.startsWith(QLatin1Char('.')) || !QFileInfo(profile).isReadable()) {
                continue;
            }
            const QVariantMap facts = getNameAndType(profile);
            // The folder it lies in is the connection's own type, whatever its text claims.
            const ConnectionKey key{id, type};
            index.nameToConnection.insert(facts.value(kName).toString(), key);
            index.nameList.append(facts.value(kName).toString());
            if (facts.value(QStringLiteral("updatable")).toBool()) {
                index.updatableList.append(key);
            }
        }
    }
    return index;
}

// Hashes each entry's path relative to the bundle, followed by its contents. The bundle's own
// location does not enter, so a moved bundle keeps its digest, while a renamed, added or edited
// file gives a new one and the bundle is imported again. Folders and files that cannot be opened
// contribute their path alone.
QString Preconfigure::bundleDigest(const QString& folder) {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QStringList entries;
    QDirIterator walk(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                      QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        entries.append(walk.next().mid(folder.size()));
    }
    // The iterator's order depends on the file system; sorting makes equal contents give equal
    // digests.
    entries.sort();
    for (const QString& entry : entries) {
        hash.addData(entry.toUtf8());
        // The zero byte keeps name and contents apart: file "ab" containing "c" and file "a"
        // containing "bc" would otherwise feed the same bytes. The length is given explicitly
        // because a zero byte would end a plain string literal.
        hash.addData(QByteArrayView("\0", 1));
        QFile file(folder + entry);
        if (QFileInfo(file.fileName()).isFile() && file.open(QIODevice::ReadOnly)) {
            hash.addData(&file);
        }
        hash.addData(QByteArrayView("\0", 1));
    }
    return QString::fromLatin1(hash.result().toHex());
}

// Imports depth first. `node` receives the new entries, while `root` is the whole tree in which
// replaced connections are looked up; at the top level both refer to the same map. `nameList` and
// `nameToConnection` are updated on the way, so later files see what earlier ones changed.
void Preconfigure::importFolder(const QString& folder, QVariantMap& node, QStringList& nameList,
                                QHash<QString, ConnectionKey>& nameToConnection, bool overwrite,
                                bool setAutoUpdate, const ImportFile& importFile,
                                QVariantMap& root) {
    for (const ProfileFolderListing::Entry& entry : ProfileFolderListing::list(folder)) {
        if (entry.kind == ProfileFolderListing::Kind::ProfileFolder) {
            // A profile folder gets no tree node of its own; its contents land directly in the
            // current node.
            importFolder(entry.path, node, nameList, nameToConnection, overwrite, setAutoUpdate,
                         importFile, root);
            continue;
        }
        if (entry.kind == ProfileFolderListing::Kind::Folder) {
            // The child is filled before it is attached, so until then deletions under `root`
            // cannot reach it. It is attached even if nothing inside was imported.
            QVariantMap child = folderNode(entry.name);
            importFolder(entry.path, child, nameList, nameToConnection, overwrite, setAutoUpdate,
                         importFile, root);
            // The node may have changed meanwhile (a deletion reaches into the whole tree).
            QVariantList children = node.value(kChildren).toList();
            children.append(child);
            node.insert(kChildren, children);
            continue;
        }
        const QString profile = entry.profile();
        if (profile.isEmpty()) {
            continue;
        }
        const QString name = getNameAndType(profile).value(kName).toString();
        // `take` drops the entry and new imports are not added to the map. If the bundle holds two
        // profiles named "Office", the first replaces the existing connection and the second
        // leaves that fresh import alone. Removing the name from `nameList` first frees it for the
        // new profile.
        if (overwrite && !name.isEmpty() && nameToConnection.contains(name)) {
            deleteConnection(nameToConnection.take(name), root);
            nameList.removeAll(name);
        }
        const std::optional<ImportedProfile> imported =
            importFile(profile, nameList, setAutoUpdate);
        if (!imported) {
            continue;
        }
        // Records the name actually given, so that the next file's import is told it is in use.
        nameList.append(imported->name);
        QVariantList children = node.value(kChildren).toList();
        // The node stores the id under "name", which is what `removeFrom` compares with the key.
        children.append(QVariantMap{
            {kType, imported->type}, {kName, imported->id}, {kChildren, QVariantList()}});
        node.insert(kChildren, children);
    }
}

void Preconfigure::deleteConnection(const ConnectionKey& key, QVariantMap& root) {
    const QString folder = typeFolder(key.type);
    // A type outside the table names no folder: nothing is deleted on disk.
    if (!folder.isEmpty() && !key.id.isEmpty()) {
        QDir(QFUtilities::applicationSupportDirectory() + QLatin1Char('/') + folder +
             QLatin1Char('/') + key.id)
            .removeRecursively();
    }
    deleteFromPrefs(key, root);
}

void Preconfigure::deleteFromPrefs(const ConnectionKey& key, QVariantMap& root) {
    removeFrom(key, root, false);
}

// Does nothing when the bundle has no "MenuItems" folder. When it has one, the existing items are
// cleared first, even if none of the bundled ones qualifies.
void Preconfigure::importMenuItems(const QString& bundleFolder) {
    const QString source = bundleFolder + QStringLiteral("/MenuItems");
    if (!QFileInfo(source).isDir()) {
        return;
    }
    const QString target =
        QFUtilities::applicationSupportDirectory() + QStringLiteral("/MenuItems");
    QDir(target).removeRecursively();
    QDir().mkpath(target);
    for (const QFileInfo& item : QDir(source).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (item.suffix() != QStringLiteral("tolvanemenuitem") ||
            !QFileInfo(item.filePath() + QStringLiteral("/action.scpt")).isReadable()) {
            continue;
        }
        const QString destination = target + QLatin1Char('/') + item.fileName();
        QDir(destination).removeRecursively();
        QDirIterator files(item.filePath(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                           QDirIterator::Subdirectories);
        QDir().mkpath(destination);
        while (files.hasNext()) {
            const QString file = files.next();
            // The source prefix is swapped for the destination: "<item>/lib/a.txt" becomes
            // "<destination>/lib/a.txt". `QFile::copy` creates no folders, hence the `mkpath` for
            // directories.
            const QString copy = destination + file.mid(item.filePath().size());
            if (files.fileInfo().isDir()) {
                QDir().mkpath(copy);
            } else if (!files.fileInfo().isSymLink()) {
                QFile::copy(file, copy);
            }
        }
    }
}

bool Preconfigure::removeFolder(const QString& folder) {
    // `removeRecursively` also reports success when the path is no directory, so the path itself
    // is checked as well.
    return QDir(folder).removeRecursively() && !QFileInfo::exists(folder);
}

Preconfigure::ImportFile Preconfigure::connectionImport() {
    // The bare manager lives as long as the import function: only during the bundle's import.
    auto bare = std::make_shared<VPNConnectionManager>();
    return [bare](const QString& file, const QStringList& namesInUse,
                  bool forceAutomaticUpdates) -> std::optional<ImportedProfile> {
        ConnectionImporter::Options options;
        options.alertOnError = false;
        options.idsInUse = namesInUse;
        options.forceAutomaticUpdates = forceAutomaticUpdates;
        options.createConnection = false;
        options.confineReferencedFiles = true;
        const std::optional<QStringList> imported =
            ConnectionImporter(*bare).importConfigurationFile(file, options);
        // A result with fewer than three entries counts as refused, which also keeps the `at`
        // calls below in range.
        if (!imported || imported->size() < 3) {
            return std::nullopt;
        }
        return ImportedProfile{imported->at(0), imported->at(1), imported->at(2)};
    };
}

void Preconfigure::installVPPBundle() {
    installVPPBundle(connectionImport());
}

void Preconfigure::installVPPBundle(const ImportFile& importFile) {
    installVPPBundle(QFUtilities::getPreconfigureDirectory(), importFile, &removeFolder);
}

// The other two overloads end here with their defaults filled in; passing `importFile` and
// `remove` lets a caller replace both the import and the deletion.
void Preconfigure::installVPPBundle(const QString& bundle, const ImportFile& importFile,
                                    const RemoveFolder& remove) {
    if (!QFileInfo(bundle).isDir()) {
        return;
    }
    // Taken before anything else, so that the value recorded at the end describes the bundle as it
    // was found.
    const QString digest = bundleDigest(bundle);
    const QVariantList imported =
        settings()->arrayForKey(QString::fromLatin1(kImportedDigestsKey)).value_or(QVariantList());
    if (imported.contains(digest)) {
        // Imported at an earlier start, whose deletion failed: only the deletion is retried.
        QFLog::notice(kSubsystem,
                      QStringLiteral("preconfigured bundle %1 was imported before").arg(bundle));
        remove(bundle);
        return;
    }
    const QString settingsFile = bundle + QStringLiteral("/settings.plist");
    if (QFileInfo::exists(settingsFile)) {
        QFile file(settingsFile);
        const QFResult<QVariant> loaded =
            file.open(QIODevice::ReadOnly)
                ? QFPropertyList::parse(file.readAll())
                : QFResult<QVariant>(QFError{QStringLiteral("posix"), EACCES,
                                             QStringLiteral("read ") + settingsFile});
        // The top level must be a dictionary. Returning here comes before any change to settings
        // or connections and before the digest is recorded, so the next start tries the whole
        // bundle again. A bundle without this file simply skips the step.
        if (!loaded.ok() || loaded.value().typeId() != QMetaType::QVariantMap) {
            // Left for the next start, untouched.
            QFLog::error(kSubsystem, QStringLiteral("unreadable %1").arg(settingsFile));
            return;
        }
        loadSettings(loaded.value().toMap());
    }

    // The root node exists only in memory, to let the recursive functions treat the top level like
    // any folder; just its list of children is stored.
    QVariantMap root = folderNode(QStringLiteral("root"));
    root.insert(
        kChildren,
        settings()->mutableArrayForKey(QStringLiteral("ConnectionOrder")).value_or(QVariantList()));
    ExistingConnections index = readInExistingConnectionNames();
    const auto importInto = [&](const QString& name, bool overwrite, bool setAutoUpdate) {
        importFolder(bundle + QLatin1Char('/') + name, root, index.nameList, index.nameToConnection,
                     overwrite, setAutoUpdate, importFile, root);
    };

    const QString connections = bundle + QStringLiteral("/Connections");
    if (folderHasConnections(connections)) {
        // With no existing connections there is nothing to overwrite, so the user is not asked.
        if (index.nameList.isEmpty()) {
            importInto(QStringLiteral("Connections"), false, false);
        } else {
            const int answer = QFUtilities::displayAlertWithTitle(
                QFLocalizedStrings::textNamingClient(QStringLiteral("Import Bundled Connections?")),
                QFLocalizedStrings::textNamingClient(QStringLiteral(
                    "This copy of Tolvane has been bundled with one or more connections. Would you "
                    "like to overwrite your existing connections with the bundled connection/s, or "
                    "append them to your connection list without removing your existing "
                    "connection/s?")),
                QFLocalizedStrings::text(QStringLiteral("Overwrite")),
                QFLocalizedStrings::text(QStringLiteral("Ignore")),
                QFLocalizedStrings::text(QStringLiteral("Append")));
            // Any answer other than the first or third button imports nothing from "Connections".
            // The bundle is still recorded and deleted further down, so the question does not
            // return for it.
            if (answer == kAlertFirstButton) {
                importInto(QStringLiteral("Connections"), true, false);
            } else if (answer == kAlertThirdButton) {
                importInto(QStringLiteral("Connections"), false, false);
            }
        }
    }
    // Runs without asking. The index still describes the connections found before the import, less
    // those replaced since, so profiles just added from "Connections" are not replaced here.
    if (folderHasConnections(bundle + QStringLiteral("/Connections-Overwrite"))) {
        importInto(QStringLiteral("Connections-Overwrite"), true, false);
    }
    if (folderHasConnections(bundle + QStringLiteral("/Connections-Append"))) {
        importInto(QStringLiteral("Connections-Append"), false, false);
    }
    if (folderHasConnections(bundle + QStringLiteral("/Connections-Updatable"))) {
        // Existing updatable connections go even if the bundle has no successor of the same name,
        // but only when it brings updatable profiles at all.
        for (const ConnectionKey& key : std::as_const(index.updatableList)) {
            deleteConnection(key, root);
        }
        // The deletions above did not touch the index, so it is read anew; otherwise names of
        // deleted connections would still count as in use.
        index = readInExistingConnectionNames();
        importInto(QStringLiteral("Connections-Updatable"), true, true);
    }
    importMenuItems(bundle);

    QVariantList digests = imported;
    digests.append(digest);
    // Recorded even if single profiles were refused, so those are not retried. Writing it before
    // the deletion means that a failed deletion leads to another deletion attempt at the next
    // start, not to a second import.
    settings()->setObject(digests, QString::fromLatin1(kImportedDigestsKey));
    if (!remove(bundle)) {
        QFLog::error(kSubsystem, QStringLiteral("could not delete the preconfigured bundle %1; "
                                                "it will not be imported again")
                                     .arg(bundle));
    }
    settings()->setObject(root.value(kChildren).toList(), QStringLiteral("ConnectionOrder"));
}
