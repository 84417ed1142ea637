/** @brief The Connections pane: the connection tree with its operations (add, edit, duplicate,
 *  delete, export, import, folders, rename, drag and drop) and the import-from-server sheet. */
#pragma once

#include "app/interface/preferences/PreferencesPane.h"
#include "app/interface/preferences/connections/ConnectionExportAction.h"
#include "app/interface/preferences/connections/ConnectionImportAction.h"
#include "app/interface/preferences/connections/ConnectionsDeleteConfirmation.h"

#include <QList>
#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class ConnectionFileOpener;
class ConnectionsListRows;
class ConnectionsOutlineView;
class ImportFromServerSheet;
class MenuObject;
class OstrelleVPNEditor;
class QDialog;
class QLabel;
class QMenu;
class QMimeData;
class QPushButton;
class QToolButton;
class QTreeWidgetItem;
class VPNConnectionManager;

/// The pane owns no connection data: it shows the manager's tree (see `ConnectionsListRows`) and
/// makes every change through the manager, the tree's nodes or the file opener, which save the
/// order and tell the other windows. It reloads itself when the manager reports a changed list
/// and refreshes its status cells on state changes. The delete confirmation, the exports and the
/// imports are parts of their own; the pane owns them and wires them to its buttons and menus.
///
/// Thread contract: main thread only.
class PreferencesConnectionsView : public QObject, public PreferencesPane {
public:
    /// The private drag type of the list; it carries the dragged nodes' object ids.
    static constexpr const char* kTableDragType = "tolvaneprefsconnection";

    /// What the pane uses of the application.
    struct Services {
        std::shared_ptr<VPNConnectionManager> manager;
        /// Imports files and bundles; owned by the start-up hooks, which outlive the pane.
        ConnectionFileOpener* fileOpener = nullptr;
        /// The large folder image of the status column.
        QPixmap folderIcon;
        /// Connections were deleted: the details window follows and its menu is refreshed.
        std::function<void()> connectionsDeleted;
    };
    using SavePanel = ConnectionExportAction::SavePanel;
    using OpenPanel = ConnectionImportAction::OpenPanel;

    /// `parentWindow` is the preferences window, parent of every sheet the pane opens.
    static std::unique_ptr<PreferencesConnectionsView>
    createViewWithParentWindow(QWidget* parentWindow, Services services);
    PreferencesConnectionsView(QWidget* parentWindow, Services services);
    ~PreferencesConnectionsView() override;

    QWidget* view() override { return m_view; }
    /// Reloads the list.
    void update() override;
    /// Reloads every row, keeping the selection and the open folders.
    void genConnectionList();

    // Actions of the buttons and menus.
    void newOstrelleConnection();
    void newFolder();
    /// The selected row: a folder's name is edited in place, a vendor connection opens the editor.
    void editConnection();
    /// Opens the delete confirmation sheet for the selected rows.
    void removeConnection();
    void removeConnectionConfirmed();
    void removeCanceled();
    void duplicateConnection();
    void exportConnection();
    void exportZippedConnection();
    /// Imports one chosen file or bundle.
    void importConnection();
    /// Imports every connection file and bundle found in a chosen folder and its sub-folders.
    void importConnectionFolder();
    void importConnectionFromServer();
    /// Sets the buttons for the selection.
    void tableViewSelectionDidChange();

    // Drag and drop inside the list.
    /// The drag data of `nodes`, in their order; none when it cannot be made.
    std::unique_ptr<QMimeData> writeItems(const QList<std::shared_ptr<MenuObject>>& nodes) const;
    /// A move is allowed only from this list, onto the root level (`proposedParent` none) or into
    /// a folder.
    bool validateDrop(const QMimeData& data, bool fromThisList,
                      const std::shared_ptr<MenuObject>& proposedParent) const;
    /// Moves the dragged nodes, in their dragged order, to `childIndex` of `proposedParent`
    /// (none: the root; -1: appended). False, with nothing moved, for data it cannot read.
    bool acceptDrop(const QMimeData& data, const std::shared_ptr<MenuObject>& proposedParent,
                    qsizetype childIndex);

    /// The node a row stands for; none when it left the tree.
    std::shared_ptr<MenuObject> nodeForItem(const QTreeWidgetItem* item) const;

    // Layout rules.
    /// The edit button's width for the width that fits its title.
    static int editButtonWidth(int fittedWidth);

    /// The delete confirmation's texts, as `ConnectionsDeleteConfirmation::texts` makes them.
    using DeleteTexts = ConnectionsDeleteConfirmation::Texts;
    static DeleteTexts deleteTexts(qsizetype connections, qsizetype folders, qsizetype items,
                                   const QString& singleName) {
        return ConnectionsDeleteConfirmation::texts(connections, folders, items, singleName);
    }

    void setSavePanel(SavePanel panel) { m_exportAction.setSavePanel(std::move(panel)); }
    void setOpenPanel(OpenPanel panel) { m_importAction.setOpenPanel(std::move(panel)); }

    // The widgets (tests find them here).
    ConnectionsOutlineView* accountList() const { return m_accountList; }
    QToolButton* removeConnButton() const { return m_removeConnButton; }
    QPushButton* editConnButton() const { return m_editConnButton; }
    QToolButton* otherConnButton() const { return m_otherConnButton; }
    QMenu* addConnectionMenu() const { return m_addConnectionMenu; }
    QDialog* deleteConfirmWin() const { return m_deleteConfirmation->sheet(); }
    QLabel* deleteWinTitle() const { return m_deleteConfirmation->title(); }
    QLabel* deleteWinMessage() const { return m_deleteConfirmation->message(); }
    ImportFromServerSheet* importFromServerWin() const { return m_importFromServerWin.get(); }
    OstrelleVPNEditor* ostrelleEditor() const { return m_ostrelleEditor.get(); }

private:
    void buildView();
    void updateView();
    void nameEdited(QTreeWidgetItem* item, int column);
    std::shared_ptr<MenuObject> selectedNode() const;
    /// The selected rows' nodes in row order, leaving out rows whose node left the tree.
    QList<std::shared_ptr<MenuObject>> selectedNodesInRowOrder() const;
    /// The selected connection's folder and display name; none without one.
    struct SelectedConnection {
        QString folder;
        QString displayName;
        QString filePath;
    };
    std::optional<SelectedConnection> selectedConnection() const;
    void exportSelected(const QString& fileType);

    QPointer<QWidget> m_parentWindow;
    Services m_services;
    ConnectionExportAction m_exportAction;
    ConnectionImportAction m_importAction;

    QPointer<QWidget> m_view;                        // owned by the preferences window once shown
    ConnectionsOutlineView* m_accountList = nullptr; // children of m_view
    QToolButton* m_removeConnButton = nullptr;
    QPushButton* m_editConnButton = nullptr;
    QToolButton* m_otherConnButton = nullptr;
    QToolButton* m_addConnButton = nullptr;
    QMenu* m_addConnectionMenu = nullptr;
    std::unique_ptr<ConnectionsListRows> m_rows; // fills m_accountList

    // The sheets, children of the preferences window and owned here.
    std::unique_ptr<ConnectionsDeleteConfirmation> m_deleteConfirmation;
    std::unique_ptr<ImportFromServerSheet> m_importFromServerWin;
    std::unique_ptr<OstrelleVPNEditor> m_ostrelleEditor;
};
