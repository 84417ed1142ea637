/** @brief The Connections pane. */
#include "app/interface/preferences/PreferencesConnectionsView.h"

#include "app/core/connections/VPNConnectionManager.h"
#include "app/core/connections/VPNGUIConnection.h"
#include "app/core/import/ConnectionBundleExport.h"
#include "app/core/import/ConnectionFileOpener.h"
#include "app/core/import/ConnectionImporter.h"
#include "app/core/menu/MenuObject.h"
#include "app/core/support/QFLocalizedStrings.h"
#include "app/core/support/QFUtilities.h"
#include "app/interface/editor/OstrelleVPNEditor.h"
#include "app/interface/menu/TolvaneMenuIcons.h"
#include "app/interface/preferences/ConnectionsOutlineView.h"
#include "app/interface/preferences/ImportFromServerSheet.h"
#include "framework/config/QFVPNConfiguration.h"

#include <QDataStream>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIODevice>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QToolButton>
#include <QTreeWidgetItemIterator>
#include <QVBoxLayout>

#include <algorithm>

namespace {

const QString kVendorType = QStringLiteral("ostrellessl");
const QString kFolderBundleType = QStringLiteral("tolv");
const QString kCompressedBundleType = QStringLiteral("tolz");
constexpr int kRowHeight = 30;
constexpr int kStatusImageColumnWidth = 34;
constexpr int kStatusColumnWidth = 150;

/// The localised text of `key` with its printf-style placeholders ("%@", "%ld", "%lu") filled
/// by `values` in order, in one pass.
QString localized(const QString& key, const QStringList& values = {}) {
    static const QRegularExpression placeholder(QStringLiteral("%(@|ld|lu)"));
    const QString text = QFLocalizedStrings::text(key);
    QString filled;
    qsizetype from = 0;
    qsizetype next = 0;
    for (auto it = placeholder.globalMatch(text); it.hasNext() && next < values.size();) {
        const QRegularExpressionMatch match = it.next();
        filled += text.mid(from, match.capturedStart() - from) + values.at(next++);
        from = match.capturedEnd();
    }
    return filled + text.mid(from);
}

QString number(qsizetype value) {
    return QString::number(value);
}

QDir homeDesktop() {
    return QDir(QDir::homePath() + QStringLiteral("/Desktop"));
}

QString defaultSavePanel(QWidget* parent, const QString& proposedPath, const QString& fileType) {
    QFileDialog dialog(parent);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setDefaultSuffix(fileType);
    dialog.setNameFilter(QStringLiteral("*.") + fileType);
    dialog.setLabelText(QFileDialog::FileName, localized(QStringLiteral("EXPORTAS")));
    dialog.setDirectory(QFileInfo(proposedPath).absolutePath());
    dialog.selectFile(QFileInfo(proposedPath).fileName());
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return {};
    }
    return dialog.selectedFiles().first();
}

QString defaultOpenPanel(QWidget* parent, const QString& folder, bool chooseFolder) {
    if (chooseFolder) {
        return QFileDialog::getExistingDirectory(parent, QStringLiteral("Import Folder"), folder);
    }
    return QFileDialog::getOpenFileName(
        parent, QStringLiteral("Import Connection"), folder,
        QStringLiteral("Connections (*.conf *.ovpn *.tolv *.tolz *.cxvpn);;All files (*)"));
}

bool isConnectionFile(const QFileInfo& file) {
    static const QSet<QString> kSuffixes{QStringLiteral("conf"), QStringLiteral("ovpn"),
                                         kFolderBundleType, kCompressedBundleType,
                                         QStringLiteral("cxvpn")};
    return kSuffixes.contains(file.suffix());
}

/// A "tolv" folder is one bundle, never a folder of files to walk.
bool isFolderBundle(const QFileInfo& entry) {
    return entry.isDir() && entry.suffix() == kFolderBundleType;
}

} // namespace

