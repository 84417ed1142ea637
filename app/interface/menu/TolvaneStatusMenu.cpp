/*
 * Runs the tray icon and its menu, and keeps both in step with the connection manager. setUpMenu
 * builds the items once, in the order they appear; after that refreshGUI, called on the manager's
 * signals, counts the connections by state, picks the icon and rewrites or hides the existing
 * items. The user's choices go back to the manager, which is held weakly and locked for each use,
 * so a handler asks nothing of it once it is gone. A timer steps the icon through its frames while
 * a connection is being made. The user's own script items are read from disk during setUpMenu.
 */
#include "app/interface/menu/TolvaneStatusMenu.h"

#include "app/core/connections/OstrelleVPNGUIConnection.h"
#include "app/core/connections/VPNConnectionManager.h"
#include "app/core/menu/MenuObject.h"
#include "app/core/support/OutsideText.h"
#include "app/core/support/QFLocalizedStrings.h"
#include "app/core/support/QFUtilities.h"
#include "app/interface/details/DetailsWindowController.h"
#include "app/interface/menu/QtMenuObjectMenus.h"
#include "app/interface/windows/PromptFocus.h"
#include "framework/core/QFLog.h"

#include <QCursor>
#include <QDir>
#include <QFileInfo>
#include <QIcon>

namespace {

const QString kSubsystem = QStringLiteral("menu");
const QString kApplicationName = QStringLiteral("Ravelock Pathmoor");
const QString kMenuItemExtension = QStringLiteral("tolvanemenuitem");

/// An information line: `value` (a state word, or an address the server sent) shown as written.
QString line(const QString& key, const QString& value) {
    // The placeholder is filled after translation, so a translated text must keep its %@;
    // untranslated, "Status: %@" with "Disconnected" becomes "Status: Disconnected".
    return OutsideText::forMenu(QFLocalizedStrings::text(key).replace(QStringLiteral("%@"), value));
}

bool isSuspended(const VPNGUIConnection& connection) {
    const auto* vendor = dynamic_cast<const OstrelleVPNGUIConnection*>(&connection);
    return vendor != nullptr && vendor->isSuspended();
}

} // namespace

TolvaneStatusMenu::TolvaneStatusMenu(std::weak_ptr<VPNConnectionManager> manager,
                                     DetailsWindowController* detailsWindow, Actions actions)
    : m_manager(std::move(manager)), m_detailsWindow(detailsWindow), m_actions(std::move(actions)) {
    connect(&m_menuAnimationTimer, &QTimer::timeout, this, &TolvaneStatusMenu::menuTimerUpdate);
}

TolvaneStatusMenu::~TolvaneStatusMenu() = default;

// A null action leaves the item without a handler, for the information lines and for items whose
// handler is a callback the caller connects.
QAction* TolvaneStatusMenu::addItem(QMenu& menu, const QString& text,
                                    void (TolvaneStatusMenu::*action)()) {
    QAction* item = menu.addAction(text);
    if (action != nullptr) {
        connect(item, &QAction::triggered, this, action);
    }
    return item;
}

