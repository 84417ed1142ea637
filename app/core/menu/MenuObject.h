/** @brief One node of the connection tree: a folder holding nodes, or a connection named by its id.
 */
#pragma once

#include "app/core/menu/MenuObjectMenus.h"

#include <QList>
#include <QString>
#include <QVariantList>

#include <memory>
#include <mutex>

/// The user's arrangement of connections in folders. The root is an invisible folder made by the
/// connection manager ("Tolvane", "folder"); inner nodes are folders titled by their name; leaves
/// are connections whose name is the connection id and whose type is the profile's protocol word.
/// The tree keeps the status menu and the details drop-down in step with itself (through the
/// `MenuObjectMenus` given to the root) and is stored as the user setting "ConnectionOrder": a
/// list of {"type", "name", "children"} dictionaries, one per child of the root.
///
/// A node made by `objectWithName` is detached: no parent, no menu items. Inserting it makes its
/// items (once); a move (`remove`, then `insertObject`) keeps them; detaching or deleting takes
/// them out of the menus. `getObjectId` names a node during one run only (never stored).
///
/// Thread contract: reads (getters, searches, `generatePreference`) from any thread. Changes
/// (insert, remove, delete, rename, `createObjectsFromPref`, the setters) run on the main thread:
/// called elsewhere they hop there and wait. Each node's lock guards its own fields only and is
/// never held while calling out (menus, delegate, the main-thread hop).
class MenuObject : public std::enable_shared_from_this<MenuObject> {
    struct Passkey {};

public:
    static const QString kFolderType;

    /// A new detached node with no children and the next object id; a null `type` gives "openvpn".
    static std::shared_ptr<MenuObject> objectWithName(const QString& name,
                                                      const QString& type = QString());
    /// The root of a tree: "Tolvane", "folder", showing its children in `statusMenu` (the
    /// "Connect" submenu) and `detailsMenu` (the drop-down, its title item at index 0); either
    /// may be null. `rootItem` is the status menu's unshown root item. Items are made with
    /// `menus` (none: no items), connections are named and deleted through `delegate`.
    static std::shared_ptr<MenuObject> rootWithMenus(std::shared_ptr<MenuObjectItem> rootItem,
                                                     std::shared_ptr<MenuObjectMenu> statusMenu,
                                                     std::shared_ptr<MenuObjectMenu> detailsMenu,
                                                     std::shared_ptr<MenuObjectMenus> menus,
                                                     std::weak_ptr<MenuObjectDelegate> delegate);
    MenuObject(Passkey, const QString& name, const QString& type);
    MenuObject(const MenuObject&) = delete;
    MenuObject& operator=(const MenuObject&) = delete;

    QString getName() const;
    QString getType() const { return m_type; }
    bool isFolder() const { return m_type == kFolderType; }
    /// The children in order (a copy).
    QList<std::shared_ptr<MenuObject>> getSubObjects() const;
    /// None for the root and for a detached node.
    std::shared_ptr<MenuObject> getParentObject() const;
    qint64 getObjectId() const { return m_uniqueID; }

    std::shared_ptr<MenuObjectItem> getCocoaMenuItem() const;
    std::shared_ptr<MenuObjectMenu> getCocoaSubMenu() const;
    std::shared_ptr<MenuObjectItem> getDetailsMenuItem() const;
    std::shared_ptr<MenuObjectMenu> getDetailsSubMenu() const;

    /// Stores the name and retitles the node's two items (their submenus keep their titles).
    void setName(const QString& name);

    /// Inserts `child` at `position` (negative or past the end appends) with its menu items: made
    /// when it has none yet, put back when it was moved. A child still in a tree is detached
    /// first; a node cannot go into itself or below itself (nothing happens).
    void insertObject(const std::shared_ptr<MenuObject>& child, qsizetype position = -1);
    /// Detaches `child` (one of this node's children): it leaves the children and both menus, but
    /// keeps its items so it can be inserted elsewhere.
    void removeObject(const std::shared_ptr<MenuObject>& child);
    /// The parent's `removeObject` with this node.
    void remove();
    /// Deletes `child` and everything below it: each connection is disconnected when active, its
    /// data folder and credentials removed and its owner forgets it; then the items leave the
    /// menus. Nothing is saved: the caller saves the tree.
    void deleteObject(const std::shared_ptr<MenuObject>& child);
    /// The parent's `deleteObject` with this node.
    void deleteSelf();

    /// The children in stored form ("ConnectionOrder" items).
    QVariantList generatePreference() const;
    /// Appends nodes built from stored items, folders with their children. Items that are not
    /// dictionaries or have no text name are skipped; a missing "type" gives "openvpn".
    void createObjectsFromPref(const QVariantList& items);
    /// Writes "ConnectionOrder" = `generatePreference` to the user settings (called on the root).
    void savePreferences() const;

    /// Depth first in tree order, each child before the nodes below it; none when not found.
    std::shared_ptr<MenuObject> searchForSubObjectById(qint64 objectId) const;
    /// The same with the id as decimal text (none when it is not a number).
    std::shared_ptr<MenuObject> searchForSubObjectById(const QString& objectId) const;
    std::shared_ptr<MenuObject> searchForSubObjectByName(const QString& name) const;
    /// True when `node` is somewhere below this node (never for the node itself).
    bool isSubObject(const MenuObject& node) const;

    /// The data folder of a connection of protocol word `type` ("OstrelleSSL" for "ostrellessl"),
    /// or "" for a type that has none.
    static QString dataFolderNameForType(const QString& type);

private:
    std::shared_ptr<MenuObject> treeRoot();
    void createMenuForObject(const std::shared_ptr<MenuObject>& child, qsizetype position);
    void insertMenuForObject(const std::shared_ptr<MenuObject>& child, qsizetype position);
    void removeMenuForObject(const std::shared_ptr<MenuObject>& child);
    /// Where the child at `position` goes in this node's drop-down submenu.
    qsizetype detailsIndex(qsizetype position) const;
    void deleteConnectionData(const MenuObject& connection);
    bool holdsChild(const std::shared_ptr<MenuObject>& child) const;
    void detachChild(const std::shared_ptr<MenuObject>& child);

    const QString m_type;
    const qint64 m_uniqueID;

    mutable std::mutex m_lock; // guards every field below
    QString m_name;
    QList<std::shared_ptr<MenuObject>> m_subObjects;
    std::weak_ptr<MenuObject> m_parentObject;
    std::shared_ptr<MenuObjectItem> m_cocoaMenuItem;
    std::shared_ptr<MenuObjectMenu> m_cocoaSubMenu;
    std::shared_ptr<MenuObjectItem> m_detailsMenuItem;
    std::shared_ptr<MenuObjectMenu> m_detailsSubMenu;
    // Set on the root only; the other nodes find them through it.
    std::shared_ptr<MenuObjectMenus> m_menus;
    std::weak_ptr<MenuObjectDelegate> m_delegate;
};
