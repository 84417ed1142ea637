/** @brief The Connections pane's list. */
#include "app/interface/preferences/connections/ConnectionsOutlineView.h"

#include "app/core/menu/MenuObject.h"
#include "app/core/support/OutsideText.h"
#include "app/interface/preferences/PreferencesConnectionsView.h"

#include <QDrag>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QStyledItemDelegate>
#include <QTreeWidgetItemIterator>

namespace {

/// Rows show names as they read (`OutsideText::forDisplay`); what an in-place rename starts from
/// stays the name itself.
class OutsideTextDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QString displayText(const QVariant& value, const QLocale& locale) const override {
        return OutsideText::forDisplay(QStyledItemDelegate::displayText(value, locale));
    }
};

} // namespace

// Only weakly tied to the pane: each handler below tests m_pane first, so once the pane is gone
// the list offers no drags, takes no drops and opens no editor.
ConnectionsOutlineView::ConnectionsOutlineView(PreferencesConnectionsView* pane, QWidget* parent)
    : QTreeWidget(parent), m_pane(pane) {
    // Rows are picked up with the mouse and dropped between rows or onto folders; which drags
    // are taken is decided by the handlers below, so the view takes any and filters them.
    setDragEnabled(true);
    setAcceptDrops(true);
    viewport()->setAcceptDrops(true);
    setDragDropMode(QAbstractItemView::DragDrop);
    setDefaultDropAction(Qt::MoveAction);
    // dropTarget() depends on this setting. With the indicator off, Qt reports OnViewport for
    // every position, and every drop would then be aimed at the root.
    setDropIndicatorShown(true);
    setItemDelegate(new OutsideTextDelegate(this)); // owned by this view
}

// Walks the whole tree from top to bottom, each folder before its children, because
// selectedItems() promises no order. If C was clicked first and then B, which stands above it, the
// result is B, C. The const_cast is there because the iterator takes only a non-const widget;
// nothing is changed through it.
QList<QTreeWidgetItem*> ConnectionsOutlineView::selectedItemsInRowOrder() const {
    QList<QTreeWidgetItem*> items;
    for (QTreeWidgetItemIterator it(const_cast<ConnectionsOutlineView*>(this),
                                    QTreeWidgetItemIterator::Selected);
         *it; ++it) {
        items.append(*it);
    }
    return items;
}

// Qt's base drag handlers compare a drag's formats with this list, so data without the pane's type
// gets no drop indicator.
QStringList ConnectionsOutlineView::mimeTypes() const {
    return {QString::fromLatin1(PreferencesConnectionsView::kTableDragType)};
}

// Turns rows into nodes through the pane, keeping the order of `items`; startDrag() passes them in
// row order. Null means there is no pane, and startDrag() then begins no drag.
QMimeData* ConnectionsOutlineView::mimeData(const QList<QTreeWidgetItem*>& items) const {
    if (!m_pane) {
        return nullptr;
    }
    QList<std::shared_ptr<MenuObject>> nodes;
    for (QTreeWidgetItem* item : items) {
        // A row whose node has left the tree is skipped, so the data may hold fewer nodes than
        // there are selected rows.
        if (auto node = m_pane->nodeForItem(item)) {
            nodes.append(std::move(node));
        }
    }
    // Ownership passes to the drag (Qt's contract for this override).
    return m_pane->writeItems(nodes).release();
}

void ConnectionsOutlineView::startDrag(Qt::DropActions supportedActions) {
    const QList<QTreeWidgetItem*> items = selectedItemsInRowOrder();
    if (items.isEmpty() || !(supportedActions & Qt::MoveAction)) {
        return;
    }
    QMimeData* data = mimeData(items);
    if (data == nullptr) {
        return;
    }
    auto* drag = new QDrag(this); // deleted by Qt when the drag ends
    drag->setMimeData(data);
    // Blocks in its own event loop until the drag is over, so a drop on this list runs dropEvent()
    // before this call returns, and the rows may have changed by then. `items` is not touched
    // afterwards for that reason.
    drag->exec(Qt::MoveAction, Qt::MoveAction);
}

