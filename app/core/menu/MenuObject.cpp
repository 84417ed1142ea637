/*
 * Keeps a tree of folders and connections and mirrors its changes into two menus, one for status
 * and one for details. Inserting, removing or deleting a node goes through
 * `QFMainQueue::performSync`, which must accept nested calls, because these operations call one
 * another. The root holds the menu factory and the delegate, and other nodes reach them by walking
 * up their parent links, so a node has to be attached before they can be used. A node's lock
 * covers only access to its fields, and two node locks are never held at once. The tree is stored
 * as nested lists in the preferences and rebuilt from them node by node.
 */
#include "app/core/menu/MenuObject.h"

#include "app/core/support/QFLocalizedStrings.h"
#include "app/core/support/QFMainQueue.h"
#include "app/core/support/QFUtilities.h"
#include "framework/config/preferences/QFPreferences.h"
#include "framework/core/QFLog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QVariantMap>

#include <atomic>

namespace {

const QString kSubsystem = QStringLiteral("tree");
const QString kConnectionOrder = QStringLiteral("ConnectionOrder");
const QString kTypeKey = QStringLiteral("type");
const QString kNameKey = QStringLiteral("name");
const QString kChildrenKey = QStringLiteral("children");

// Raised before use, so the first node gets 1. The identifiers are not part of the stored form, so
// a reloaded tree gets new ones.
std::atomic<qint64> g_lastObjectId{0};

// A connection id names a folder inside the data folder: anything that could step out of it is
// never used as a path.
bool isSafeFolderName(const QString& id) {
    // The id is the last path component: an empty one would name the whole folder of its
    // connection type, and ".." the application support directory above it.
    return !id.isEmpty() && id != QStringLiteral(".") && id != QStringLiteral("..") &&
           !id.contains(QLatin1Char('/')) && !id.contains(QChar(0));
}

// Removes `path` and what it holds; a link is removed itself, never followed.
bool removeDataFolder(const QString& path) {
    const QFileInfo info(path);
    // This test has to come first, because `isDir` follows links and would also be true for a link
    // to a folder.
    if (info.isSymLink()) {
        return QFile::remove(path);
    }
    // False for a missing path or a plain file too, which the caller then logs as a failed
    // deletion.
    return info.isDir() && QDir(path).removeRecursively();
}

} // namespace

const QString MenuObject::kFolderType = QStringLiteral("folder");

// Only a null type becomes "openvpn"; an empty string that is not null is kept as it is.
MenuObject::MenuObject(Passkey, const QString& name, const QString& type)
    : m_type(type.isNull() ? QStringLiteral("openvpn") : type), m_uniqueID(++g_lastObjectId),
      m_name(name) {}

// Nodes must be owned by a `shared_ptr`, since `treeRoot`, `remove` and `insertObject` derive
// shared or weak pointers from `this`.
std::shared_ptr<MenuObject> MenuObject::objectWithName(const QString& name, const QString& type) {
    return std::make_shared<MenuObject>(Passkey{}, name, type);
}

std::shared_ptr<MenuObject> MenuObject::rootWithMenus(std::shared_ptr<MenuObjectItem> rootItem,
                                                      std::shared_ptr<MenuObjectMenu> statusMenu,
                                                      std::shared_ptr<MenuObjectMenu> detailsMenu,
                                                      std::shared_ptr<MenuObjectMenus> menus,
                                                      std::weak_ptr<MenuObjectDelegate> delegate) {
    // The root is a folder whose submenus are handed in instead of made by the factory, so its
    // children land directly in the given menus.
    auto root = objectWithName(QStringLiteral("Tolvane"), kFolderType);
    const std::scoped_lock lock(root->m_lock);
    root->m_cocoaMenuItem = std::move(rootItem);
    root->m_cocoaSubMenu = std::move(statusMenu);
    root->m_detailsSubMenu = std::move(detailsMenu);
    root->m_menus = std::move(menus);
    root->m_delegate = std::move(delegate);
    return root;
}

// Field access.

QString MenuObject::getName() const {
    const std::scoped_lock lock(m_lock);
    return m_name;
}

QList<std::shared_ptr<MenuObject>> MenuObject::getSubObjects() const {
    const std::scoped_lock lock(m_lock);
    return m_subObjects;
}

std::shared_ptr<MenuObject> MenuObject::getParentObject() const {
    const std::scoped_lock lock(m_lock);
    // The parent link is weak, so parent and child do not keep each other alive. Null means a
    // root, a detached node or a parent that is gone.
    return m_parentObject.lock();
}

std::shared_ptr<MenuObjectItem> MenuObject::getCocoaMenuItem() const {
    const std::scoped_lock lock(m_lock);
    return m_cocoaMenuItem;
}

