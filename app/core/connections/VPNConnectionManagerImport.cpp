/** @brief VPNConnectionManager: folder imports and the update feed's packages. */
#include "app/core/connections/VPNConnectionManager.h"

#include "app/core/connections/VPNGUIConnection.h"
#include "app/core/import/ConnectionImporter.h"
#include "app/core/import/ProfileFolderListing.h"
#include "app/core/menu/MenuObject.h"
#include "app/core/support/QFMainQueue.h"
#include "app/core/support/QFUtilities.h"
#include "framework/config/QFVPNConfiguration.h"
#include "framework/core/QFLog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <thread>

namespace {

const QString kSubsystem = QStringLiteral("manager");

/// Folders nested deeper than this in a package are left out: the tree and its menus stay
/// within what a person can use, whatever the package holds.
constexpr int kFolderDepthLimit = 16;

bool marksAutomaticUpdate(const VPNGUIConnection& connection) {
    return connection.getVPNConfiguration().getFirstParameterForMetaCommand(
               QStringLiteral("autoupdate")) == QStringLiteral("true");
}

/// Copies the files and folders below `from` into the new folder `to`; links are not followed.
void copyFolder(const QString& from, const QString& to) {
    QDir().mkpath(to);
    const QFileInfoList entries =
        QDir(from).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    for (const QFileInfo& entry : entries) {
        const QString target = to + QLatin1Char('/') + entry.fileName();
        if (entry.isSymLink()) {
            continue;
        }
        if (entry.isDir()) {
            copyFolder(entry.absoluteFilePath(), target);
        } else if (entry.isFile()) {
            (void)QFile::copy(entry.absoluteFilePath(), target); // a backup is best effort
        }
    }
}

/// The connection node named `id`; folders never count, whatever their name.
std::shared_ptr<MenuObject> connectionNode(const MenuObject& folder, const QString& id) {
    for (const auto& child : folder.getSubObjects()) {
        if (!child->isFolder() && child->getName() == id) {
            return child;
        }
        if (child->isFolder()) {
            if (auto found = connectionNode(*child, id)) {
                return found;
            }
        }
    }
    return nullptr;
}

/// The node to delete for `node`: itself, or the highest folder below the root that holds
/// nothing else.
std::shared_ptr<MenuObject> nodeToDelete(const std::shared_ptr<MenuObject>& node) {
    std::shared_ptr<MenuObject> target = node;
    for (;;) {
        const auto parent = target->getParentObject();
        if (!parent || !parent->getParentObject() || parent->getSubObjects().size() != 1) {
            return target;
        }
        target = parent;
    }
}

} // namespace

void VPNConnectionManager::importFolder(const QString& folder,
                                        const std::shared_ptr<MenuObject>& node) {
    const auto target = node ? node : getMenuStructure();
    if (!target) {
        QFLog::error(kSubsystem, QStringLiteral("import %1: no connection tree").arg(folder));
        return;
    }
    importFolderAtDepth(folder, target, 0);
    // The folders made last were never stored with a connection.
    saveMenuStructure();
}

void VPNConnectionManager::importFolderAtDepth(const QString& folder,
                                               const std::shared_ptr<MenuObject>& node, int depth) {
    // Each item goes to the start of the node, so walking backwards keeps the name order.
    const QList<ProfileFolderListing::Entry> entries = ProfileFolderListing::list(folder);
    for (auto entry = entries.crbegin(); entry != entries.crend(); ++entry) {
        const bool isFolder = entry->kind == ProfileFolderListing::Kind::ProfileFolder ||
                              entry->kind == ProfileFolderListing::Kind::Folder;
        if (isFolder && depth >= kFolderDepthLimit) {
            QFLog::notice(kSubsystem,
                          QStringLiteral("import %1: nested too deep, left out").arg(entry->path));
            continue;
        }
        switch (entry->kind) {
        case ProfileFolderListing::Kind::ProfileFolder:
            importFolderAtDepth(entry->path, node, depth + 1);
            break;
        case ProfileFolderListing::Kind::Folder: {
            const auto child = MenuObject::objectWithName(entry->name, MenuObject::kFolderType);
            node->insertObject(child, 0);
            importFolderAtDepth(entry->path, child, depth + 1);
            break;
        }
        case ProfileFolderListing::Kind::Bundle:
        case ProfileFolderListing::Kind::ProfileFile:
            importProfileOfFolder(entry->profile(), node);
            break;
        }
    }
}

void VPNConnectionManager::importProfileOfFolder(const QString& profile,
                                                 const std::shared_ptr<MenuObject>& node) {
    if (profile.isEmpty()) {
        QFLog::notice(kSubsystem, QStringLiteral("import: a bundle without its profile"));
        return;
    }
    ConnectionImporter::Options options;
    options.alertOnError = true;
    options.forceAutomaticUpdates = true;
    options.createConnection = false;
    // A package comes from a server: its profiles may name only files beside them.
    options.confineReferencedFiles = true;
    const auto imported = ConnectionImporter(*this).importConfigurationFile(profile, options);
    if (imported && imported->size() == 3) {
        createConnectionWithId(imported->at(0), imported->at(2), 0, node);
    }
}

bool VPNConnectionManager::processUpdatedConnections(const QString& folder) {
    const auto root = getMenuStructure();
    if (!root) {
        QFLog::error(kSubsystem, QStringLiteral("connection update: no connection tree"));
        return false;
    }
    // A package without a single profile would only delete: it is refused before anything
    // goes down.
    if (!ProfileFolderListing::holdsProfiles(folder)) {
        QFLog::error(
            kSubsystem,
            QStringLiteral("connection update: the package %1 holds no profile").arg(folder));
        return false;
    }
    QList<std::pair<QString, std::shared_ptr<VPNGUIConnection>>> updatable;
    {
        const std::scoped_lock lock(m_listLock);
        for (const auto& connection : std::as_const(m_connectionList)) {
            if (marksAutomaticUpdate(*connection)) {
                updatable.append({idForConnectionLocked(*connection), connection});
            }
        }
    }
    for (const auto& [id, connection] : std::as_const(updatable)) {
        if (connection->getState() == VPNGUIConnection::Connected) {
            connection->disconnect();
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + m_disconnectWaitLimit.load();
    while (std::chrono::steady_clock::now() < deadline &&
           std::any_of(updatable.cbegin(), updatable.cend(),
                       [](const auto& each) { return each.second->isActive(); })) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    const QString backup =
        QFUtilities::applicationSupportDirectory() + QStringLiteral("/AutoUpdateBackup");
    QDir(backup).removeRecursively();
    if (!QDir().mkpath(backup)) {
        QFLog::error(kSubsystem, QStringLiteral("connection update: cannot make %1").arg(backup));
        return false;
    }
    // The tree's deletions hop to the main thread, so no list lock is held here; the snapshot
    // above names what goes.
    for (auto each = updatable.crbegin(); each != updatable.crend(); ++each) {
        const auto& [id, connection] = *each;
        copyFolder(connection->getVPNConfiguration().getSavePathParentDirectory(),
                   backup + QLatin1Char('/') + id);
        if (const auto node = connectionNode(*root, id)) {
            nodeToDelete(node)->deleteSelf();
        }
    }
    QFMainQueue::performSync([&] { importFolder(folder, root); });
    QFLog::notice(kSubsystem, QStringLiteral("Connection update completed"));
    return true;
}
