/** @brief The Connections pane. */
#include "app/interface/preferences/PreferencesConnectionsView.h"

#include "app/core/connections/VPNConnectionManager.h"
#include "app/core/connections/VPNGUIConnection.h"
#include "app/core/import/ConnectionFileOpener.h"
#include "app/core/import/ConnectionImporter.h"
#include "app/core/menu/MenuObject.h"
#include "app/interface/editor/OstrelleVPNEditor.h"
#include "app/interface/preferences/connections/ConnectionsListRows.h"
#include "app/interface/preferences/connections/ConnectionsOutlineView.h"
#include "app/interface/preferences/connections/ImportFromServerSheet.h"
#include "framework/config/QFVPNConfiguration.h"

#include <QDataStream>
#include <QDialog>
#include <QHBoxLayout>
#include <QIODevice>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Shows the connection tree as an editable list and turns clicks, menu choices and drags into
// changes made through the connection manager. Selected rows are resolved to tree nodes by m_rows,
// and the name of a node that is not a folder serves as its connection id. Structural changes end
// in genConnectionList, which reloads the rows and then sets the buttons again; the manager's
// connectionsChanged signal leads there too, except during an in-place rename. Deletion runs in
// two halves around a confirmation, and the second half reads the selection afresh.
const QString kVendorType = QStringLiteral("ostrellessl");

} // namespace

std::unique_ptr<PreferencesConnectionsView>
PreferencesConnectionsView::createViewWithParentWindow(QWidget* parentWindow, Services services) {
    return std::make_unique<PreferencesConnectionsView>(parentWindow, std::move(services));
}

// The import action reads the member m_services, because the parameter has been moved from by
// then; m_services must therefore stay declared before m_importAction, as members are initialised
// in declaration order. The body calls buildView first, since the signal handlers and updateView
// use the widgets and m_rows made there.
PreferencesConnectionsView::PreferencesConnectionsView(QWidget* parentWindow, Services services)
    : m_parentWindow(parentWindow), m_services(std::move(services)), m_exportAction(parentWindow),
      m_importAction(parentWindow, m_services.fileOpener, [this] { genConnectionList(); }) {
    buildView();
    m_deleteConfirmation = std::make_unique<ConnectionsDeleteConfirmation>(
        parentWindow, [this] { removeConnectionConfirmed(); }, [this] { removeCanceled(); });
    // The callback captures this plain pointer instead of the pane. The pointer does not own the
    // opener, which must live as long as the sheet can call back; with a null opener the path is
    // ignored.
    ConnectionFileOpener* opener = m_services.fileOpener;
    m_importFromServerWin =
        std::make_unique<ImportFromServerSheet>(parentWindow, [opener](const QString& path) {
            if (opener != nullptr) {
                opener->importConfigFile(path);
            }
        });
    // Without a manager the editor stays null, and that null is what newOstrelleConnection and
    // editConnection test before opening it.
    if (m_services.manager) {
        m_ostrelleEditor = std::make_unique<OstrelleVPNEditor>(m_services.manager, parentWindow);
        VPNConnectionManager* manager = m_services.manager.get();
        // A list being renamed in place is not rebuilt under the editor; the rename reloads it.
        connect(manager, &VPNConnectionManager::connectionsChanged, this, [this] {
            if (!m_accountList->isEditing()) {
                genConnectionList();
            }
        });
        // A state change refreshes the status for one id instead of reloading the list, so unlike
        // the handler above it does not wait for a rename to end.
        connect(manager, &VPNConnectionManager::connectionStateChanged, this,
                [this](const QString& id, qint64) { m_rows->refreshStatus(id); });
    }
    // Sets only the buttons. The rows arrive with the first genConnectionList, from update() or
    // from a connectionsChanged signal.
    updateView();
}

PreferencesConnectionsView::~PreferencesConnectionsView() = default;