std::shared_ptr<MenuObjectMenu> MenuObject::getCocoaSubMenu() const {
    const std::scoped_lock lock(m_lock);
    return m_cocoaSubMenu;
}

std::shared_ptr<MenuObjectItem> MenuObject::getDetailsMenuItem() const {
    const std::scoped_lock lock(m_lock);
    return m_detailsMenuItem;
}

std::shared_ptr<MenuObjectMenu> MenuObject::getDetailsSubMenu() const {
    const std::scoped_lock lock(m_lock);
    return m_detailsSubMenu;
}

// For a detached subtree this is its topmost node, which normally has neither menu factory nor
// delegate.
std::shared_ptr<MenuObject> MenuObject::treeRoot() {
    auto node = shared_from_this();
    while (auto parent = node->getParentObject()) {
        node = std::move(parent);
    }
    return node;
}

void MenuObject::setName(const QString& name) {
    QFMainQueue::performSync([&] {
        {
            // The lock ends before the item getters run, as they take it themselves.
            const std::scoped_lock lock(m_lock);
            m_name = name;
        }
        for (const auto& item : {getCocoaMenuItem(), getDetailsMenuItem()}) {
            if (item) {
                item->setTitle(name);
            }
        }
    });
}

// Changes.

bool MenuObject::holdsChild(const std::shared_ptr<MenuObject>& child) const {
    const std::scoped_lock lock(m_lock);
    return m_subObjects.contains(child);
}

// A negative or too large position appends: with three children, -1 and 5 both become 3, while 1
// stays 1.
void MenuObject::insertObject(const std::shared_ptr<MenuObject>& child, qsizetype position) {
    // A node under itself would make every walk of the tree endless.
    if (!child || child.get() == this || child->isSubObject(*this)) {
        return;
    }
    QFMainQueue::performSync([&] {
        // The child leaves its former parent before the index is worked out, so a move within one
        // folder counts positions without it. Moving A to position 2 in A, B, C first leaves B, C
        // and then gives B, C, A.
        if (const auto formerParent = child->getParentObject()) {
            formerParent->removeObject(child);
        }
        qsizetype index = 0;
        {
            const std::scoped_lock lock(m_lock);
            const qsizetype count = m_subObjects.size();
            index = (position < 0 || position > count) ? count : position;
            m_subObjects.insert(index, child);
        }
        {
            const std::scoped_lock lock(child->m_lock);
            child->m_parentObject = weak_from_this();
        }
        // A node that was in a menu before keeps its items and submenus, so its descendants need
        // no new ones. Otherwise items are made for this node alone, not for children it already
        // has.
        if (child->getCocoaMenuItem() || child->getDetailsMenuItem()) {
            insertMenuForObject(child, index);
        } else {
            createMenuForObject(child, index);
        }
    });
}

// The caller has checked that the child is held here. The child keeps its item fields, which lets
// a later `insertObject` reuse them.
void MenuObject::detachChild(const std::shared_ptr<MenuObject>& child) {
    removeMenuForObject(child);
    {
        const std::scoped_lock lock(m_lock);
        m_subObjects.removeAll(child);
    }
    const std::scoped_lock lock(child->m_lock);
    child->m_parentObject.reset();
}

void MenuObject::removeObject(const std::shared_ptr<MenuObject>& child) {
    QFMainQueue::performSync([&] {
        // Without this check, a child of another folder would lose its parent link while still
        // being listed there.
        if (child && holdsChild(child)) {
            detachChild(child);
        }
    });
}

void MenuObject::remove() {
    if (const auto parent = getParentObject()) {
        // The shared pointer made here keeps this node alive while its parent lets go of it.
        parent->removeObject(shared_from_this());
    }
}

void MenuObject::deleteObject(const std::shared_ptr<MenuObject>& child) {
    QFMainQueue::performSync([&] {
        if (!child || !holdsChild(child)) {
            return;
        }
        if (!child->isFolder()) {
            deleteConnectionData(*child);
        }
        // This is a copy of the list, so the children can be detached from the original during the
        // loop.
        const auto grandchildren = child->getSubObjects();
        for (auto it = grandchildren.crbegin(); it != grandchildren.crend(); ++it) {
            child->deleteObject(*it);
        }
        // Detaching comes last: the nodes below find the delegate through `treeRoot`, and that
        // walk would stop at this child if it were already detached.
        detachChild(child);
    });
}

void MenuObject::deleteSelf() {
    if (const auto parent = getParentObject()) {
        parent->deleteObject(shared_from_this());
    }
}

