/** @brief The menus the connection tree keeps in step with itself, and what the tree asks of the
 *  connections' owner: the seams between the tree and the interface layer and the manager. */
#pragma once

#include <QString>

#include <memory>
#include <optional>

class MenuObject;

/// One item of the status menu or of the details window's drop-down menu. The interface layer
/// makes it (`MenuObjectMenus`); the tree only places, retitles and removes it.
class MenuObjectItem {
public:
    virtual ~MenuObjectItem() = default;
    virtual void setTitle(const QString& title) = 0;
};

/// A menu or submenu that holds items in order.
class MenuObjectMenu {
public:
    virtual ~MenuObjectMenu() = default;
    /// Puts `item` at `index`; an index past the end appends.
    virtual void insertItem(const std::shared_ptr<MenuObjectItem>& item, qsizetype index) = 0;
    /// Takes `item` out; an item the menu does not hold is left alone.
    virtual void removeItem(const std::shared_ptr<MenuObjectItem>& item) = 0;
};

/// Which of the two menus an item belongs to.
enum class MenuObjectMenuKind {
    /// The status-bar menu: the root's submenu is the "Connect" submenu.
    Status,
    /// The details window's drop-down: the root's menu is the drop-down itself, whose first item
    /// (index 0) is its title, so the root's children start at index 1.
    Details,
};

/// Makes the menu items of new tree nodes; implemented by the interface layer, which owns what
/// the handles stand for. Called on the main thread only.
class MenuObjectMenus {
public:
    struct FolderItem {
        std::shared_ptr<MenuObjectItem> item;
        std::shared_ptr<MenuObjectMenu> submenu;
    };

    virtual ~MenuObjectMenus() = default;
    /// A folder's item without an action, with a new submenu; both titled `title`. In the status
    /// menu it shows the folder image. `node` is the item's represented object.
    virtual FolderItem makeFolderItem(MenuObjectMenuKind menu, const QString& title,
                                      const std::weak_ptr<MenuObject>& node) = 0;
    /// A connection's item, titled `title`: in the status menu it connects or disconnects the
    /// connection `node` names (its name is the connection id), in the drop-down it shows that
    /// connection in the details window. The implementation also hands the item to the connection
    /// (the status item is retitled "CONNECT"/"DISCONNECT" as the state changes).
    virtual std::shared_ptr<MenuObjectItem>
    makeConnectionItem(MenuObjectMenuKind menu, const QString& title,
                       const std::weak_ptr<MenuObject>& node) = 0;
};

/// What the tree asks of the owner of the connections (the connection manager) when it names or
/// deletes connection nodes. Called on the main thread, with no tree lock held.
class MenuObjectDelegate {
public:
    virtual ~MenuObjectDelegate() = default;
    /// The display name of the connection `id`; none when there is no such connection.
    virtual std::optional<QString> connectionDisplayName(const QString& id) const = 0;
    virtual void disconnectIfActiveById(const QString& id) = 0;
    /// Removes the connection's stored credentials (user name and password, and the "Private Key"
    /// password) for the protocol word `type`, while the connection still exists.
    virtual void deleteConnectionCredentials(const QString& type, const QString& id) = 0;
    /// Forgets the connection: it leaves the owner's list and id table.
    virtual void removeConnectionById(const QString& id) = 0;
};