void TolvaneStatusMenu::setUpMenu() {
    // Connect in the menu is the user's request for a login prompt.
    PromptFocus::watchUserInput();
    // Loaded before the first showImage and before the tree takes its folder icon; the tree keeps
    // its own copy, so a later loadMenuIcons leaves the folder items as they are.
    loadMenuIcons();
    m_statusItem = std::make_unique<QSystemTrayIcon>();
    m_statusItem->setToolTip(kApplicationName);
    showImage(m_icons.disconnectedMenuIcon());
    // The tree's root stands for the whole menu; it is never put in a menu.
    m_rootItem = std::make_shared<QtMenuObjectItem>(kApplicationName);

    m_statusItemMenu = std::make_unique<QMenu>(kApplicationName);
    m_statusItemMenu->setObjectName(QStringLiteral("statusItemMenu"));
    m_detailsWindowMenu = std::make_unique<QMenu>(kApplicationName);
    // The drop-down's title item: the drop-down shows its own text in its place, so the item
    // is never a row of its own.
    m_detailsWindowMenu->addAction(QString())->setVisible(false);

    m_connectionsMenuSub = std::make_unique<QMenu>(QStringLiteral("Connect"));
    // Qt's addMenu and setContextMenu do not take ownership, so the menus stay owned by the
    // members here.
    m_connectionsMenuItem = m_statusItemMenu->addMenu(m_connectionsMenuSub.get());
    if (const auto manager = m_manager.lock()) {
        QtMenuObjectMenus::Actions treeActions;
        treeActions.connect = [this](const QString& id) { connectConnection(id); };
        const QPointer<DetailsWindowController> details = m_detailsWindow;
        treeActions.showDetails = [details](QAction* item) {
            if (details) {
                details->onConfigMenuChange(item);
            }
        };
        m_menuStructure = manager->createMenuStructure(
            m_rootItem, std::make_shared<QtMenuObjectMenu>(m_connectionsMenuSub.get()),
            std::make_shared<QtMenuObjectMenu>(m_detailsWindowMenu.get()),
            std::make_shared<QtMenuObjectMenus>(std::move(treeActions), m_icons.folderMenuIcon()));
        connect(manager.get(), &VPNConnectionManager::connectionStateChanged, this,
                &TolvaneStatusMenu::refreshGUI);
        connect(manager.get(), &VPNConnectionManager::connectionsChanged, this,
                &TolvaneStatusMenu::refreshGUI);
    }

    m_connectMenuItem =
        addItem(*m_statusItemMenu, QFLocalizedStrings::text(QStringLiteral("Disconnect")),
                &TolvaneStatusMenu::disconnect);
    // Disconnect and the Connect submenu take turns: updateActiveConnections shows exactly one of
    // them, depending on whether a connection is active.
    m_connectMenuItem->setVisible(false);
    m_suspendMenuItem =
        addItem(*m_statusItemMenu, QFLocalizedStrings::text(QStringLiteral("Suspend")),
                &TolvaneStatusMenu::suspend);
    m_suspendMenuItem->setVisible(false);
    m_statusItemMenu->addSeparator();
    m_ostStatusMenuItem =
        addItem(*m_statusItemMenu,
                line(QStringLiteral("Status: %@"), QStringLiteral("Disconnected")), nullptr);
    m_ostServerMenuItem = addItem(
        *m_statusItemMenu, line(QStringLiteral("Server: %@"), QStringLiteral("N/A")), nullptr);
    m_ostIpAddrMenuItem = addItem(
        *m_statusItemMenu, line(QStringLiteral("IP Address: %@"), QStringLiteral("N/A")), nullptr);
    for (QAction* information : {m_ostStatusMenuItem, m_ostServerMenuItem, m_ostIpAddrMenuItem}) {
        information->setEnabled(false);
    }
    addCustomMenuItemsToMenu(*m_statusItemMenu);
    m_statusItemMenu->addSeparator();
    m_detailsMenuItem =
        addItem(*m_statusItemMenu, QFLocalizedStrings::text(QStringLiteral("Details...")),
                &TolvaneStatusMenu::showDetails);
    // Created without a handler because the action is a std::function, not a member of this class;
    // with no callback given the item stays visible but greyed out.
    m_preferencesMenuItem = addItem(
        *m_statusItemMenu, QFLocalizedStrings::text(QStringLiteral("Preferences...")), nullptr);
    if (m_actions.showPreferences) {
        connect(m_preferencesMenuItem, &QAction::triggered, this, m_actions.showPreferences);
    } else {
        m_preferencesMenuItem->setEnabled(false);
    }
    m_statusItemMenu->addSeparator();
    QAction* quitItem = addItem(*m_statusItemMenu,
                                QFLocalizedStrings::text(QStringLiteral("Quit Tolvane"))
                                    .replace(QStringLiteral("Tolvane"), kApplicationName),
                                nullptr);
    if (m_actions.quit) {
        connect(quitItem, &QAction::triggered, this, m_actions.quit);
    }
    // Hidden items would otherwise separate nothing from nothing.
    m_statusItemMenu->setSeparatorsCollapsible(true);

    // updateActiveConnections uses the item pointers without testing them, so its first call here
    // comes after the last of those items has been added.
    updateActiveConnections();
    const auto manager = m_manager.lock();
    updateDetailsMenuWithCount(manager ? manager->connectionCount() : 0);

    m_statusItem->setContextMenu(m_statusItemMenu.get());
    connect(m_statusItem.get(), &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                // The context click is already served by setContextMenu; only the plain click
                // needs the menu opened by hand, at the pointer.
                if (reason == QSystemTrayIcon::Trigger && m_statusItemMenu) {
                    m_statusItemMenu->popup(QCursor::pos());
                }
            });
    m_statusItem->show();
}

void TolvaneStatusMenu::loadMenuIcons() {
    m_icons.loadMenuIcons();
}

void TolvaneStatusMenu::showImage(const QPixmap& image) {
    m_shownImage = image;
    if (m_statusItem) {
        m_statusItem->setIcon(QIcon(image));
    }
}