std::unique_ptr<PreferencesConnectionsView>
PreferencesConnectionsView::createViewWithParentWindow(QWidget* parentWindow, Services services) {
    return std::make_unique<PreferencesConnectionsView>(parentWindow, std::move(services));
}

PreferencesConnectionsView::PreferencesConnectionsView(QWidget* parentWindow, Services services)
    : m_parentWindow(parentWindow), m_services(std::move(services)) {
    m_savePanel = [this](const QString& proposedPath, const QString& fileType) {
        return defaultSavePanel(m_parentWindow, proposedPath, fileType);
    };
    m_openPanel = [this](const QString& folder, bool chooseFolder) {
        return defaultOpenPanel(m_parentWindow, folder, chooseFolder);
    };
    buildView();
    buildDeleteSheet();
    ConnectionFileOpener* opener = m_services.fileOpener;
    m_importFromServerWin =
        std::make_unique<ImportFromServerSheet>(parentWindow, [opener](const QString& path) {
            if (opener != nullptr) {
                opener->importConfigFile(path);
            }
        });
    if (m_services.manager) {
        m_ostrelleEditor = std::make_unique<OstrelleVPNEditor>(m_services.manager, parentWindow);
        VPNConnectionManager* manager = m_services.manager.get();
        // A list being renamed in place is not rebuilt under the editor; the rename reloads it.
        connect(manager, &VPNConnectionManager::connectionsChanged, this, [this] {
            if (!m_accountList->isEditing()) {
                genConnectionList();
            }
        });
        connect(manager, &VPNConnectionManager::connectionStateChanged, this,
                [this](const QString& id, qint64) { refreshStatus(id); });
    }
    updateView();
}

PreferencesConnectionsView::~PreferencesConnectionsView() = default;

void PreferencesConnectionsView::buildView() {
    m_view = new QWidget; // handed to the preferences window, which becomes its parent
    m_view->setObjectName(QStringLiteral("ConnectionsPrefs"));
    auto* layout = new QVBoxLayout(m_view);

    m_accountList = new ConnectionsOutlineView(this, m_view);
    m_accountList->setObjectName(QStringLiteral("accountList"));
    m_accountList->setColumnCount(3);
    m_accountList->setHeaderLabels(
        {QString(), QStringLiteral("Connection Name"), QStringLiteral("Status")});
    m_accountList->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_accountList->setEditTriggers(QAbstractItemView::EditKeyPressed);
    m_accountList->setIconSize(QSize(24, 24));
    // The folders' disclosure and indentation belong to the names, not the status images; a
    // double-click edits a folder rather than opening it.
    m_accountList->setTreePosition(ConnectionsOutlineView::kNameColumn);
    m_accountList->setExpandsOnDoubleClick(false);
    // The name column takes whatever width the other two leave, as the list is resized.
    QHeaderView* header = m_accountList->header();
    header->setStretchLastSection(false);
    header->setSectionResizeMode(ConnectionsOutlineView::kStatusImageColumn, QHeaderView::Fixed);
    header->setSectionResizeMode(ConnectionsOutlineView::kNameColumn, QHeaderView::Stretch);
    header->setSectionResizeMode(ConnectionsOutlineView::kStatusColumn, QHeaderView::Interactive);
    m_accountList->setColumnWidth(ConnectionsOutlineView::kStatusImageColumn,
                                  kStatusImageColumnWidth);
    m_accountList->setColumnWidth(ConnectionsOutlineView::kStatusColumn, kStatusColumnWidth);
    layout->addWidget(m_accountList, 1);

    auto* buttons = new QHBoxLayout;
    m_addConnButton = new QToolButton(m_view);
    m_addConnButton->setObjectName(QStringLiteral("addConnButton"));
    m_addConnButton->setText(QStringLiteral("+"));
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
    connect(m_accountList, &QTreeWidget::itemDoubleClicked, this, [this] { editConnection(); });
    connect(m_accountList, &QTreeWidget::itemSelectionChanged, this,
            &PreferencesConnectionsView::tableViewSelectionDidChange);
    connect(m_accountList, &QTreeWidget::itemChanged, this,
            &PreferencesConnectionsView::nameEdited);
}

