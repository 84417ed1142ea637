/** @brief The Connections pane's delete confirmation. */
#include "app/interface/preferences/connections/ConnectionsDeleteConfirmation.h"

#include "app/core/connections/VPNConnectionManager.h"
#include "app/core/connections/VPNGUIConnection.h"
#include "app/core/menu/MenuObject.h"
#include "app/core/support/OutsideText.h"
#include "app/core/support/QFLocalizedStrings.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

/// The message's width, in average characters.
constexpr int kMessageCharacters = 50;

// Only the message has places to fill; `values` must be in the order in which its placeholders
// appear. The title is looked up as it is.
ConnectionsDeleteConfirmation::Texts
localizedTexts(const QString& titleKey, const QString& messageKey, const QStringList& values) {
    return {QFLocalizedStrings::text(titleKey),
            QFLocalizedStrings::textFilling(messageKey, values)};
}

} // namespace

// Picks the question by which counts are zero, one or more. For example, (0, 1, 3, "Work") asks
// about the folder 'Work' and its 3 items, while (2, 1, 3, ...) asks about 2 connections, 1 folder
// and 3 items. `singleName` is used only in the branches for exactly one selected node, so its
// value does not matter for the others.
ConnectionsDeleteConfirmation::Texts
ConnectionsDeleteConfirmation::texts(qsizetype connections, qsizetype folders, qsizetype items,
                                     const QString& singleName) {
    const QString c = QString::number(connections);
    const QString f = QString::number(folders);
    const QString i = QString::number(items);
    // Without folders there are no children to mention, so `items` is ignored. Two zero counts
    // would end in the plural text with 0, which is why the selection must hold at least one node.
    if (folders == 0) {
        if (connections == 1) {
            return localizedTexts(
                QStringLiteral("Delete Connection"),
                QStringLiteral("Are you sure you want to delete the connection '%@'?"),
                {singleName});
        }
        return localizedTexts(
            QStringLiteral("Delete Connections"),
            QStringLiteral("Are you sure you want to delete the %ld selected connections?"), {c});
    }
    // At least one folder is selected from here on.
    if (connections == 0) {
        if (folders == 1) {
            if (items > 0) {
                return localizedTexts(QStringLiteral("Delete Folder"),
                                      QStringLiteral("Are you sure you want to delete the folder "
                                                     "'%@' and its %lu item/s?"),
                                      {singleName, i});
            }
            return localizedTexts(
                QStringLiteral("Delete Folder"),
                QStringLiteral("Are you sure you want to delete the folder '%@'?"), {singleName});
        }
        // Two or more folders: names are dropped and only the counts are given.
        if (items > 0) {
            return localizedTexts(QStringLiteral("Delete Folders"),
                                  QStringLiteral("Are you sure you want to delete the %ld selected "
                                                 "folders and their %ld item/s?"),
                                  {f, i});
        }
        return localizedTexts(
            QStringLiteral("Delete Folders"),
            QStringLiteral("Are you sure you want to delete the %ld selected folders?"), {f});
    }
    // Both kinds are selected, so the title speaks of items, and the "/s" forms let one wording
    // serve a count of 1 as well as larger ones.
    if (items > 0) {
        return localizedTexts(QStringLiteral("Delete Items"),
                              QStringLiteral("Are you sure you want to delete the %ld selected "
                                             "connection/s and the %ld selected folder/s (and "
                                             "their %ld item/s)?"),
                              {c, f, i});
    }
    return localizedTexts(QStringLiteral("Delete Items"),
                          QStringLiteral("Are you sure you want to delete the %ld selected "
                                         "connection/s and the %ld selected folder/s?"),
                          {c, f});
}

// Reduces the selection to the three counts and one name. The name is overwritten by each node, so
// after the loop it belongs to the last one; that is enough, because it is shown only when there
// is a single node.
ConnectionsDeleteConfirmation::Texts
ConnectionsDeleteConfirmation::textsForSelection(const QList<std::shared_ptr<MenuObject>>& nodes,
                                                 const VPNConnectionManager& manager) {
    qsizetype connections = 0;
    qsizetype folders = 0;
    qsizetype children = 0;
    QString singleName;
    for (const auto& node : nodes) {
        if (node->isFolder()) {
            ++folders;
            // Counts direct children only: a folder holding two connections and a sub-folder with
            // five more adds 3, not 7 or 8. A child that is selected itself is counted here and
            // again as its own node.
            children += node->getSubObjects().size();
            singleName = node->getName();
        } else {
            ++connections;
            // A connection's node carries the connection's id as its name, so the name to show has
            // to come from the manager. An id the manager does not know gives an empty name.
            const auto connection = manager.getConnectionById(node->getName());
            singleName = connection ? connection->getName() : QString();
        }
    }
    // The name is prepared for display here, once; `texts` inserts whatever it is given unchanged.
    return texts(connections, folders, children, OutsideText::forDisplay(singleName));
}