// Connecting outranks everything else, then come suspended, connected and disconnected. The
// suspended icon needs every connected one to be suspended: 2 connected with 1 suspended shows the
// connected icon, 2 with 2 the suspended one.
void TolvaneStatusMenu::updateMenuIconWithConnectedCount(qint64 connected, qint64 connecting,
                                                         qint64 suspended) {
    const qsizetype frames = m_icons.menuIcons().size();
    // A set without frames cannot animate: it shows the still image of the other states.
    if (connecting > 0 && frames > 0) {
        // One pass through the set lasts about a second: 20 frames give 50 ms each, 3 give 333 ms.
        // A running timer is left alone, because starting it again at every refresh would put off
        // its next tick.
        if (!m_menuAnimationTimer.isActive()) {
            m_menuAnimationTimer.start(static_cast<int>(1000 / frames));
        }
        showImage(m_icons.menuIcons().constFirst());
        return;
    }
    m_menuAnimationTimer.stop();
    // The test for more than zero keeps 0 connected and 0 suspended from counting as all
    // suspended.
    if (connected > 0 && connected == suspended) {
        showImage(m_icons.suspendedMenuIcon());
    } else if (connected > 0) {
        showImage(m_icons.connectedMenuIcon());
    } else {
        showImage(m_icons.disconnectedMenuIcon());
    }
}

void TolvaneStatusMenu::menuTimerUpdate() {
    const qsizetype frames = m_icons.menuIcons().size();
    // The set can be reloaded while the timer runs; with no frames left the remainder below would
    // divide by zero.
    if (frames == 0) {
        return;
    }
    // Wrapping by the current count also covers a reload to a smaller set: index 15 with 8 frames
    // now loaded becomes 16 % 8 = 0.
    m_menuAnimation = static_cast<int>((m_menuAnimation + 1) % frames);
    showImage(m_icons.menuIcons().at(m_menuAnimation));
}

void TolvaneStatusMenu::refreshGUI() {
    const auto manager = m_manager.lock();
    if (!manager || !m_statusItemMenu) {
        return;
    }
    qint64 connected = 0;
    qint64 connecting = 0;
    qint64 suspended = 0;
    // Suspended ones are counted among the connected, so suspended never exceeds connected. A
    // connection in another state, such as disconnecting, adds to no count and leaves the icon to
    // the rest.
    for (const auto& connection : manager->connections()) {
        const qint64 state = connection->getState();
        if (state == VPNGUIConnection::Connected) {
            ++connected;
            suspended += isSuspended(*connection) ? 1 : 0;
        } else if (state == VPNGUIConnection::Connecting ||
                   state == VPNGUIConnection::Authenticating) {
            ++connecting;
        }
    }
    updateMenuIconWithConnectedCount(connected, connecting, suspended);
    updateActiveConnections();
    updateDetailsMenuWithCount(manager->connectionCount());
}

// Describes the first active connection only, even when several are up, and swaps the menu between
// its two forms: with one active, the information lines, Disconnect and Suspend; with none, the
// Connect submenu and a bare status line.
void TolvaneStatusMenu::updateActiveConnections() {
    const auto manager = m_manager.lock();
    const auto active = manager ? manager->getFirstActiveConnectionOrNil() : nullptr;
    if (active) {
        const QString state = active->getStateString();
        m_ostStatusMenuItem->setText(line(QStringLiteral("Status: %@"),
                                          state.isNull() ? QStringLiteral("Disconnected") : state));
        const auto server = active->getServerExternalIPv4Address();
        if (server) {
            m_ostServerMenuItem->setText(line(QStringLiteral("Server: %@"), server->address()));
        }
        m_ostServerMenuItem->setVisible(server.has_value());
        const auto address = active->getIPv4Address();
        if (address) {
            m_ostIpAddrMenuItem->setText(
                line(QStringLiteral("IP Address: %@"), address->address()));
        }
        m_ostIpAddrMenuItem->setVisible(address.has_value());
        m_connectMenuItem->setVisible(true);
        m_connectionsMenuItem->setVisible(false);
        m_suspendMenuItem->setText(QFLocalizedStrings::text(
            isSuspended(*active) ? QStringLiteral("Resume") : QStringLiteral("Suspend")));
        m_suspendMenuItem->setVisible(true);
        const qint64 number = active->getState();
        // Suspend needs an established connection, while Disconnect is offered during connecting
        // and authenticating too and is greyed out once the connection is going down.
        m_suspendMenuItem->setEnabled(number == VPNGUIConnection::Connected);
        m_connectMenuItem->setEnabled(number != VPNGUIConnection::Disconnected &&
                                      number != VPNGUIConnection::Disconnecting);
        return;
    }
    m_ostServerMenuItem->setVisible(false);
    // The texts are reset although hidden, so the last connection's addresses do not linger in
    // them.
    m_ostServerMenuItem->setText(line(QStringLiteral("Server: %@"), QStringLiteral("N/A")));
    m_ostIpAddrMenuItem->setVisible(false);
    m_ostIpAddrMenuItem->setText(line(QStringLiteral("IP Address: %@"), QStringLiteral("N/A")));
    m_ostStatusMenuItem->setText(
        line(QStringLiteral("Status: %@"), QStringLiteral("Disconnected")));
    m_connectMenuItem->setVisible(false);
    m_suspendMenuItem->setVisible(false);
    m_suspendMenuItem->setText(QFLocalizedStrings::text(QStringLiteral("Suspend")));
    m_connectionsMenuItem->setVisible(true);
}

