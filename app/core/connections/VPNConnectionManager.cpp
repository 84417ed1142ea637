/*
 * Keeps the connections loaded from disk, the order they are listed in and, once built, the menu
 * tree that shows them. manager() creates the object and loads it: one connection per usable
 * profile folder, then the stored order cut down to the ids found. createMenuStructure() builds
 * the tree from that order, and later changes to the arrangement go through the tree. m_listLock
 * guards the list, the id hash, the order and the tree pointer. Additions, removals and edits are
 * announced by a queued connectionsChanged.
 */
#include "app/core/connections/VPNConnectionManager.h"

#include "app/core/connections/OstrelleVPNGUIConnection.h"
#include "app/core/keychain/QFKeychain.h"
#include "app/core/menu/MenuObject.h"
#include "app/core/support/QFUtilities.h"
#include "framework/config/QFOstrelleConfiguration.h"
#include "framework/config/preferences/QFPreferences.h"
#include "framework/core/QFLog.h"

#include <QDir>
#include <QFileInfo>
#include <QMetaObject>

namespace {

const QString kSubsystem = QStringLiteral("manager");
const QString kVendorType = QStringLiteral("ostrellessl");
const QString kConnectionOrder = QStringLiteral("ConnectionOrder");
const QString kType = QStringLiteral("type");
const QString kName = QStringLiteral("name");
const QString kChildren = QStringLiteral("children");
const QString kFolder = QStringLiteral("folder");

bool isFolderItem(const QVariantMap& item) {
    return item.value(kType).toString() == kFolder;
}

// Searches folders to any depth. A folder's own name is not compared, so a folder called "1" does
// not hide a connection with the id "1".
bool orderHoldsId(const QVariantList& order, const QString& id) {
    for (const QVariant& entry : order) {
        const QVariantMap item = entry.toMap();
        if (isFolderItem(item) ? orderHoldsId(item.value(kChildren).toList(), id)
                               : item.value(kName).toString() == id) {
            return true;
        }
    }
    return false;
}

// A connection carries an empty child list so that its item has the same three keys as a folder's.
QVariantMap connectionItem(const QString& type, const QString& id) {
    return {{kType, type}, {kName, id}, {kChildren, QVariantList()}};
}

} // namespace

// Loading cannot move into the constructor: addConnection calls shared_from_this, which works only
// once a shared pointer owns the object.
std::shared_ptr<VPNConnectionManager> VPNConnectionManager::manager() {
    auto manager = std::make_shared<VPNConnectionManager>();
    manager->loadConnections();
    return manager;
}

VPNConnectionManager::VPNConnectionManager() = default;

VPNConnectionManager::~VPNConnectionManager() = default;

// generateConnectionIdRaw spells the same folder name, "OstrelleSSL", in its own list; the two
// must stay equal for used ids to be noticed.
QString VPNConnectionManager::ostrelleProfilesDirectory() {
    return QFUtilities::applicationSupportDirectory() + QStringLiteral("/OstrelleSSL");
}

// Loading.

void VPNConnectionManager::loadConnections() {
    // The profiles on disk decide what exists and the stored order only arranges them, so the
    // profiles must be loaded first.
    loadOstrelleConnections();
    const auto stored = QFPreferences::userPreferences()->mutableArrayForKey(kConnectionOrder);
    QHash<QString, bool> ids;
    QList<std::pair<QString, QString>> loaded;
    {
        // Ids and types are copied out so that pruning and appending run without the lock.
        const std::scoped_lock lock(m_listLock);
        for (auto it = m_idToConnection.cbegin(); it != m_idToConnection.cend(); ++it) {
            ids.insert(it.key(), true);
            loaded.append({it.key(), it.value()->getVPNProtocol()});
        }
    }
    QVariantList order = prunedOrder(stored.value_or(QVariantList()), ids);
    for (const auto& [id, type] : std::as_const(loaded)) {
        // Connections the stored order does not mention go to the end of the top level. Several
        // such newcomers follow the hash's iteration order, which is not sorted. The result is not
        // written back here.
        if (!orderHoldsId(order, id)) {
            order.append(connectionItem(type, id));
        }
    }
    const std::scoped_lock lock(m_listLock);
    m_connectionOrder = order;
}