void PreferencesConnectionsView::buildView() {
    m_view = new QWidget; // handed to the preferences window, which becomes its parent
    m_view->setObjectName(QStringLiteral("ConnectionsPrefs"));
    auto* layout = new QVBoxLayout(m_view);

    m_accountList = new ConnectionsOutlineView(this, m_view);
    m_accountList->setObjectName(QStringLiteral("accountList"));
    // Several rows may be selected, but only removal accepts more than one; editing, duplicating
    // and exporting go through selectedNode, which wants exactly one.
    m_accountList->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Only the edit key opens the in-place editor by itself. Double-clicks are left out here
    // because they go to editConnection, which decides between renaming a folder and opening the
    // connection editor.
    m_accountList->setEditTriggers(QAbstractItemView::EditKeyPressed);
    // A double-click edits a folder rather than opening it.
    m_accountList->setExpandsOnDoubleClick(false);
    m_rows = std::make_unique<ConnectionsListRows>(m_accountList, m_services.manager,
                                                   m_services.folderIcon);
    layout->addWidget(m_accountList, 1);

    auto* buttons = new QHBoxLayout;
    m_addConnButton = new QToolButton(m_view);
    m_addConnButton->setObjectName(QStringLiteral("addConnButton"));
    m_addConnButton->setText(QStringLiteral("+"));
    // A press opens the menu at once, so the button needs no clicked handler of its own; the same
    // holds for the action button below.
    m_addConnButton->setPopupMode(QToolButton::InstantPopup);
    m_addConnectionMenu = new QMenu(m_addConnButton);
    m_addConnectionMenu->setObjectName(QStringLiteral("addConnectionMenu"));
    m_addConnectionMenu->addAction(QStringLiteral("Ostrelle SSL"), this,
                                   &PreferencesConnectionsView::newOstrelleConnection);
    m_addConnectionMenu->addAction(QStringLiteral("New Folder"), this,
                                   &PreferencesConnectionsView::newFolder);
    m_addConnectionMenu->addSeparator();
    m_addConnectionMenu->addAction(QStringLiteral("Import Connection..."), this,
                                   &PreferencesConnectionsView::importConnection);
    m_addConnectionMenu->addAction(QStringLiteral("Import Folder..."), this,
                                   &PreferencesConnectionsView::importConnectionFolder);
    m_addConnectionMenu->addAction(QStringLiteral("Import from Server..."), this,
                                   &PreferencesConnectionsView::importConnectionFromServer);
    m_addConnButton->setMenu(m_addConnectionMenu);

    m_removeConnButton = new QToolButton(m_view);
    m_removeConnButton->setText(QStringLiteral("-"));
    m_removeConnButton->setObjectName(QStringLiteral("removeConnButton"));

    m_otherConnButton = new QToolButton(m_view);
    m_otherConnButton->setObjectName(QStringLiteral("otherConnButton"));
    m_otherConnButton->setText(QStringLiteral("Action"));
    m_otherConnButton->setPopupMode(QToolButton::InstantPopup);
    auto* otherMenu = new QMenu(m_otherConnButton);
    otherMenu->addAction(QStringLiteral("Duplicate"), this,
                         &PreferencesConnectionsView::duplicateConnection);
    otherMenu->addAction(QStringLiteral("Export..."), this,
                         &PreferencesConnectionsView::exportConnection);
    otherMenu->addAction(QStringLiteral("Export Compressed..."), this,
                         &PreferencesConnectionsView::exportZippedConnection);
    m_otherConnButton->setMenu(otherMenu);

    m_editConnButton = new QPushButton(QStringLiteral("Edit"), m_view);
    m_editConnButton->setObjectName(QStringLiteral("editConnButton"));

    buttons->addWidget(m_addConnButton);
    buttons->addWidget(m_removeConnButton);
    buttons->addStretch(1);
    buttons->addWidget(m_otherConnButton);
    buttons->addWidget(m_editConnButton);
    layout->addLayout(buttons);

    connect(m_removeConnButton, &QToolButton::clicked, this,
            &PreferencesConnectionsView::removeConnection);
    connect(m_editConnButton, &QPushButton::clicked, this,
            &PreferencesConnectionsView::editConnection);
    // The lambda drops the clicked item and column: editConnection works from the selection, so a
    // double-click does the same as the Edit button.
    connect(m_accountList, &QTreeWidget::itemDoubleClicked, this, [this] { editConnection(); });
    connect(m_accountList, &QTreeWidget::itemSelectionChanged, this,
            &PreferencesConnectionsView::tableViewSelectionDidChange);
    connect(m_accountList, &QTreeWidget::itemChanged, this,
            &PreferencesConnectionsView::nameEdited);
}