void TolvaneStatusMenu::updateDetailsMenuWithCount(qint64 count) {
    if (m_detailsMenuItem != nullptr) {
        m_detailsMenuItem->setEnabled(count != 0);
    }
}

void TolvaneStatusMenu::removeStatusItem() {
    // The timer stops first so that no frame is drawn for an item that is going; a later
    // refreshGUI still updates the menu, and showImage then only records the image.
    m_menuAnimationTimer.stop();
    if (m_statusItem) {
        m_statusItem->hide();
        m_statusItem.reset();
    }
}

// Actions.

void TolvaneStatusMenu::connectConnection(const QString& id) {
    // The prompt for the login is the user's to type into at once, though the menu leaves the
    // keyboard with the program they were in.
    PromptFocus::userAsked(id);
    if (const auto manager = m_manager.lock()) {
        manager->connectDisconnectConnection(manager->getConnectionById(id));
    }
}

void TolvaneStatusMenu::disconnect() {
    if (const auto manager = m_manager.lock()) {
        manager->connectDisconnectConnection(manager->getFirstActiveConnectionOrNil());
    }
}

void TolvaneStatusMenu::suspend() {
    const auto manager = m_manager.lock();
    if (!manager) {
        return;
    }
    manager->suspendResume();
    const auto active = manager->getFirstActiveConnectionOrNil();
    m_suspendMenuItem->setText(QFLocalizedStrings::text(
        active && isSuspended(*active) ? QStringLiteral("Resume") : QStringLiteral("Suspend")));
}

void TolvaneStatusMenu::showDetails() {
    if (m_detailsWindow) {
        m_detailsWindow->showWindowWithMenu(m_detailsWindowMenu.get());
    }
}

// The user's own items.

void TolvaneStatusMenu::addCustomMenuItemsToMenu(QMenu& menu) {
    const QDir folder(QFUtilities::applicationSupportDirectory() + QStringLiteral("/MenuItems"));
    if (!folder.exists()) {
        return;
    }
    const QStringList entries = folder.entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    // Leaving here keeps the separator from being added for an empty folder. If entries exist but
    // none qualifies, the collapsible setting hides the doubled separator.
    if (entries.isEmpty()) {
        return;
    }
    menu.addSeparator();
    for (const QString& entry : entries) {
        const QFileInfo info(folder.filePath(entry));
        // An item is a folder such as Backup.tolvanemenuitem with action.scpt inside; it appears
        // as Backup, and My.Tool.tolvanemenuitem as My.Tool, since only the last suffix is cut.
        // The suffix comparison is case-sensitive.
        if (info.suffix() != kMenuItemExtension ||
            !QFileInfo::exists(info.filePath() + QStringLiteral("/action.scpt"))) {
            continue;
        }
        // The folder's name, as the user or a preconfigured bundle chose it.
        QAction* item = menu.addAction(OutsideText::forMenu(info.completeBaseName()));
        item->setData(entry);
        const QPixmap icon(info.filePath() + QStringLiteral("/icon.png"));
        if (!icon.isNull()) {
            item->setIcon(icon);
        }
        // The name is captured by value, as the loop's reference is gone by the time the item is
        // chosen.
        connect(item, &QAction::triggered, this, [this, entry] { customMenuItemAction(entry); });
    }
}

void TolvaneStatusMenu::customMenuItemAction(const QString& entryName) {
    runScript(QFUtilities::applicationSupportDirectory() + QStringLiteral("/MenuItems/") +
              entryName + QStringLiteral("/action.scpt"));
}

void TolvaneStatusMenu::runScript(const QString& path) {
    // Checked at each click, since the script may have been removed after the menu was built.
    // Being readable is enough: the path is an argument to /bin/sh, so the file needs no execute
    // permission.
    if (!QFileInfo(path).isReadable()) {
        return;
    }
    // Scripts are shell scripts on this platform; the menu waits for the script's answer.
    const QString output =
        QFUtilities::runTaskAndReturnOutputAsString(QStringLiteral("/bin/sh"), {path},
                                                    QFUtilities::applicationSupportDirectory() +
                                                        QStringLiteral("/MenuItems"))
            .trimmed();
    if (!output.isEmpty()) {
        QFLog::notice(kSubsystem, QStringLiteral("AppleScript returned result: %1").arg(output));
    }
}
