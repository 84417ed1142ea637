/** @brief The status item in the desktop's tray and its menu: the connection tree, the active
 *  connection's state, address and controls, the user's own script items, Details, Preferences
 *  and Quit. */
#pragma once

#include "app/interface/menu/TolvaneMenuIcons.h"

#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>

#include <functional>
#include <memory>

class DetailsWindowController;
class MenuObject;
class QAction;
class QtMenuObjectItem;
class VPNConnectionManager;

/// Built once per run (`setUpMenu`). The connection entries are made and retitled by the
/// connection tree; the information lines, the controls and the icon follow every refresh
/// (`refreshGUI`, run on each state change and change of the connection list). Left-clicking the
/// tray icon opens the same menu as the context click, as a menu-bar item does.
///
/// Thread contract: GUI thread only.
class TolvaneStatusMenu : public QObject {
public:
    /// What the menu asks of the rest of the application.
    struct Actions {
        /// Opens the preferences window; none: "Preferences..." is shown disabled.
        std::function<void()> showPreferences;
        std::function<void()> quit;
    };

    /// The manager is held without ownership (the start-up hooks own it); the details
    /// window too (owned beside this menu, and outliving it).
    TolvaneStatusMenu(std::weak_ptr<VPNConnectionManager> manager,
                      DetailsWindowController* detailsWindow, Actions actions);
    ~TolvaneStatusMenu() override;

    /// Builds the status item and both menus, the tree's entries included, and shows the item.
    void setUpMenu();
    /// (Re)loads every image; the status item keeps its image until the next refresh.
    void loadMenuIcons();
    void updateMenuIconWithConnectedCount(qint64 connected, qint64 connecting, qint64 suspended);
    void menuTimerUpdate();
    /// The information lines and the controls, for the first active connection.
    void updateActiveConnections();
    void updateDetailsMenuWithCount(qint64 count);
    /// Counts the connections' states for the icon, then the lines and the Details item.
    void refreshGUI();
    /// Takes the status item out of the tray (quit).
    void removeStatusItem();

    // Menu actions.
    void connectConnection(const QString& id);
    void disconnect();
    void suspend();
    void showDetails();
    void customMenuItemAction(const QString& entryName);

    // What the menu shows (tests and the end-to-end check read it).
    QMenu* statusItemMenu() const { return m_statusItemMenu.get(); }
    QMenu* detailsWindowMenu() const { return m_detailsWindowMenu.get(); }
    QMenu* connectionsMenuSub() const { return m_connectionsMenuSub.get(); }
    QAction* connectionsMenuItem() const { return m_connectionsMenuItem; }
    QAction* connectMenuItem() const { return m_connectMenuItem; }
    QAction* suspendMenuItem() const { return m_suspendMenuItem; }
    QAction* statusLine() const { return m_ostStatusMenuItem; }
    QAction* serverLine() const { return m_ostServerMenuItem; }
    QAction* addressLine() const { return m_ostIpAddrMenuItem; }
    QAction* detailsMenuItem() const { return m_detailsMenuItem; }
    QAction* preferencesMenuItem() const { return m_preferencesMenuItem; }
    QSystemTrayIcon* statusItem() const { return m_statusItem.get(); }
    const TolvaneMenuIcons& icons() const { return m_icons; }
    /// The image the status item shows now.
    const QPixmap& shownImage() const { return m_shownImage; }
    bool isAnimating() const { return m_menuAnimationTimer.isActive(); }
    int animationInterval() const { return m_menuAnimationTimer.interval(); }

private:
    void addCustomMenuItemsToMenu(QMenu& menu);
    void runScript(const QString& path);
    void showImage(const QPixmap& image);
    QAction* addItem(QMenu& menu, const QString& title, void (TolvaneStatusMenu::*action)());

    const std::weak_ptr<VPNConnectionManager> m_manager;
    const QPointer<DetailsWindowController> m_detailsWindow;
    const Actions m_actions;

    TolvaneMenuIcons m_icons;
    QPixmap m_shownImage;
    int m_menuAnimation = 0;
    QTimer m_menuAnimationTimer;

    std::unique_ptr<QSystemTrayIcon> m_statusItem;
    std::unique_ptr<QMenu> m_statusItemMenu;
    std::unique_ptr<QMenu> m_detailsWindowMenu;
    std::unique_ptr<QMenu> m_connectionsMenuSub;
    std::shared_ptr<QtMenuObjectItem> m_rootItem;
    std::shared_ptr<MenuObject> m_menuStructure;
    // Actions owned by their menus.
    QAction* m_connectionsMenuItem = nullptr;
    QAction* m_connectMenuItem = nullptr;
    QAction* m_suspendMenuItem = nullptr;
    QAction* m_ostStatusMenuItem = nullptr;
    QAction* m_ostServerMenuItem = nullptr;
    QAction* m_ostIpAddrMenuItem = nullptr;
    QAction* m_detailsMenuItem = nullptr;
    QAction* m_preferencesMenuItem = nullptr;
};