// Starts with the buttons off, matching an empty selection; tableViewSelectionDidChange turns them
// on later.
void PreferencesConnectionsView::updateView() {
    m_removeConnButton->setEnabled(false);
    m_editConnButton->setEnabled(false);
    m_otherConnButton->setEnabled(false);
    // The edit button fits its (localised) title, never narrower than the action button's row.
    m_editConnButton->setFixedSize(editButtonWidth(m_editConnButton->sizeHint().width()), 22);
    m_otherConnButton->setFixedHeight(22);
}

// Adds 16 pixels of room to the fitted width, with a floor of 70: a title fitted at 40 gives 70,
// one at 60 gives 76. The floor applies up to a fitted width of 54.
int PreferencesConnectionsView::editButtonWidth(int fittedWidth) {
    return std::max(70, fittedWidth + 16);
}

void PreferencesConnectionsView::update() {
    genConnectionList();
}

// The list.

std::shared_ptr<MenuObject>
PreferencesConnectionsView::nodeForItem(const QTreeWidgetItem* item) const {
    return m_rows->nodeForItem(item);
}

// The buttons are recomputed after the reload so that they match whatever selection the new rows
// have, even if no selection signal was sent.
void PreferencesConnectionsView::genConnectionList() {
    m_rows->reload();
    tableViewSelectionDidChange();
}

// itemChanged is also sent when code sets an item's text or data, not just after the user types.
// The tests here let through only a folder's name that really differs, so filling a row with the
// name its node already has neither renames nor saves anything.
void PreferencesConnectionsView::nameEdited(QTreeWidgetItem* item, int column) {
    if (column != ConnectionsOutlineView::kNameColumn) {
        return;
    }
    const auto node = nodeForItem(item);
    if (!node || !node->isFolder()) {
        return;
    }
    const QString name = item->text(column);
    if (name != node->getName()) {
        node->setName(name);
        m_services.manager->saveMenuStructure();
    }
}

// Null when no row or several rows are selected, and also when the single row has no node; the
// callers take null as nothing to do.
std::shared_ptr<MenuObject> PreferencesConnectionsView::selectedNode() const {
    const QList<QTreeWidgetItem*> items = m_accountList->selectedItems();
    return items.size() == 1 ? nodeForItem(items.first()) : nullptr;
}

// Follows the order of the rows on screen, not the order in which they were selected. Rows without
// a node are left out, so the result can be shorter than the selection.
QList<std::shared_ptr<MenuObject>> PreferencesConnectionsView::selectedNodesInRowOrder() const {
    QList<std::shared_ptr<MenuObject>> nodes;
    for (QTreeWidgetItem* item : m_accountList->selectedItemsInRowOrder()) {
        if (auto node = nodeForItem(item)) {
            nodes.append(std::move(node));
        }
    }
    return nodes;
}

void PreferencesConnectionsView::tableViewSelectionDidChange() {
    const QList<QTreeWidgetItem*> items = m_accountList->selectedItems();
    if (items.size() == 1) {
        const auto node = nodeForItem(items.first());
        m_removeConnButton->setEnabled(true);
        m_editConnButton->setEnabled(true);
        // Duplicate and Export need a connection's file, so a folder leaves this button off, while
        // Edit stays on because a folder can be renamed.
        m_otherConnButton->setEnabled(node && !node->isFolder());
        return;
    }
    // Two or more rows can only be removed; with no selection all three buttons are off.
    m_removeConnButton->setEnabled(items.size() >= 2);
    m_editConnButton->setEnabled(false);
    m_otherConnButton->setEnabled(false);
}

// Actions.

void PreferencesConnectionsView::newOstrelleConnection() {
    if (m_ostrelleEditor) {
        m_ostrelleEditor->newConnectionWithParentWindow(m_parentWindow);
    }
}

void PreferencesConnectionsView::newFolder() {
    if (m_services.manager) {
        m_services.manager->createConnectionFolder();
        genConnectionList();
    }
}

