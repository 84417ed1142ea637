/** @brief The Connections pane's export: a connection saved as a "tolv" folder bundle or a "tolz"
 *  compressed bundle at a place the user chooses. */
#pragma once

#include "app/interface/windows/SaveFolder.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

/// The save panel proposes the connection's display name in the folder the user last exported
/// to, else on the Desktop, else in the home folder (`SaveFolder`). Each bundle is made beside the
/// chosen path and renamed into place; a failure is told in an alert over the preferences window
/// and leaves what was there before.
///
/// Thread contract: main thread only.
class ConnectionExportAction {
public:
    /// The two bundle kinds, by their file type.
    static const QString kFolderBundleType;
    static const QString kCompressedBundleType;

    /// Asks where to save a bundle: the proposed path (folder and name) and the bundle's file
    /// type in, the chosen path out ("" when cancelled). Tests replace the panel.
    using SavePanel = std::function<QString(const QString& proposedPath, const QString& fileType)>;

    /// `parentWindow` is the preferences window, parent of the save panel.
    explicit ConnectionExportAction(QWidget* parentWindow);

    /// Exports the connection folder `connectionFolder`, shown as `displayName`, as a bundle of
    /// `fileType`; nothing happens when the panel is cancelled.
    void exportConnection(const QString& connectionFolder, const QString& displayName,
                          const QString& fileType);

    void setSavePanel(SavePanel panel) { m_savePanel = std::move(panel); }

private:
    QPointer<QWidget> m_parentWindow;
    SavePanel m_savePanel;
    SaveFolder m_saveFolder;
};