// The one test behind both the move and the drop events: the position must name a usable target,
// and the pane must agree to the data, its source and the parent. A null parent tells the pane
// that the root is meant.
bool ConnectionsOutlineView::acceptsDrag(const QDropEvent& event) const {
    if (!m_pane || event.mimeData() == nullptr) {
        return false;
    }
    const DropTarget target = dropTarget(event.position().toPoint());
    return target.valid && m_pane->validateDrop(*event.mimeData(), event.source() == this,
                                                target.onRoot ? nullptr : target.parent);
}

// Turns away drags from other widgets at the door: a widget that ignores the enter event gets no
// move or drop events for that drag.
void ConnectionsOutlineView::dragEnterEvent(QDragEnterEvent* event) {
    if (event->source() != this) {
        event->ignore();
        return;
    }
    QTreeWidget::dragEnterEvent(event);
}

void ConnectionsOutlineView::dragMoveEvent(QDragMoveEvent* event) {
    // Has to run before acceptsDrag(), since dropTarget() reads the indicator position set here.
    // The base class also accepts or ignores the event by its own rules, which the branches below
    // then override.
    QTreeWidget::dragMoveEvent(event); // places the drop indicator
    if (acceptsDrag(*event)) {
        event->setDropAction(Qt::MoveAction);
        event->accept();
    } else {
        event->ignore();
    }
}

// Never calls the base class's drop, which would move the rows itself, while here the pane moves
// the nodes. The pane's check is repeated because the target is worked out afresh from the drop's
// position. acceptsDrag() has to come first in the condition: it is also the null check for
// m_pane.
void ConnectionsOutlineView::dropEvent(QDropEvent* event) {
    const DropTarget target = dropTarget(event->position().toPoint());
    if (acceptsDrag(*event) &&
        m_pane->acceptDrop(*event->mimeData(), target.onRoot ? nullptr : target.parent,
                           target.index)) {
        event->setDropAction(Qt::MoveAction);
        event->accept();
    } else {
        event->ignore();
    }
    // What the base class's drop would do at its end: the drag is over, and its indicator goes.
    stopAutoScroll();
    // Qt paints the drop indicator only in the dragging state, so the state has to change before
    // the repaint.
    setState(NoState);
    viewport()->update();
}

// Translates the pointer and the indicator into a parent and an index. With folder F holding A, B
// and C, a drop just above B gives F and 1, just below B gives F and 2, and on F itself gives F
// and -1.
ConnectionsOutlineView::DropTarget
ConnectionsOutlineView::dropTarget(const QPoint& position) const {
    DropTarget target;
    QTreeWidgetItem* item = itemAt(position);
    if (item == nullptr || !m_pane || dropIndicatorPosition() == OnViewport) {
        // Empty space below the rows counts as a drop onto the root: the defaults are onRoot,
        // index -1 and valid.
        return target;
    }
    if (dropIndicatorPosition() == OnItem) {
        target.parent = m_pane->nodeForItem(item);
        target.onRoot = false;
        // A row whose node has left the tree makes the target invalid. Without this, its null
        // parent would reach the pane looking like the root.
        target.valid = target.parent != nullptr;
        return target;
    }
    QTreeWidgetItem* parentItem = item->parent();
    target.onRoot = parentItem == nullptr;
    if (parentItem != nullptr) {
        target.parent = m_pane->nodeForItem(parentItem);
        target.valid = target.parent != nullptr;
    }
    const int row =
        parentItem != nullptr ? parentItem->indexOfChild(item) : indexOfTopLevelItem(item);
    // The index counts the rows as they stand before the move, dragged ones included. Dragging A
    // below C among A, B, C gives 3, not 2.
    target.index = dropIndicatorPosition() == BelowItem ? row + 1 : row;
    return target;
}

// Qt sends every way of starting an edit through this overload, including the one-argument
// edit(index), so the folder rule also holds for edits begun from code. False means no editor was
// opened.
bool ConnectionsOutlineView::edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) {
    if (index.column() != kNameColumn || !m_pane) {
        return false;
    }
    const auto node = m_pane->nodeForItem(itemFromIndex(index));
    if (!node || !node->isFolder()) {
        return false;
    }
    return QTreeWidget::edit(index, trigger, event);
}