// A folder is renamed in its row; a connection opens in the editor, provided its type is the one
// handled here and the manager still knows its id.
void PreferencesConnectionsView::editConnection() {
    const QList<QTreeWidgetItem*> items = m_accountList->selectedItems();
    const auto node = selectedNode();
    if (!node) {
        return;
    }
    if (node->isFolder()) {
        // items.first() exists here: selectedNode returns a node only when exactly one row is
        // selected.
        m_accountList->editItem(items.first(), ConnectionsOutlineView::kNameColumn);
        return;
    }
    // A set editor also implies a set manager, since the constructor makes the editor only in that
    // case; the lookup below relies on it.
    if (node->getType() != kVendorType || !m_ostrelleEditor) {
        return;
    }
    if (const auto connection = m_services.manager->getConnectionById(node->getName())) {
        m_ostrelleEditor->editConnection(connection, m_parentWindow);
    }
}

// Only asks. Nothing is deleted until the confirmation calls removeConnectionConfirmed.
void PreferencesConnectionsView::removeConnection() {
    const auto nodes = selectedNodesInRowOrder();
    if (nodes.isEmpty()) {
        return;
    }
    m_deleteConfirmation->open(
        ConnectionsDeleteConfirmation::textsForSelection(nodes, *m_services.manager));
}

void PreferencesConnectionsView::removeConnectionConfirmed() {
    // Must be read before clearSelection, or the list would be empty. The shared pointers also
    // keep the nodes alive while they are taken out of the tree and the rows are rebuilt.
    const auto nodes = selectedNodesInRowOrder();
    m_accountList->clearSelection();
    const auto tree = m_rows->tree();
    if (tree && !nodes.isEmpty()) {
        ConnectionsDeleteConfirmation::deleteNodes(*tree, nodes);
        // Saved and reloaded before connectionsDeleted runs, so its receiver finds the tree and
        // the list already without the nodes.
        m_services.manager->saveMenuStructure();
        genConnectionList();
        if (m_services.connectionsDeleted) {
            m_services.connectionsDeleted();
        }
    }
    // Reached on every path, so the confirmation closes even when there was nothing left to
    // delete.
    m_deleteConfirmation->hide();
}

void PreferencesConnectionsView::removeCanceled() {
    m_deleteConfirmation->hide();
}

std::optional<PreferencesConnectionsView::SelectedConnection>
PreferencesConnectionsView::selectedConnection() const {
    // Empty unless exactly one row is selected, that row is a connection and the manager can find
    // it. Duplicate and both exports share this test, so each of them silently does nothing
    // otherwise.
    const auto node = selectedNode();
    if (!node || node->isFolder()) {
        return std::nullopt;
    }
    const auto connection = m_services.manager->getConnectionById(node->getName());
    if (!connection) {
        return std::nullopt;
    }
    const QFVPNConfiguration& configuration = connection->getVPNConfiguration();
    // Filled by position: the callers read these values as folder, displayName and filePath, in
    // that order.
    return SelectedConnection{configuration.getSavePathParentDirectory(),
                              configuration.displayName(), configuration.getFilePath()};
}

// Makes the copy by importing the connection's own configuration file again with default options.
// A failed import leaves the list and the selection untouched.
void PreferencesConnectionsView::duplicateConnection() {
    const auto selected = selectedConnection();
    if (!selected) {
        return;
    }
    ConnectionImporter importer(*m_services.manager);
    if (!importer.importConfigurationFile(selected->filePath, ConnectionImporter::Options())) {
        return;
    }
    // The reload has to come first, because the copy has no row to select until the list is
    // rebuilt.
    genConnectionList();
    // The copy joins the end of the top level: the list's last row.
    if (QTreeWidgetItem* last =
            m_accountList->topLevelItem(m_accountList->topLevelItemCount() - 1)) {
        m_accountList->clearSelection();
        // Selecting the copy sends itemSelectionChanged, which sets the buttons for the new row.
        last->setSelected(true);
        m_accountList->setCurrentItem(last);
        m_accountList->scrollToItem(last);
    }
}

void PreferencesConnectionsView::exportConnection() {
    exportSelected(ConnectionExportAction::kFolderBundleType);
}

