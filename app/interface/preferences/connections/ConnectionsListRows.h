/** @brief The Connections pane's rows: the list's columns, and one row per node of the manager's
 *  tree with its name, status text and status image. */
#pragma once

#include <QPixmap>
#include <QString>

#include <memory>

class ConnectionsOutlineView;
class MenuObject;
class QTreeWidgetItem;
class VPNConnectionManager;

/// The rows show the manager's tree (its root not shown, its children the top-level rows); each
/// row carries its node's object id, so a row finds its node again after the tree changed.
/// A folder's status is its number of items, a connection's its state.
///
/// Thread contract: main thread only.
class ConnectionsListRows {
public:
    /// Lays out the columns of `list` (owned by the pane's view, which outlives this object).
    /// `manager` may be none: the list then stays empty.
    ConnectionsListRows(ConnectionsOutlineView* list, std::shared_ptr<VPNConnectionManager> manager,
                        QPixmap folderIcon);

    /// The manager's tree; none without a manager.
    std::shared_ptr<MenuObject> tree() const;
    /// The node a row stands for; none when it left the tree.
    std::shared_ptr<MenuObject> nodeForItem(const QTreeWidgetItem* item) const;
    /// Rebuilds every row, keeping the selection and the open folders.
    void reload();
    /// Refreshes the rows of the connection `id` after its state changed.
    void refreshStatus(const QString& id);

private:
    void addRows(QTreeWidgetItem* parentItem, const std::shared_ptr<MenuObject>& node);
    void fillRow(QTreeWidgetItem* item, const std::shared_ptr<MenuObject>& node) const;

    ConnectionsOutlineView* m_list; // see the constructor
    std::shared_ptr<VPNConnectionManager> m_manager;
    QPixmap m_folderIcon;
};
