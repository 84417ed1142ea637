/** @brief The connection tree's menu items and menus as Qt actions and menus. */
#pragma once

#include "app/core/menu/MenuObjectMenus.h"

#include <QAction>
#include <QMenu>
#include <QPixmap>
#include <QPointer>

#include <functional>
#include <memory>

/// One item: owns its action (and, for a folder, the action's submenu through the folder's
/// `QtMenuObjectMenu`). The action's data is the node's name: the connection id for connections.
/// Titles are outside text (connection and folder names): shown as written, never as shortcuts.
class QtMenuObjectItem : public MenuObjectItem {
public:
    explicit QtMenuObjectItem(const QString& title);
    ~QtMenuObjectItem() override;
    void setTitle(const QString& title) override;
    QAction* action() const { return m_action.get(); }

private:
    std::unique_ptr<QAction> m_action;
};

/// A menu of the tree: a submenu it owns, or one of the two root menus owned by the status menu
/// (held through a guard, so a menu that went first is never touched).
class QtMenuObjectMenu : public MenuObjectMenu {
public:
    /// Wraps a menu owned elsewhere.
    explicit QtMenuObjectMenu(QMenu* menu);
    /// Makes and owns a new submenu titled `title`.
    static std::shared_ptr<QtMenuObjectMenu> submenu(const QString& title);
    ~QtMenuObjectMenu() override;

    void insertItem(const std::shared_ptr<MenuObjectItem>& item, qsizetype index) override;
    void removeItem(const std::shared_ptr<MenuObjectItem>& item) override;
    QMenu* menu() const { return m_menu.data(); }

private:
    QtMenuObjectMenu() = default;

    std::unique_ptr<QMenu> m_ownedMenu;
    QPointer<QMenu> m_menu;
};

/// Makes the tree's items: a status item of a connection toggles it, a drop-down item shows it in
/// the details window; both through the callbacks given here, with the connection id.
///
/// Thread contract: GUI thread only (the tree calls it there).
class QtMenuObjectMenus : public MenuObjectMenus {
public:
    struct Actions {
        /// A connection's status item was chosen.
        std::function<void(const QString& id)> connect;
        /// A connection's drop-down item was chosen.
        std::function<void(QAction* item)> showDetails;
    };

    QtMenuObjectMenus(Actions actions, QPixmap folderIcon);

    FolderItem makeFolderItem(MenuObjectMenuKind menu, const QString& title,
                              const std::weak_ptr<MenuObject>& node) override;
    std::shared_ptr<MenuObjectItem>
    makeConnectionItem(MenuObjectMenuKind menu, const QString& title,
                       const std::weak_ptr<MenuObject>& node) override;

private:
    const Actions m_actions;
    const QPixmap m_folderIcon;
};