void PreferencesConnectionsView::exportZippedConnection() {
    exportSelected(ConnectionExportAction::kCompressedBundleType);
}

// Both export entries end here and differ only in the bundle type they pass.
void PreferencesConnectionsView::exportSelected(const QString& fileType) {
    if (const auto selected = selectedConnection()) {
        m_exportAction.exportConnection(selected->folder, selected->displayName, fileType);
    }
}

void PreferencesConnectionsView::importConnection() {
    m_importAction.importFile();
}

void PreferencesConnectionsView::importConnectionFolder() {
    m_importAction.importFolder();
}

void PreferencesConnectionsView::importConnectionFromServer() {
    m_importFromServerWin->importConnectionFromServer();
}

// Drag and drop.

std::unique_ptr<QMimeData>
PreferencesConnectionsView::writeItems(const QList<std::shared_ptr<MenuObject>>& nodes) const {
    // The drag carries object ids rather than pointers or names; acceptDrop reads them back in the
    // same order and finds each node in the tree by its id.
    QList<qint64> ids;
    for (const auto& node : nodes) {
        ids.append(node->getObjectId());
    }
    QByteArray encoded;
    QDataStream stream(&encoded, QIODevice::WriteOnly);
    // Fixes the stream format. acceptDrop sets the same version, and the two must change together
    // or the ids may be misread.
    stream.setVersion(QDataStream::Qt_6_0);
    stream << ids;
    if (stream.status() != QDataStream::Ok) {
        return nullptr;
    }
    auto data = std::make_unique<QMimeData>();
    data->setData(QString::fromLatin1(kTableDragType), encoded);
    return data;
}

// A null parent stands for the top level and is allowed; otherwise the target must be a folder.
// Drags from another list are refused even in the same format, since their ids would be looked up
// in this list's tree.
bool PreferencesConnectionsView::validateDrop(
    const QMimeData& data, bool fromThisList,
    const std::shared_ptr<MenuObject>& proposedParent) const {
    return fromThisList && data.hasFormat(QString::fromLatin1(kTableDragType)) &&
           (!proposedParent || proposedParent->isFolder());
}

// Decodes the whole payload before moving anything, so a malformed one changes nothing. A negative
// childIndex names no position and is passed on unchanged for every node.
bool PreferencesConnectionsView::acceptDrop(const QMimeData& data,
                                            const std::shared_ptr<MenuObject>& proposedParent,
                                            qsizetype childIndex) {
    const auto tree = m_rows->tree();
    if (!tree || (proposedParent && !proposedParent->isFolder())) {
        return false;
    }
    QByteArray encoded = data.data(QString::fromLatin1(kTableDragType));
    QDataStream stream(&encoded, QIODevice::ReadOnly);
    stream.setVersion(QDataStream::Qt_6_0);
    QList<qint64> ids;
    stream >> ids;
    // Refuses an empty payload, one cut short and one with bytes left over after the list.
    if (encoded.isEmpty() || stream.status() != QDataStream::Ok || !stream.atEnd()) {
        return false;
    }
    // The manager is given the null parent for a top-level drop, but the position lookup needs a
    // real node, so the root takes its place here.
    const auto target = proposedParent ? proposedParent : tree;
    qsizetype index = childIndex;
    for (const qint64 id : ids) {
        m_services.manager->moveOrderItem(id, proposedParent, index);
        // Each node goes after the one moved before it, so the dragged order survives (moving
        // every node to the same index would reverse them).
        if (index >= 0) {
            // The position is read back instead of counted up, because taking a node from an
            // earlier slot of the same folder shifts its siblings. If a node asked for at 2 lands
            // at 1, the next one is asked for at 2, not 3.
            const auto node = tree->searchForSubObjectById(id);
            const qsizetype placed = node && node->getParentObject() == target
                                         ? target->getSubObjects().indexOf(node)
                                         : -1;
            // If the node is not found directly under the target, the index stays where it was for
            // the next one.
            if (placed >= 0) {
                index = placed + 1;
            }
        }
    }
    m_accountList->clearSelection();
    genConnectionList();
    return true;
}
