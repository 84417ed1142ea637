/** @brief The Connections pane's rows. */
#include "app/interface/preferences/connections/ConnectionsListRows.h"

#include "app/core/connections/VPNConnectionManager.h"
#include "app/core/connections/VPNGUIConnection.h"
#include "app/core/menu/MenuObject.h"
#include "app/core/support/QFLocalizedStrings.h"
#include "app/interface/menu/TolvaneMenuIcons.h"
#include "app/interface/preferences/connections/ConnectionsOutlineView.h"

#include <QHeaderView>
#include <QSet>
#include <QTreeWidgetItemIterator>

namespace {

// Fills the connections list from the menu tree and keeps the two in step. Each row stores only
// its node's object id, and that id leads back to the node whenever one is needed, so no row holds
// a pointer into the tree. A full reload rebuilds the rows and restores selection and expansion by
// id, while a status change refills just the rows of one connection. Both go through the same
// row-filling function and block the list's signals meanwhile.
constexpr int kRowHeight = 30;
constexpr int kStatusImageColumnWidth = 34;
constexpr int kStatusColumnWidth = 150;

// Reads the id that `fillRow` stored in the status image column; an item without one gives 0.
qint64 objectIdOf(const QTreeWidgetItem& item) {
    return item
        .data(ConnectionsOutlineView::kStatusImageColumn, ConnectionsOutlineView::kObjectIdRole)
        .toLongLong();
}

} // namespace

ConnectionsListRows::ConnectionsListRows(ConnectionsOutlineView* list,
                                         std::shared_ptr<VPNConnectionManager> manager,
                                         QPixmap folderIcon)
    : m_list(list), m_manager(std::move(manager)), m_folderIcon(std::move(folderIcon)) {
    m_list->setColumnCount(3);
    m_list->setHeaderLabels(
        {QString(), QStringLiteral("Connection Name"), QStringLiteral("Status")});
    m_list->setIconSize(QSize(24, 24));
    // The folders' disclosure and indentation belong to the names, not the status images.
    m_list->setTreePosition(ConnectionsOutlineView::kNameColumn);
    // The name column takes whatever width the other two leave, as the list is resized.
    QHeaderView* header = m_list->header();
    // Qt would otherwise stretch the last column, Status, and it would compete with the name
    // column for the spare width.
    header->setStretchLastSection(false);
    header->setSectionResizeMode(ConnectionsOutlineView::kStatusImageColumn, QHeaderView::Fixed);
    header->setSectionResizeMode(ConnectionsOutlineView::kNameColumn, QHeaderView::Stretch);
    // The user may drag this column; 150 is only its starting width. In a 640 wide view, the name
    // column then gets 640 - 34 - 150 = 456.
    header->setSectionResizeMode(ConnectionsOutlineView::kStatusColumn, QHeaderView::Interactive);
    m_list->setColumnWidth(ConnectionsOutlineView::kStatusImageColumn, kStatusImageColumnWidth);
    m_list->setColumnWidth(ConnectionsOutlineView::kStatusColumn, kStatusColumnWidth);
}

// Null without a manager; callers must check before using the root.
std::shared_ptr<MenuObject> ConnectionsListRows::tree() const {
    return m_manager ? m_manager->getMenuStructure() : nullptr;
}

// Searches the current tree on each call, so a row left over from before a change cannot hand out
// a stale node from a stored pointer.
std::shared_ptr<MenuObject> ConnectionsListRows::nodeForItem(const QTreeWidgetItem* item) const {
    const auto root = tree();
    if (item == nullptr || !root) {
        return nullptr;
    }
    return root->searchForSubObjectById(objectIdOf(*item));
}