void PreferencesConnectionsView::buildDeleteSheet() {
    m_deleteConfirmWin = std::make_unique<QDialog>(m_parentWindow);
    m_deleteConfirmWin->setObjectName(QStringLiteral("deleteConfirmWin"));
    m_deleteConfirmWin->setWindowModality(Qt::WindowModal);
    auto* layout = new QVBoxLayout(m_deleteConfirmWin.get());
    m_deleteWinTitle = new QLabel(m_deleteConfirmWin.get());
    m_deleteWinTitle->setObjectName(QStringLiteral("deleteWinTitle"));
    QFont bold = m_deleteWinTitle->font();
    bold.setBold(true);
    m_deleteWinTitle->setFont(bold);
    m_deleteWinMessage = new QLabel(m_deleteConfirmWin.get());
    m_deleteWinMessage->setObjectName(QStringLiteral("deleteWinMessage"));
    m_deleteWinMessage->setWordWrap(true);
    auto* buttons = new QHBoxLayout;
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), m_deleteConfirmWin.get());
    cancel->setObjectName(QStringLiteral("deleteCancelButton"));
    auto* confirm = new QPushButton(QStringLiteral("Delete"), m_deleteConfirmWin.get());
    confirm->setObjectName(QStringLiteral("deleteConfirmButton"));
    confirm->setDefault(true);
    buttons->addStretch(1);
    buttons->addWidget(cancel);
    buttons->addWidget(confirm);
    layout->addWidget(m_deleteWinTitle);
    layout->addWidget(m_deleteWinMessage);
    layout->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, this, &PreferencesConnectionsView::removeCanceled);
    connect(confirm, &QPushButton::clicked, this,
            &PreferencesConnectionsView::removeConnectionConfirmed);
    connect(m_deleteConfirmWin.get(), &QDialog::rejected, this,
            &PreferencesConnectionsView::removeCanceled);
}

void PreferencesConnectionsView::updateView() {
    m_removeConnButton->setEnabled(false);
    m_editConnButton->setEnabled(false);
    m_otherConnButton->setEnabled(false);
    // The edit button fits its (localised) title, never narrower than the action button's row.
    m_editConnButton->setFixedSize(editButtonWidth(m_editConnButton->sizeHint().width()), 22);
    m_otherConnButton->setFixedHeight(22);
}

int PreferencesConnectionsView::editButtonWidth(int fittedWidth) {
    return std::max(70, fittedWidth + 16);
}

void PreferencesConnectionsView::update() {
    genConnectionList();
}

// The list.

std::shared_ptr<MenuObject> PreferencesConnectionsView::root() const {
    return m_services.manager ? m_services.manager->getMenuStructure() : nullptr;
}

std::shared_ptr<MenuObject>
PreferencesConnectionsView::nodeForItem(const QTreeWidgetItem* item) const {
    const auto tree = root();
    if (item == nullptr || !tree) {
        return nullptr;
    }
    return tree->searchForSubObjectById(item->data(ConnectionsOutlineView::kStatusImageColumn,
                                                   ConnectionsOutlineView::kObjectIdRole)
                                            .toLongLong());
}

void PreferencesConnectionsView::genConnectionList() {
    QSet<qint64> selected;
    QSet<qint64> expanded;
    for (QTreeWidgetItemIterator it(m_accountList); *it; ++it) {
        const qint64 id = (*it)
                              ->data(ConnectionsOutlineView::kStatusImageColumn,
                                     ConnectionsOutlineView::kObjectIdRole)
                              .toLongLong();
        if ((*it)->isSelected()) {
            selected.insert(id);
        }
        if ((*it)->isExpanded()) {
            expanded.insert(id);
        }
    }
    const QSignalBlocker blocker(m_accountList);
    m_accountList->clear();
    if (const auto tree = root()) {
        addRows(nullptr, tree);
    }
    for (QTreeWidgetItemIterator it(m_accountList); *it; ++it) {
        const qint64 id = (*it)
                              ->data(ConnectionsOutlineView::kStatusImageColumn,
                                     ConnectionsOutlineView::kObjectIdRole)
                              .toLongLong();
        (*it)->setExpanded(expanded.contains(id));
        (*it)->setSelected(selected.contains(id));
    }
    tableViewSelectionDidChange();
}