// A connection's name serves as its id. The connection is ended before its files go, and a failed
// file removal is logged without holding back the credentials and the list entry.
void MenuObject::deleteConnectionData(const MenuObject& connection) {
    const QString id = connection.getName();
    std::shared_ptr<MenuObjectDelegate> delegate;
    {
        // The delegate is copied out under the lock and called after its release, so it can call
        // back into the tree.
        const auto root = treeRoot();
        const std::scoped_lock lock(root->m_lock);
        delegate = root->m_delegate.lock();
    }
    if (delegate) {
        delegate->disconnectIfActiveById(id);
    }
    const QString folderName = dataFolderNameForType(connection.getType());
    // A type without a known folder name has no files removed, but the delegate is still told.
    if (!folderName.isEmpty()) {
        const QString path = QFUtilities::applicationSupportDirectory() + QLatin1Char('/') +
                             folderName + QLatin1Char('/') + id;
        // The name check comes first, so a rejected id never reaches the removal; both failures
        // end in the same warning.
        if (!isSafeFolderName(id) || !removeDataFolder(path)) {
            QFLog::warning(
                kSubsystem,
                QStringLiteral("Warning: The connection data at \"%1\" could not be deleted")
                    .arg(path));
        }
    }
    if (delegate) {
        delegate->deleteConnectionCredentials(connection.getType(), id);
        delegate->removeConnectionById(id);
    }
}

// Menus (main thread).

qsizetype MenuObject::detailsIndex(qsizetype position) const {
    // The root's drop-down is the drop-down itself, whose title item stays at index 0.
    return getParentObject() ? position : position + 1;
}

void MenuObject::createMenuForObject(const std::shared_ptr<MenuObject>& child, qsizetype position) {
    std::shared_ptr<MenuObjectMenus> menus;
    std::shared_ptr<MenuObjectDelegate> delegate;
    {
        const auto root = treeRoot();
        const std::scoped_lock lock(root->m_lock);
        menus = root->m_menus;
        delegate = root->m_delegate.lock();
    }
    // A tree without a menu factory still works as plain data.
    if (!menus) {
        return;
    }
    const auto statusMenu = getCocoaSubMenu();
    const auto detailsMenu = getDetailsSubMenu();
    // The items get a weak pointer because the node itself owns them; a strong one could form a
    // cycle that never frees either.
    const std::weak_ptr<MenuObject> node = child;
    if (child->isFolder()) {
        const QString title = child->getName();
        MenuObjectMenus::FolderItem status;
        MenuObjectMenus::FolderItem details;
        if (statusMenu) {
            status = menus->makeFolderItem(MenuObjectMenuKind::Status, title, node);
            statusMenu->insertItem(status.item, position);
        }
        if (detailsMenu) {
            details = menus->makeFolderItem(MenuObjectMenuKind::Details, title, node);
            // Directly under the root, position 0 becomes index 1 here, while the status menu uses
            // 0; inside a folder both use 0.
            detailsMenu->insertItem(details.item, detailsIndex(position));
        }
        const std::scoped_lock lock(child->m_lock);
        // Where a menu is absent, its item and submenu stay null. The submenus stored here receive
        // the items of this folder's own children later.
        child->m_cocoaMenuItem = status.item;
        child->m_cocoaSubMenu = status.submenu;
        child->m_detailsMenuItem = details.item;
        child->m_detailsSubMenu = details.submenu;
        return;
    }
    // The delegate turns the id into a display name; without a delegate or a name the placeholder
    // is shown.
    const std::optional<QString> name =
        delegate ? delegate->connectionDisplayName(child->getName()) : std::nullopt;
    const QString display =
        name.value_or(QFLocalizedStrings::text(QStringLiteral("Unnamed Connection")));
    std::shared_ptr<MenuObjectItem> statusItem;
    std::shared_ptr<MenuObjectItem> detailsItem;
    if (statusMenu) {
        statusItem = menus->makeConnectionItem(
            MenuObjectMenuKind::Status,
            QFLocalizedStrings::textNamingConnection(QStringLiteral("CONNECT"), display), node);
        statusMenu->insertItem(statusItem, position);
    }
    if (detailsMenu) {
        detailsItem = menus->makeConnectionItem(MenuObjectMenuKind::Details, display, node);
        detailsMenu->insertItem(detailsItem, detailsIndex(position));
    }
    const std::scoped_lock lock(child->m_lock);
    child->m_cocoaMenuItem = statusItem;
    child->m_detailsMenuItem = detailsItem;
}

// Only existing items are placed; a node that lacks an item for one of the menus does not get one
// here.
void MenuObject::insertMenuForObject(const std::shared_ptr<MenuObject>& child, qsizetype position) {
    if (const auto statusMenu = getCocoaSubMenu(); statusMenu && child->getCocoaMenuItem()) {
        statusMenu->insertItem(child->getCocoaMenuItem(), position);
    }
    if (const auto detailsMenu = getDetailsSubMenu(); detailsMenu && child->getDetailsMenuItem()) {
        detailsMenu->insertItem(child->getDetailsMenuItem(), detailsIndex(position));
    }
}