void VPNConnectionManager::loadOstrelleConnections() {
    const QDir folder(ostrelleProfilesDirectory());
    // Links are listed as themselves and never followed, so nothing outside the folder is read
    // or removed.
    const QFileInfoList entries =
        folder.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo& entry : entries) {
        const QString id = entry.fileName();
        // The link test is needed beside isDir(), which is also true for a link to a folder. Names
        // starting with a dot are passed over, neither loaded nor removed.
        if (entry.isSymLink() || !entry.isDir() || id.startsWith(QLatin1Char('.'))) {
            continue;
        }
        const QFileInfo profile(entry.absoluteFilePath() + QStringLiteral("/config.conf"));
        // exists() follows links and is false for a dangling one. The second test keeps such a
        // folder from being deleted as empty; it is logged and skipped below instead.
        if (!profile.exists() && !profile.isSymLink()) {
            // A folder without a profile is what an interrupted removal leaves behind.
            if (!QDir(entry.absoluteFilePath()).removeRecursively()) {
                QFLog::error(kSubsystem,
                             QStringLiteral("remove %1: failed").arg(entry.absoluteFilePath()));
            }
            continue;
        }
        if (profile.isSymLink() || !profile.isFile() || !profile.isReadable() ||
            !entry.isReadable()) {
            QFLog::error(kSubsystem, QStringLiteral("load %1: not a readable profile, skipped")
                                         .arg(profile.absoluteFilePath()));
            continue;
        }
        addConnection(id, makeConnection(id));
    }
}

// Does not check the file itself; both callers first make sure that config.conf is a readable
// regular file and not a link.
std::shared_ptr<OstrelleVPNGUIConnection>
VPNConnectionManager::makeConnection(const QString& id) const {
    return OstrelleVPNGUIConnection::connectionWithConfiguration(
        QFVPNConfiguration::configurationWithFile<QFOstrelleConfiguration>(
            ostrelleProfilesDirectory() + QLatin1Char('/') + id + QStringLiteral("/config.conf")));
}

// The id must be new: a repeated one would replace the hash entry while the list kept the earlier
// connection too.
void VPNConnectionManager::addConnection(const QString& id,
                                         std::shared_ptr<VPNGUIConnection> connection) {
    // The delegate is set before the connection is published in the list, so whoever finds it
    // there gets one that already reports to the manager.
    connection->setDelegate(
        std::static_pointer_cast<QFVPNGUIConnectionDelegate>(shared_from_this()));
    const std::scoped_lock lock(m_listLock);
    m_connectionList.append(connection);
    m_idToConnection.insert(id, std::move(connection));
}

// Drops entries whose connection no longer exists and keeps folders, even when they end up empty.
// With ids "1" and "3", an order of 1, a folder holding 2 and 3, and 4 becomes 1 and the folder
// holding 3.
QVariantList VPNConnectionManager::prunedOrder(const QVariantList& order,
                                               const QHash<QString, bool>& ids) {
    QVariantList kept;
    for (const QVariant& entry : order) {
        if (entry.typeId() != QMetaType::QVariantMap) {
            continue;
        }
        QVariantMap item = entry.toMap();
        const QVariant name = item.value(kName);
        // A missing child list counts as an empty one; only a value of another type makes the item
        // malformed.
        const QVariant children = item.value(kChildren, QVariantList());
        if (name.typeId() != QMetaType::QString || name.toString().isEmpty() ||
            children.typeId() != QMetaType::QVariantList) {
            QFLog::error(kSubsystem,
                         QStringLiteral("read ConnectionOrder: a malformed item is dropped"));
            continue;
        }
        if (isFolderItem(item)) {
            item.insert(kChildren, prunedOrder(children.toList(), ids));
            kept.append(item);
        } else if (ids.contains(name.toString())) {
            kept.append(item);
        }
    }
    return kept;
}

QVariantList VPNConnectionManager::connectionOrder() const {
    const std::scoped_lock lock(m_listLock);
    return m_connectionOrder;
}

// A failed write is only logged. The order in memory is not touched here, so it stays in use for
// the session.
void VPNConnectionManager::saveConnectionOrder(const QVariantList& order) {
    const auto settings = QFPreferences::userPreferences();
    settings->setObject(order, kConnectionOrder);
    if (const auto saved = settings->synchronize(); !saved.ok()) {
        QFLog::error(kSubsystem, saved.error().message);
    }
}