void PreferencesConnectionsView::addRows(QTreeWidgetItem* parentItem,
                                         const std::shared_ptr<MenuObject>& node) {
    for (const auto& child : node->getSubObjects()) {
        auto* item = parentItem != nullptr ? new QTreeWidgetItem(parentItem)
                                           : new QTreeWidgetItem(m_accountList);
        fillRow(item, child);
        if (child->isFolder()) {
            addRows(item, child);
        }
    }
}

void PreferencesConnectionsView::fillRow(QTreeWidgetItem* item,
                                         const std::shared_ptr<MenuObject>& node) const {
    item->setData(ConnectionsOutlineView::kStatusImageColumn, ConnectionsOutlineView::kObjectIdRole,
                  node->getObjectId());
    item->setSizeHint(ConnectionsOutlineView::kStatusImageColumn,
                      QSize(kStatusImageColumnWidth, kRowHeight));
    Qt::ItemFlags flags = Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsDragEnabled;
    QString name;
    QString status;
    QPixmap image;
    if (node->isFolder()) {
        flags |= Qt::ItemIsEditable | Qt::ItemIsDropEnabled;
        name = node->getName();
        status = localized(QStringLiteral("FOLDERITEMS"), {number(node->getSubObjects().size())});
        image = m_services.folderIcon;
    } else if (const auto connection = m_services.manager
                                           ? m_services.manager->getConnectionById(node->getName())
                                           : nullptr) {
        name = connection->getName();
        status = QFLocalizedStrings::text(connection->getStateString());
        image = TolvaneMenuIcons::stateImageForName(
            TolvaneMenuIcons::stateImageNameForState(connection->getState()));
    }
    item->setFlags(flags);
    item->setText(ConnectionsOutlineView::kNameColumn, name);
    item->setText(ConnectionsOutlineView::kStatusColumn, status);
    item->setIcon(ConnectionsOutlineView::kStatusImageColumn, QIcon(image));
}

void PreferencesConnectionsView::refreshStatus(const QString& id) {
    const QSignalBlocker blocker(m_accountList);
    for (QTreeWidgetItemIterator it(m_accountList); *it; ++it) {
        const auto node = nodeForItem(*it);
        if (node && !node->isFolder() && node->getName() == id) {
            fillRow(*it, node);
        }
    }
}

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

std::shared_ptr<MenuObject> PreferencesConnectionsView::selectedNode() const {
    const QList<QTreeWidgetItem*> items = m_accountList->selectedItems();
    return items.size() == 1 ? nodeForItem(items.first()) : nullptr;
}