void MenuObject::removeMenuForObject(const std::shared_ptr<MenuObject>& child) {
    if (const auto statusMenu = getCocoaSubMenu(); statusMenu && child->getCocoaMenuItem()) {
        statusMenu->removeItem(child->getCocoaMenuItem());
    }
    if (const auto detailsMenu = getDetailsSubMenu(); detailsMenu && child->getDetailsMenuItem()) {
        detailsMenu->removeItem(child->getDetailsMenuItem());
    }
}

// Stored form.

QVariantList MenuObject::generatePreference() const {
    // The node itself is not included, only what lies below it. A folder "Work" holding "a" gives
    // one entry for "Work" whose children list has one entry for "a", itself with an empty
    // children list.
    QVariantList items;
    for (const auto& child : getSubObjects()) {
        items.append(QVariantMap{{kTypeKey, child->getType()},
                                 {kNameKey, child->getName()},
                                 {kChildrenKey, child->generatePreference()}});
    }
    return items;
}

// Adds to the children already present. An entry that is not a map, or has no string as its name,
// is skipped together with everything under it.
void MenuObject::createObjectsFromPref(const QVariantList& items) {
    for (const QVariant& entry : items) {
        if (entry.typeId() != QMetaType::QVariantMap) {
            continue;
        }
        const QVariantMap item = entry.toMap();
        const QVariant name = item.value(kNameKey);
        if (name.typeId() != QMetaType::QString) {
            continue;
        }
        const QVariant type = item.value(kTypeKey);
        auto node = objectWithName(
            name.toString(), type.typeId() == QMetaType::QString ? type.toString() : QString());
        // The folder goes in before its children are read, so its submenus exist and the root can
        // be reached when they are inserted.
        insertObject(node);
        if (node->isFolder()) {
            const QVariant children = item.value(kChildrenKey);
            if (children.typeId() == QMetaType::QVariantList) {
                node->createObjectsFromPref(children.toList());
            }
        }
    }
}

// Stores what lies below this node as the entire order, so it has to be called on the root; on a
// folder it would replace the stored tree with that folder's part.
void MenuObject::savePreferences() const {
    const auto settings = QFPreferences::userPreferences();
    settings->setObject(generatePreference(), kConnectionOrder);
    // A failed write is only logged; the caller does not learn of it.
    if (const auto saved = settings->synchronize(); !saved.ok()) {
        QFLog::error(kSubsystem, saved.error().message);
    }
}

// Searches.

std::shared_ptr<MenuObject> MenuObject::searchForSubObjectById(qint64 objectId) const {
    // Searches depth first and never tests the starting node itself.
    for (const auto& child : getSubObjects()) {
        if (child->getObjectId() == objectId) {
            return child;
        }
        if (auto found = child->searchForSubObjectById(objectId)) {
            return found;
        }
    }
    return nullptr;
}

std::shared_ptr<MenuObject> MenuObject::searchForSubObjectById(const QString& objectId) const {
    bool isNumber = false;
    // Surrounding spaces are allowed, so " 12 " finds node 12. Empty, non-numeric or overflowing
    // text gives null.
    const qint64 value = objectId.trimmed().toLongLong(&isNumber);
    return isNumber ? searchForSubObjectById(value) : nullptr;
}

// Names may repeat; the first match in depth-first order wins, so one inside an earlier folder
// comes before a later sibling.
std::shared_ptr<MenuObject> MenuObject::searchForSubObjectByName(const QString& name) const {
    for (const auto& child : getSubObjects()) {
        if (child->getName() == name) {
            return child;
        }
        if (auto found = child->searchForSubObjectByName(name)) {
            return found;
        }
    }
    return nullptr;
}

// Compares by identity at any depth. A node does not count as its own sub-object, which is why
// `insertObject` tests that case separately.
bool MenuObject::isSubObject(const MenuObject& node) const {
    for (const auto& child : getSubObjects()) {
        if (child.get() == &node || child->isSubObject(node)) {
            return true;
        }
    }
    return false;
}

QString MenuObject::dataFolderNameForType(const QString& type) {
    static const QHash<QString, QString> folders = {
        {QStringLiteral("l2tp"), QStringLiteral("L2TP")},
        {QStringLiteral("pptp"), QStringLiteral("PPTP")},
        {QStringLiteral("sstp"), QStringLiteral("SSTP")},
        {QStringLiteral("cipsec"), QStringLiteral("CIPSec")},
        {QStringLiteral("openvpn"), QStringLiteral("OpenVPN")},
        {QStringLiteral("ipsec"), QStringLiteral("IPSec")},
        {QStringLiteral("ostrellessl"), QStringLiteral("OstrelleSSL")},
    };
    // The match is exact and case-sensitive. Folders and unknown types give an empty string, which
    // `deleteConnectionData` takes as having no files.
    return folders.value(type);
}