// Identifiers.

QString VPNConnectionManager::generateNewId() const {
    const std::scoped_lock lock(m_listLock);
    for (qint64 number = 1;; ++number) {
        const QString id = QString::number(number);
        if (!m_idToConnection.contains(id)) {
            return id;
        }
    }
}

// Looks at the names on disk in five profile folders rather than at the loaded connections. An id
// used under any of these kinds is taken, as is one whose profile could not be loaded.
QString VPNConnectionManager::generateConnectionIdRaw() {
    QHash<QString, bool> used;
    const QString data = QFUtilities::applicationSupportDirectory();
    for (const char* kind : {"OpenVPN", "L2TP", "PPTP", "SSTP", "OstrelleSSL"}) {
        const QDir folder(data + QLatin1Char('/') + QLatin1String(kind));
        for (const QString& name :
             folder.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
            used.insert(name, true);
        }
    }
    for (qint64 number = 1;; ++number) {
        if (!used.contains(QString::number(number))) {
            return QString::number(number);
        }
    }
}

// Connections.

bool VPNConnectionManager::createConnectionWithId(const QString& id, const QString& type,
                                                  qsizetype position,
                                                  const std::shared_ptr<MenuObject>& parentFolder) {
    // The type is compared in lower case, so "OstrelleSSL" is accepted; the stored item gets the
    // lower-case form either way.
    if (type.toLower() != kVendorType) {
        return false;
    }
    const QFileInfo profile(ostrelleProfilesDirectory() + QLatin1Char('/') + id +
                            QStringLiteral("/config.conf"));
    // The profile must already be on disk. A refused id returns false before anything is
    // registered, saved or announced.
    if (id.isEmpty() || id.contains(QLatin1Char('/')) || profile.isSymLink() || !profile.isFile() ||
        !profile.isReadable()) {
        return false;
    }
    addConnection(id, makeConnection(id));
    // With a tree, the item goes into the given folder or the root, and the tree saves the
    // arrangement. Before the tree exists the plain order is edited and saved instead;
    // `parentFolder` plays no part there.
    if (const auto root = getMenuStructure()) {
        (parentFolder ? parentFolder : root)
            ->insertObject(MenuObject::objectWithName(id, kVendorType), position);
        root->savePreferences();
    } else {
        QVariantList order;
        {
            const std::scoped_lock lock(m_listLock);
            const QVariantMap item = connectionItem(kVendorType, id);
            // A position outside the list means the end. With 3 items, 0 to 3 insert at that
            // place, while -1 and 4 append.
            if (position < 0 || position > m_connectionOrder.size()) {
                m_connectionOrder.append(item);
            } else {
                m_connectionOrder.insert(position, item);
            }
            order = m_connectionOrder;
        }
        saveConnectionOrder(order);
    }
    // Queued, so listeners run later from the event loop of the manager's thread and not inside
    // this call.
    QMetaObject::invokeMethod(this, &VPNConnectionManager::connectionsChanged,
                              Qt::QueuedConnection);
    return true;
}

// The menu item is refreshed only when the name differs from `oldName`, but the change is
// announced for other edits as well.
void VPNConnectionManager::connectionEdited(VPNGUIConnection& connection, const QString& oldName) {
    if (const QString name = connection.getName(); name != oldName) {
        updateMenuItemForConnection(getIdForConnection(connection), connection.getState(), name);
    }
    QMetaObject::invokeMethod(this, &VPNConnectionManager::connectionsChanged,
                              Qt::QueuedConnection);
}

// Takes the connection out of the hash and the list only; it does not disconnect it or touch its
// files, credentials or menu item. An unknown id returns without an announcement.
void VPNConnectionManager::removeConnectionById(const QString& id) {
    {
        const std::scoped_lock lock(m_listLock);
        const auto connection = m_idToConnection.take(id);
        if (!connection) {
            return;
        }
        m_connectionList.removeAll(connection);
    }
    QMetaObject::invokeMethod(this, &VPNConnectionManager::connectionsChanged,
                              Qt::QueuedConnection);
}

// The connection tree.