void PreferencesConnectionsView::tableViewSelectionDidChange() {
    const QList<QTreeWidgetItem*> items = m_accountList->selectedItems();
    if (items.size() == 1) {
        const auto node = nodeForItem(items.first());
        m_removeConnButton->setEnabled(true);
        m_editConnButton->setEnabled(true);
        m_otherConnButton->setEnabled(node && !node->isFolder());
        return;
    }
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

void PreferencesConnectionsView::editConnection() {
    const QList<QTreeWidgetItem*> items = m_accountList->selectedItems();
    const auto node = selectedNode();
    if (!node) {
        return;
    }
    if (node->isFolder()) {
        m_accountList->editItem(items.first(), ConnectionsOutlineView::kNameColumn);
        return;
    }
    if (node->getType() != kVendorType || !m_ostrelleEditor) {
        return;
    }
    if (const auto connection = m_services.manager->getConnectionById(node->getName())) {
        m_ostrelleEditor->editConnection(connection, m_parentWindow);
    }
}

PreferencesConnectionsView::DeleteTexts
PreferencesConnectionsView::deleteTexts(qsizetype connections, qsizetype folders, qsizetype items,
                                        const QString& singleName) {
    const QString c = number(connections);
    const QString f = number(folders);
    const QString i = number(items);
    if (folders == 0) {
        if (connections == 1) {
            return {
                localized(QStringLiteral("Delete Connection")),
                localized(QStringLiteral("Are you sure you want to delete the connection '%@'?"),
                          {singleName})};
        }
        return {localized(QStringLiteral("Delete Connections")),
                localized(
                    QStringLiteral("Are you sure you want to delete the %ld selected connections?"),
                    {c})};
    }
    if (connections == 0) {
        if (folders == 1) {
            if (items > 0) {
                return {localized(QStringLiteral("Delete Folder")),
                        localized(QStringLiteral("Are you sure you want to delete the folder '%@' "
                                                 "and its %lu item/s?"),
                                  {singleName, i})};
            }
            return {localized(QStringLiteral("Delete Folder")),
                    localized(QStringLiteral("Are you sure you want to delete the folder '%@'?"),
                              {singleName})};
        }
        if (items > 0) {
            return {localized(QStringLiteral("Delete Folders")),
                    localized(QStringLiteral("Are you sure you want to delete the %ld selected "
                                             "folders and their %ld item/s?"),
                              {f, i})};
        }
        return {
            localized(QStringLiteral("Delete Folders")),
            localized(QStringLiteral("Are you sure you want to delete the %ld selected folders?"),
                      {f})};
    }
    if (items > 0) {
        return {localized(QStringLiteral("Delete Items")),
                localized(QStringLiteral("Are you sure you want to delete the %ld selected "
                                         "connection/s and the %ld selected folder/s (and their "
                                         "%ld item/s)?"),
                          {c, f, i})};
    }
    return {localized(QStringLiteral("Delete Items")),
            localized(QStringLiteral("Are you sure you want to delete the %ld selected "
                                     "connection/s and the %ld selected folder/s?"),
                      {c, f})};
}

void PreferencesConnectionsView::removeConnection() {
    const QList<QTreeWidgetItem*> items = m_accountList->selectedItemsInRowOrder();
    qsizetype connections = 0;
    qsizetype folders = 0;
    qsizetype children = 0;
    QString singleName;
    for (QTreeWidgetItem* item : items) {
        const auto node = nodeForItem(item);
        if (!node) {
            continue;
        }
        if (node->isFolder()) {
            ++folders;
            children += node->getSubObjects().size();
            singleName = node->getName();
        } else {
            ++connections;
            const auto connection = m_services.manager->getConnectionById(node->getName());
            singleName = connection ? connection->getName() : QString();
        }
    }
    if (connections + folders == 0) {
        return;
    }
    const DeleteTexts texts = deleteTexts(connections, folders, children, singleName);
    m_deleteWinTitle->setText(texts.title);
    m_deleteWinMessage->setText(texts.message);
    m_deleteConfirmWin->open();
}

void PreferencesConnectionsView::removeConnectionConfirmed() {
    QList<std::shared_ptr<MenuObject>> nodes;
    for (QTreeWidgetItem* item : m_accountList->selectedItemsInRowOrder()) {
        if (auto node = nodeForItem(item)) {
            nodes.append(std::move(node));
        }
    }
    m_accountList->clearSelection();
    const auto tree = root();
    if (tree && !nodes.isEmpty()) {
        // A node inside a selected folder may already be gone with that folder: each node is
        // deleted only while it is still in the tree, so nothing is deleted twice.
        const auto deleteOnce = [&tree](const std::shared_ptr<MenuObject>& node) {
            if (tree->searchForSubObjectById(node->getObjectId())) {
                node->deleteSelf();
            }
        };
        QList<std::shared_ptr<MenuObject>> folders;
        for (const auto& node : nodes) {
            if (node->isFolder()) {
                folders.append(node);
            } else {
                deleteOnce(node);
            }
        }
        for (const auto& folder : folders) {
            deleteOnce(folder);
        }
        m_services.manager->saveMenuStructure();
        genConnectionList();
        if (m_services.connectionsDeleted) {
            m_services.connectionsDeleted();
        }
    }
    m_deleteConfirmWin->hide();
}

void PreferencesConnectionsView::removeCanceled() {
    m_deleteConfirmWin->hide();
}

std::optional<PreferencesConnectionsView::SelectedConnection>
PreferencesConnectionsView::selectedConnection() const {
    const auto node = selectedNode();
    if (!node || node->isFolder()) {
        return std::nullopt;
    }
    const auto connection = m_services.manager->getConnectionById(node->getName());
    if (!connection) {
        return std::nullopt;
    }
    const QFVPNConfiguration& configuration = connection->getVPNConfiguration();
    return SelectedConnection{configuration.getSavePathParentDirectory(),
                              configuration.displayName(), configuration.getFilePath()};
}

void PreferencesConnectionsView::duplicateConnection() {
    const auto selected = selectedConnection();
    if (!selected) {
        return;
    }
    ConnectionImporter importer(*m_services.manager);
    if (!importer.importConfigurationFile(selected->filePath, ConnectionImporter::Options())) {
        return;
    }
    genConnectionList();
    // The copy joins the end of the top level: the list's last row.
    if (QTreeWidgetItem* last =
            m_accountList->topLevelItem(m_accountList->topLevelItemCount() - 1)) {
        m_accountList->clearSelection();
        last->setSelected(true);
        m_accountList->setCurrentItem(last);
        m_accountList->scrollToItem(last);
    }
}

void PreferencesConnectionsView::exportConnection() {
    exportSelected(kFolderBundleType);
}

void PreferencesConnectionsView::exportZippedConnection() {
    exportSelected(kCompressedBundleType);
}

void PreferencesConnectionsView::exportSelected(const QString& fileType) {
    const auto selected = selectedConnection();
    if (!selected) {
        return;
    }
    const QString proposed = homeDesktop().absoluteFilePath(
        QStringLiteral("%1.%2").arg(selected->displayName, fileType));
    const QString target = m_savePanel(proposed, fileType);
    if (target.isEmpty()) {
        return;
    }
    const QFStatus exported =
        fileType == kFolderBundleType
            ? ConnectionBundleExport::exportFolderBundle(selected->folder, target)
            : ConnectionBundleExport::exportCompressedBundle(selected->folder, target);
    if (exported.failed()) {
        QFUtilities::displayAlertWithTitle(
            localized(QStringLiteral("EXPORTFAIL")),
            localized(QStringLiteral("EXPORTFAILDESC"), {exported.error().message}));
    }
}

void PreferencesConnectionsView::importConnection() {
    importChosenPath(m_openPanel(QDir::homePath(), false));
}

void PreferencesConnectionsView::importConnectionFolder() {
    importChosenPath(m_openPanel(QDir::homePath(), true));
}

void PreferencesConnectionsView::importChosenPath(const QString& path) {
    const QFileInfo chosen(path);
    if (path.isEmpty() || !chosen.exists() || m_services.fileOpener == nullptr) {
        return;
    }
    if (chosen.isDir() && !isFolderBundle(chosen)) {
        importFolder(path);
        return;
    }
    m_services.fileOpener->detectAndImportFile(path, true);
    genConnectionList();
}

void PreferencesConnectionsView::importFolder(const QString& folder) {
    int imported = 0;
    bool failed = false;
    QStringList folders{folder};
    while (!folders.isEmpty()) {
        const QFileInfoList entries = QDir(folders.takeFirst())
                                          .entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot |
                                                             QDir::Hidden | QDir::System,
                                                         QDir::Name | QDir::DirsLast);
        for (const QFileInfo& entry : entries) {
            // Linked folders are not walked: a link back up would never end.
            if (entry.isDir() && !isFolderBundle(entry)) {
                if (!entry.isSymLink()) {
                    folders.append(entry.filePath());
                }
                continue;
            }
            if (!isConnectionFile(entry)) {
                continue;
            }
            if (m_services.fileOpener->detectAndImportFile(entry.filePath(), false)) {
                ++imported;
            } else {
                failed = true;
            }
        }
    }
    genConnectionList();
    if (imported == 0) {
        QFUtilities::displayAlertWithTitle(localized(QStringLiteral("CONNIMPORTBUNDLEFAIL")),
                                           localized(QStringLiteral("CONNIMPORTBUNDLEFAILDESC")));
    } else if (failed) {
        QFUtilities::displayAlertWithTitle(
            localized(QStringLiteral("A Connection/s Could Not Be Imported")),
            localized(QStringLiteral("One or more connections in the folder could not be "
                                     "imported. All other connections (if any) have been "
                                     "imported successfully.")));
    } else {
        QFUtilities::displayAlertWithTitle(
            localized(QStringLiteral("Connection/s Imported")),
            localized(QStringLiteral("Tolvane has sucessfully imported the connection/s. It is "
                                     "now available in your connection list.")));
    }
}

