#include "app/interface/menu/QtMenuObjectMenus.h"

#include "app/core/menu/MenuObject.h"
#include "app/core/support/OutsideText.h"
#include "app/interface/windows/WindowTitles.h"

namespace {

/// Qt gives a menu without items the size of nothing when it opens, which the X server cannot
/// map; opened again later, moved and with items, its window then stays unmapped while Qt takes
/// it for shown, so the menu never opens again. A menu of the tree (a folder, or "Connect" before
/// the first connection exists) is therefore never smaller than a pixel.
void keepOpenable(QMenu& menu) {
    menu.setMinimumSize(1, 1);
}

/// A name of hundreds of characters made a menu as wide as the screen, cut off at its edge and
/// over the menu it opened from: shortened in its middle, as window titles are.
QString itemText(const QString& title) {
    return OutsideText::forMenu(WindowTitles::forMenuItem(title));
}

} // namespace

QtMenuObjectItem::QtMenuObjectItem(const QString& title)
    : m_action(std::make_unique<QAction>(itemText(title))) {}

QtMenuObjectItem::~QtMenuObjectItem() = default;

void QtMenuObjectItem::setTitle(const QString& title) {
    m_action->setText(itemText(title));
}

QtMenuObjectMenu::QtMenuObjectMenu(QMenu* menu) : m_menu(menu) {
    if (menu != nullptr) {
        keepOpenable(*menu);
    }
}

std::shared_ptr<QtMenuObjectMenu> QtMenuObjectMenu::submenu(const QString& title) {
    std::shared_ptr<QtMenuObjectMenu> made(new QtMenuObjectMenu());
    made->m_ownedMenu = std::make_unique<QMenu>(itemText(title));
    made->m_menu = made->m_ownedMenu.get();
    keepOpenable(*made->m_ownedMenu);
    return made;
}

QtMenuObjectMenu::~QtMenuObjectMenu() = default;

void QtMenuObjectMenu::insertItem(const std::shared_ptr<MenuObjectItem>& item, qsizetype index) {
    const auto* qtItem = dynamic_cast<const QtMenuObjectItem*>(item.get());
    if (qtItem == nullptr || m_menu.isNull()) {
        return;
    }
    const QList<QAction*> actions = m_menu->actions();
    QAction* before = index >= 0 && index < actions.size() ? actions.at(index) : nullptr;
    m_menu->insertAction(before, qtItem->action());
}

void QtMenuObjectMenu::removeItem(const std::shared_ptr<MenuObjectItem>& item) {
    const auto* qtItem = dynamic_cast<const QtMenuObjectItem*>(item.get());
    if (qtItem != nullptr && !m_menu.isNull()) {
        m_menu->removeAction(qtItem->action());
    }
}

QtMenuObjectMenus::QtMenuObjectMenus(Actions actions, QPixmap folderIcon)
    : m_actions(std::move(actions)), m_folderIcon(std::move(folderIcon)) {}

MenuObjectMenus::FolderItem QtMenuObjectMenus::makeFolderItem(MenuObjectMenuKind menu,
                                                              const QString& title,
                                                              const std::weak_ptr<MenuObject>&) {
    auto item = std::make_shared<QtMenuObjectItem>(title);
    auto submenu = QtMenuObjectMenu::submenu(title);
    item->action()->setMenu(submenu->menu());
    if (menu == MenuObjectMenuKind::Status) {
        item->action()->setIcon(m_folderIcon);
    }
    return {item, submenu};
}

std::shared_ptr<MenuObjectItem>
QtMenuObjectMenus::makeConnectionItem(MenuObjectMenuKind menu, const QString& title,
                                      const std::weak_ptr<MenuObject>& node) {
    auto item = std::make_shared<QtMenuObjectItem>(title);
    QAction* action = item->action();
    if (const auto held = node.lock()) {
        action->setData(held->getName());
    }
    if (menu == MenuObjectMenuKind::Status) {
        QObject::connect(action, &QAction::triggered, action, [connect = m_actions.connect, node] {
            if (const auto held = node.lock(); held && connect) {
                connect(held->getName());
            }
        });
    } else {
        QObject::connect(action, &QAction::triggered, action,
                         [showDetails = m_actions.showDetails, action] {
                             if (showDetails) {
                                 showDetails(action);
                             }
                         });
    }
    return item;
}