std::shared_ptr<MenuObject> VPNConnectionManager::createMenuStructure(
    std::shared_ptr<MenuObjectItem> rootItem, std::shared_ptr<MenuObjectMenu> statusMenu,
    std::shared_ptr<MenuObjectMenu> detailsMenu, std::shared_ptr<MenuObjectMenus> menus) {
    auto root = MenuObject::rootWithMenus(
        std::move(rootItem), std::move(statusMenu), std::move(detailsMenu), std::move(menus),
        std::static_pointer_cast<MenuObjectDelegate>(shared_from_this()));
    QVariantList order;
    {
        const std::scoped_lock lock(m_listLock);
        // The root is published before its items are made, so getMenuStructure already returns it
        // while createObjectsFromPref runs.
        m_menuStructure = root;
        order = m_connectionOrder;
    }
    // Built outside the list lock: making the items hops to the main thread and asks for names.
    root->createObjectsFromPref(order);
    root->savePreferences();
    return root;
}

std::shared_ptr<MenuObject> VPNConnectionManager::getMenuStructure() const {
    const std::scoped_lock lock(m_listLock);
    return m_menuStructure;
}

void VPNConnectionManager::saveMenuStructure() {
    if (const auto root = getMenuStructure()) {
        root->savePreferences();
    }
}

void VPNConnectionManager::createConnectionFolder() {
    if (const auto root = getMenuStructure()) {
        root->insertObject(
            MenuObject::objectWithName(QStringLiteral("My Folder"), MenuObject::kFolderType));
        root->savePreferences();
    }
    QMetaObject::invokeMethod(this, &VPNConnectionManager::connectionsChanged,
                              Qt::QueuedConnection);
}

void VPNConnectionManager::moveOrderItem(qint64 objectId, const std::shared_ptr<MenuObject>& parent,
                                         qsizetype index) {
    const auto root = getMenuStructure();
    const auto node = root ? root->searchForSubObjectById(objectId) : nullptr;
    const auto target = parent ? parent : root;
    // A folder moved into itself or into one of its own descendants would cut its branch off the
    // tree, so such a move changes nothing.
    const bool intoItself = node && (target.get() == node.get() || node->isSubObject(*target));
    if (node && !intoItself) {
        if (const auto current = node->getParentObject(); current == target) {
            // The index counts positions before the node is taken out. Moving A in A, B, C to
            // index 2 becomes index 1 after the removal, giving B, A, C. A node standing at or
            // after the index needs no shift.
            if (current->getSubObjects().indexOf(node) < index) {
                --index;
            }
        }
        node->remove();
        target->insertObject(node, index);
        root->savePreferences();
    }
    QMetaObject::invokeMethod(this, &VPNConnectionManager::connectionsChanged,
                              Qt::QueuedConnection);
}

std::optional<QString> VPNConnectionManager::connectionDisplayName(const QString& id) const {
    if (const auto connection = getConnectionById(id)) {
        return connection->getName();
    }
    return std::nullopt;
}

void VPNConnectionManager::disconnectIfActiveById(const QString& id) {
    // The look-up has released the list lock by the time disconnect() runs. Delegate calls can
    // arrive on the thread that calls disconnect(), and they may need that lock.
    if (const auto connection = getConnectionById(id); connection && connection->isActive()) {
        connection->disconnect();
    }
}

// Call this while the connection is still registered: the keychain entries are addressed by
// display name as well as id, and after removeConnectionById the name would be empty.
void VPNConnectionManager::deleteConnectionCredentials(const QString& type, const QString& id) {
    const QString name = connectionDisplayName(id).value_or(QString());
    QFKeychain::deleteUsernamePasswordWithProtocol(type, name, id);
    QFKeychain::deletePasswordWithType(QStringLiteral("Private Key"), type, name, id);
}

// Look-ups.

std::shared_ptr<VPNGUIConnection> VPNConnectionManager::getConnectionById(const QString& id) const {
    // An unknown id yields a null pointer, the hash's default value, which callers must check.
    const std::scoped_lock lock(m_listLock);
    return m_idToConnection.value(id);
}

// Names are not keys: if two connections share one, the first in list order is returned.
std::shared_ptr<VPNGUIConnection>
VPNConnectionManager::getConnectionByDisplayName(const QString& name) const {
    const std::scoped_lock lock(m_listLock);
    for (const auto& connection : m_connectionList) {
        if (connection->getName() == name) {
            return connection;
        }
    }
    return nullptr;
}

