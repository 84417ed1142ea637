/** @brief The Connections pane's list: the connection tree as an outline of three columns, with
 *  drags that stay inside it. */
#pragma once

#include <QPointer>
#include <QTreeWidget>

#include <memory>

class MenuObject;
class PreferencesConnectionsView;

/// Each row's item carries its node's object id (`kObjectIdRole` of column 0). Columns: 0 the
/// status image, 1 the name (the only one edited in place, and only for folders), 2 the status
/// text. Drags carry the pane's private type, and only drags that started in this list are
/// taken; what a drop does is the pane's decision.
///
/// Thread contract: main thread only.
class ConnectionsOutlineView : public QTreeWidget {
public:
    static constexpr int kObjectIdRole = Qt::UserRole;
    static constexpr int kStatusImageColumn = 0;
    static constexpr int kNameColumn = 1;
    static constexpr int kStatusColumn = 2;

    /// `pane` decides the drags and drops; it is held weakly (the window deletes the list after
    /// the pane is gone).
    explicit ConnectionsOutlineView(PreferencesConnectionsView* pane, QWidget* parent = nullptr);

    /// The selected items in row order.
    QList<QTreeWidgetItem*> selectedItemsInRowOrder() const;
    /// A name is being edited in place.
    bool isEditing() const { return state() == EditingState; }

protected:
    QStringList mimeTypes() const override;
    QMimeData* mimeData(const QList<QTreeWidgetItem*>& items) const override;
    Qt::DropActions supportedDropActions() const override { return Qt::MoveAction; }
    /// The drag's data is the selection's, in row order; nothing is removed when it ends (the
    /// drop itself moved the nodes).
    void startDrag(Qt::DropActions supportedActions) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    /// Only a folder's name cell is edited in place.
    using QTreeWidget::edit;
    bool edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) override;

private:
    /// The drop's proposed parent (none: the pane's root) and child index (-1: onto the parent).
    struct DropTarget {
        std::shared_ptr<MenuObject> parent;
        bool onRoot = true;
        int index = -1;
        bool valid = true;
    };
    DropTarget dropTarget(const QPoint& position) const;
    bool acceptsDrag(const QDropEvent& event) const;

    QPointer<PreferencesConnectionsView> m_pane;
};