// Works in two passes over the same selection, so the order in which the user selected the rows
// does not decide whether a connection is handled before its folder.
void ConnectionsDeleteConfirmation::deleteNodes(const MenuObject& tree,
                                                const QList<std::shared_ptr<MenuObject>>& nodes) {
    // The tree is searched afresh for each node, since an earlier deletion may have taken this one
    // along. The shared pointer in `nodes` keeps the object alive, so asking a node already
    // removed for its id is still valid.
    const auto deleteOnce = [&tree](const std::shared_ptr<MenuObject>& node) {
        if (tree.searchForSubObjectById(node->getObjectId())) {
            node->deleteSelf();
        }
    };
    QList<std::shared_ptr<MenuObject>> folders;
    for (const auto& node : nodes) {
        if (node->isFolder()) {
            folders.append(node);
        } else {
            // Deleted at once, while its folder is still in place; after the folder had gone, the
            // search would miss the connection and its own `deleteSelf` would never run.
            deleteOnce(node);
        }
    }
    // Nested folders work in either order: if the outer one goes first, the inner one is no longer
    // found and is skipped.
    for (const auto& folder : folders) {
        deleteOnce(folder);
    }
}

// Builds the sheet once, hidden, for repeated use with different texts. The sheet is held by
// `m_sheet` and is also a Qt child of `parentWindow`, so this object has to be destroyed before
// that window; otherwise both would delete the sheet.
ConnectionsDeleteConfirmation::ConnectionsDeleteConfirmation(QWidget* parentWindow,
                                                             const std::function<void()>& confirmed,
                                                             const std::function<void()>& canceled)
    : m_sheet(std::make_unique<QDialog>(parentWindow)) {
    m_sheet->setObjectName(QStringLiteral("deleteConfirmWin"));
    m_sheet->setWindowModality(Qt::WindowModal);
    auto* layout = new QVBoxLayout(m_sheet.get());
    m_title = new QLabel(m_sheet.get());
    m_title->setObjectName(QStringLiteral("deleteWinTitle"));
    // Both texts name the connections to delete: shown as written, never as markup.
    m_title->setTextFormat(Qt::PlainText);
    QFont bold = m_title->font();
    bold.setBold(true);
    m_title->setFont(bold);
    m_message = new QLabel(m_sheet.get());
    m_message->setObjectName(QStringLiteral("deleteWinMessage"));
    m_message->setTextFormat(Qt::PlainText);
    m_message->setWordWrap(true);
    // Lines of a readable width, so a long question takes a few of them rather than a column.
    m_message->setMinimumWidth(kMessageCharacters * m_message->fontMetrics().averageCharWidth());
    auto* buttons = new QHBoxLayout;
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), m_sheet.get());
    cancel->setObjectName(QStringLiteral("deleteCancelButton"));
    auto* confirm = new QPushButton(QStringLiteral("Delete"), m_sheet.get());
    confirm->setObjectName(QStringLiteral("deleteConfirmButton"));
    // Pressing Return in the sheet therefore confirms the deletion.
    confirm->setDefault(true);
    buttons->addStretch(1);
    buttons->addWidget(cancel);
    buttons->addWidget(confirm);
    // The sheet takes its content's size each time it opens: the text of each question has room.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    layout->addWidget(m_title);
    layout->addWidget(m_message);
    // A line's height between the question and the buttons that answer it.
    layout->addSpacing(m_message->fontMetrics().height());
    layout->addLayout(buttons);
    // The buttons only call back; neither accepts nor rejects the dialog, so the sheet stays up
    // until `hide` is called. Using the sheet as context ends these connections with it.
    QObject::connect(cancel, &QPushButton::clicked, m_sheet.get(), canceled);
    QObject::connect(confirm, &QPushButton::clicked, m_sheet.get(), confirmed);
    // Escape and closing the sheet arrive here, and so count as Cancel.
    QObject::connect(m_sheet.get(), &QDialog::rejected, m_sheet.get(), canceled);
}

// Defined here because the header only forward-declares `QDialog`, and the unique pointer needs
// the full type to delete it.
ConnectionsDeleteConfirmation::~ConnectionsDeleteConfirmation() = default;

// Returns at once without waiting for an answer, which comes later through the callbacks. The
// texts are set first so that the sheet is sized for the new question.
void ConnectionsDeleteConfirmation::open(const Texts& texts) {
    m_title->setText(texts.title);
    m_message->setText(texts.message);
    m_sheet->open();
}

// Hiding is not rejecting: `rejected` is not emitted, so calling this from a callback does not
// trigger `canceled` again.
void ConnectionsDeleteConfirmation::hide() {
    m_sheet->hide();
}