// State is remembered by object id because `clear` deletes the items themselves. Ids whose nodes
// have gone simply match nothing afterwards, and folders new to the list start collapsed.
void ConnectionsListRows::reload() {
    QSet<qint64> selected;
    QSet<qint64> expanded;
    for (QTreeWidgetItemIterator it(m_list); *it; ++it) {
        const qint64 id = objectIdOf(**it);
        if ((*it)->isSelected()) {
            selected.insert(id);
        }
        if ((*it)->isExpanded()) {
            expanded.insert(id);
        }
    }
    // Stays in force to the end of the function, covering the clearing and the restoring.
    // Listeners to the list's signals hear nothing of a reload, so code that depends on the
    // selection has to look at it afterwards.
    const QSignalBlocker blocker(m_list);
    m_list->clear();
    if (const auto root = tree()) {
        addRows(nullptr, root);
    }
    for (QTreeWidgetItemIterator it(m_list); *it; ++it) {
        const qint64 id = objectIdOf(**it);
        (*it)->setExpanded(expanded.contains(id));
        (*it)->setSelected(selected.contains(id));
    }
}

// `id` is the connection's id, which its node carries as its name. Folders are excluded because a
// folder's name is free text and could equal an id. The walk does not stop at a match, so every
// row showing the connection is refilled.
void ConnectionsListRows::refreshStatus(const QString& id) {
    // Refilling a row would otherwise emit `itemChanged`, the same signal an edit by the user
    // gives.
    const QSignalBlocker blocker(m_list);
    for (QTreeWidgetItemIterator it(m_list); *it; ++it) {
        const auto node = nodeForItem(*it);
        if (node && !node->isFolder() && node->getName() == id) {
            fillRow(*it, node);
        }
    }
}

// Adds a row for each child of `node`, not for `node` itself, so the root never shows. A null
// `parentItem` means the top level; folders recurse with their own item as parent.
void ConnectionsListRows::addRows(QTreeWidgetItem* parentItem,
                                  const std::shared_ptr<MenuObject>& node) {
    for (const auto& child : node->getSubObjects()) {
        // The constructor attaches the item to its parent, which then owns it.
        auto* item =
            parentItem != nullptr ? new QTreeWidgetItem(parentItem) : new QTreeWidgetItem(m_list);
        fillRow(item, child);
        if (child->isFolder()) {
            addRows(item, child);
        }
    }
}

void ConnectionsListRows::fillRow(QTreeWidgetItem* item,
                                  const std::shared_ptr<MenuObject>& node) const {
    item->setData(ConnectionsOutlineView::kStatusImageColumn, ConnectionsOutlineView::kObjectIdRole,
                  node->getObjectId());
    // One column's hint is enough, since a row is as high as its tallest cell.
    item->setSizeHint(ConnectionsOutlineView::kStatusImageColumn,
                      QSize(kStatusImageColumnWidth, kRowHeight));
    // Common to both kinds. Only folders can also be renamed in place and receive drops.
    Qt::ItemFlags flags = Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsDragEnabled;
    QString name;
    QString status;
    QPixmap image;
    if (node->isFolder()) {
        flags |= Qt::ItemIsEditable | Qt::ItemIsDropEnabled;
        name = node->getName();
        // Direct children only; a sub-folder counts as one.
        status = QFLocalizedStrings::textFilling(QStringLiteral("FOLDERITEMS"),
                                                 {QString::number(node->getSubObjects().size())});
        // When the manager is absent or does not know the connection, neither branch runs: the row
        // stays, selectable and with its id, but has no name, status or image.
        image = m_folderIcon;
    } else if (const auto connection =
                   m_manager ? m_manager->getConnectionById(node->getName()) : nullptr) {
        name = connection->getName();
        // The state string serves as a localisation key, not as text to show.
        status = QFLocalizedStrings::text(connection->getStateString());
        image = TolvaneMenuIcons::stateImageForName(
            TolvaneMenuIcons::stateImageNameForState(connection->getState()));
    }
    item->setFlags(flags);
    item->setText(ConnectionsOutlineView::kNameColumn, name);
    item->setText(ConnectionsOutlineView::kStatusColumn, status);
    item->setIcon(ConnectionsOutlineView::kStatusImageColumn, QIcon(image));
}