void PreferencesConnectionsView::importConnectionFromServer() {
    m_importFromServerWin->importConnectionFromServer();
}

// Drag and drop.

std::unique_ptr<QMimeData>
PreferencesConnectionsView::writeItems(const QList<std::shared_ptr<MenuObject>>& nodes) const {
    QList<qint64> ids;
    for (const auto& node : nodes) {
        ids.append(node->getObjectId());
    }
    QByteArray encoded;
    QDataStream stream(&encoded, QIODevice::WriteOnly);
    stream.setVersion(QDataStream::Qt_6_0);
    stream << ids;
    if (stream.status() != QDataStream::Ok) {
        return nullptr;
    }
    auto data = std::make_unique<QMimeData>();
    data->setData(QString::fromLatin1(kTableDragType), encoded);
    return data;
}

bool PreferencesConnectionsView::validateDrop(
    const QMimeData& data, bool fromThisList,
    const std::shared_ptr<MenuObject>& proposedParent) const {
    return fromThisList && data.hasFormat(QString::fromLatin1(kTableDragType)) &&
           (!proposedParent || proposedParent->isFolder());
}

bool PreferencesConnectionsView::acceptDrop(const QMimeData& data,
                                            const std::shared_ptr<MenuObject>& proposedParent,
                                            qsizetype childIndex) {
    const auto tree = root();
    if (!tree || (proposedParent && !proposedParent->isFolder())) {
        return false;
    }
    QByteArray encoded = data.data(QString::fromLatin1(kTableDragType));
    QDataStream stream(&encoded, QIODevice::ReadOnly);
    stream.setVersion(QDataStream::Qt_6_0);
    QList<qint64> ids;
    stream >> ids;
    if (encoded.isEmpty() || stream.status() != QDataStream::Ok || !stream.atEnd()) {
        return false;
    }
    const auto target = proposedParent ? proposedParent : tree;
    qsizetype index = childIndex;
    for (const qint64 id : ids) {
        m_services.manager->moveOrderItem(id, proposedParent, index);
        // Each node goes after the one moved before it, so the dragged order survives (moving
        // every node to the same index would reverse them).
        if (index >= 0) {
            const auto node = tree->searchForSubObjectById(id);
            const qsizetype placed = node && node->getParentObject() == target
                                         ? target->getSubObjects().indexOf(node)
                                         : -1;
            if (placed >= 0) {
                index = placed + 1;
            }
        }
    }
    m_accountList->clearSelection();
    genConnectionList();
    return true;
}
