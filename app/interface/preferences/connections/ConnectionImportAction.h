/** @brief The Connections pane's imports: one chosen connection file or bundle, or every one
 *  found in a chosen folder and its sub-folders, with one summary alert for the folder. */
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

class ConnectionFileOpener;

/// Every file goes through the file opener. A single file is imported with the opener's own
/// alerts; a folder's files are imported quietly and one alert sums them up. The alerts belong to
/// the preferences window. Linked folders are not walked, and a "tolv" folder is one bundle, never
/// a folder to walk.
///
/// Thread contract: main thread only.
class ConnectionImportAction {
public:
    /// Asks for one file (or, with `chooseFolder`, one folder) to import, starting in `folder`;
    /// "" when cancelled.
    using OpenPanel = std::function<QString(const QString& folder, bool chooseFolder)>;

    /// `parentWindow` is the preferences window, parent of the open panel; `fileOpener` (owned
    /// by the start-up hooks, which outlive the pane) may be none, and then nothing is
    /// imported. `imported` runs after each import, before its summary alert.
    ConnectionImportAction(QWidget* parentWindow, ConnectionFileOpener* fileOpener,
                           std::function<void()> imported);

    /// Asks for a file or bundle and imports it.
    void importFile() const;
    /// Asks for a folder and imports its contents.
    void importFolder() const;
    void setOpenPanel(OpenPanel panel) { m_openPanel = std::move(panel); }

private:
    /// Imports `path`: a file or bundle on its own, a folder by its contents. Nothing happens
    /// when it does not exist.
    void importChosenPath(const QString& path) const;
    void importFolderContents(const QString& folder) const;

    QPointer<QWidget> m_parentWindow;
    ConnectionFileOpener* m_fileOpener; // see the constructor
    std::function<void()> m_imported;
    OpenPanel m_openPanel;
};
