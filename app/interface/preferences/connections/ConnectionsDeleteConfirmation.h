/** @brief The Connections pane's delete confirmation: the sheet, its texts for a selection and
 *  the deletion of the confirmed nodes. */
#pragma once

#include <QList>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

class MenuObject;
class QDialog;
class QLabel;
class QWidget;
class VPNConnectionManager;

/// The sheet is window-modal over the preferences window; its buttons (and closing it) report
/// through the callbacks given, and the pane decides what follows.
///
/// Thread contract: main thread only.
class ConnectionsDeleteConfirmation {
public:
    /// Title and message of the sheet (localised).
    struct Texts {
        QString title;
        QString message;
    };
    /// The texts for C selected connections, F selected folders and I direct children of the
    /// selected folders; `singleName` names the one selected node.
    static Texts texts(qsizetype connections, qsizetype folders, qsizetype items,
                       const QString& singleName);
    /// The texts for the selected `nodes` (at least one). A connection is named by its display
    /// name, which `manager` knows.
    static Texts textsForSelection(const QList<std::shared_ptr<MenuObject>>& nodes,
                                   const VPNConnectionManager& manager);
    /// Deletes `nodes` from `tree`, connections before folders, each only while it is still in
    /// the tree: a node inside a selected folder may already be gone with that folder.
    static void deleteNodes(const MenuObject& tree,
                            const QList<std::shared_ptr<MenuObject>>& nodes);

    /// `parentWindow` is the preferences window, parent of the sheet.
    ConnectionsDeleteConfirmation(QWidget* parentWindow, const std::function<void()>& confirmed,
                                  const std::function<void()>& canceled);
    ~ConnectionsDeleteConfirmation();

    /// Shows the sheet with `texts`.
    void open(const Texts& texts);
    void hide();

    QDialog* sheet() const { return m_sheet.get(); }
    QLabel* title() const { return m_title; }
    QLabel* message() const { return m_message; }

private:
    std::unique_ptr<QDialog> m_sheet;
    QLabel* m_title = nullptr;   // child of m_sheet
    QLabel* m_message = nullptr; // child of m_sheet
};