// The caller must hold m_listLock. Connections are matched by address, not by name, and one that
// is not registered gives an empty string.
QString VPNConnectionManager::idForConnectionLocked(const VPNGUIConnection& connection) const {
    for (auto it = m_idToConnection.cbegin(); it != m_idToConnection.cend(); ++it) {
        if (it.value().get() == &connection) {
            return it.key();
        }
    }
    return {};
}

QString VPNConnectionManager::getIdForConnection(const VPNGUIConnection& connection) const {
    const std::scoped_lock lock(m_listLock);
    return idForConnectionLocked(connection);
}

bool VPNConnectionManager::nameInUse(const QString& name) const {
    return getConnectionByDisplayName(name) != nullptr;
}

qsizetype VPNConnectionManager::connectionCount() const {
    const std::scoped_lock lock(m_listLock);
    return m_connectionList.size();
}

// Returns a copy, so the caller can go through it without the lock; connections added or removed
// afterwards do not show in it.
QList<std::shared_ptr<VPNGUIConnection>> VPNConnectionManager::connections() const {
    const std::scoped_lock lock(m_listLock);
    return m_connectionList;
}

std::shared_ptr<VPNGUIConnection> VPNConnectionManager::getFirstActiveConnection() const {
    const std::scoped_lock lock(m_listLock);
    if (auto active = getFirstActiveConnectionOrNil()) {
        return active;
    }
    return m_connectionList.isEmpty() ? nullptr : m_connectionList.constFirst();
}

std::shared_ptr<VPNGUIConnection> VPNConnectionManager::getFirstActiveConnectionOrNil() const {
    const std::scoped_lock lock(m_listLock);
    for (const auto& connection : m_connectionList) {
        if (connection->isActive()) {
            return connection;
        }
    }
    return nullptr;
}

// True while at least one connection is in either of two states, Connecting or Authenticating; an
// established connection does not count.
bool VPNConnectionManager::connectionInConnectingState() const {
    const std::scoped_lock lock(m_listLock);
    return std::any_of(m_connectionList.cbegin(), m_connectionList.cend(),
                       [](const auto& connection) {
                           const qint64 state = connection->getState();
                           return state == VPNGUIConnection::Connecting ||
                                  state == VPNGUIConnection::Authenticating;
                       });
}

// Counts only connections that are up and take over DNS completely; one still connecting is left
// out whatever its DNS mode.
qsizetype VPNConnectionManager::getDNSFullConnectionCount() const {
    const std::scoped_lock lock(m_listLock);
    return std::count_if(m_connectionList.cbegin(), m_connectionList.cend(),
                         [](const auto& connection) {
                             return connection->getState() == VPNGUIConnection::Connected &&
                                    connection->getDNSMode() == VPNGUIConnection::DNSFull;
                         });
}

std::shared_ptr<VPNGUIConnection> VPNConnectionManager::getMostRecentDNSFullConnection() const {
    const std::scoped_lock lock(m_listLock);
    std::shared_ptr<VPNGUIConnection> candidate;
    for (const auto& connection : m_connectionList) {
        if (connection->getState() != VPNGUIConnection::Connected ||
            connection->getDNSMode() != VPNGUIConnection::DNSFull) {
            continue;
        }
        if (!candidate || (connection->getTimeConnected() < candidate->getTimeConnected() &&
                           !connection->getDNSServers().isEmpty())) {
            candidate = connection;
        }
    }
    return candidate;
}

std::shared_ptr<VPNGUIConnection>
VPNConnectionManager::getConnectionWithExternalAddress(const QString& address, int port,
                                                       int webPort) const {
    const std::scoped_lock lock(m_listLock);
    for (const auto& connection : m_connectionList) {
        // Connections of another class have no such address and are skipped. Address, port and web
        // port must all match, so two profiles for the same host on different ports count as
        // different servers.
        const auto* vendor = dynamic_cast<const OstrelleVPNGUIConnection*>(connection.get());
        if (vendor && vendor->getServerExternalAddress() == address && vendor->getPort() == port &&
            vendor->getWebPort() == webPort) {
            return connection;
        }
    }
    return nullptr;
}

bool VPNConnectionManager::serverExternalAddressInUse(const QString& address, int port,
                                                      int webPort) const {
    return getConnectionWithExternalAddress(address, port, webPort) != nullptr;
}
