/** @brief The Connections pane's export. */
#include "app/interface/preferences/connections/ConnectionExportAction.h"

#include "app/core/import/ConnectionBundleExport.h"
#include "app/core/support/QFLocalizedStrings.h"
#include "app/core/support/QFUtilities.h"
#include "app/interface/prompts/AlertOwner.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>

// Exports one connection as a bundle. A path is proposed from the remembered folder and the
// display name, the save panel lets the user change or cancel it, and the file type picks the
// exporter. Only a successful export is reported back to the save folder, so a failed one does not
// change where the next proposal starts.
const QString ConnectionExportAction::kFolderBundleType = QStringLiteral("tolv");
const QString ConnectionExportAction::kCompressedBundleType = QStringLiteral("tolz");

namespace {

// The default suffix is added only when the typed name has none: with "tolz", "Office" comes back
// as "Office.tolz". An empty result means cancelled.
QString defaultSavePanel(QWidget* parent, const QString& proposedPath, const QString& fileType) {
    QFileDialog dialog(parent);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setDefaultSuffix(fileType);
    dialog.setNameFilter(QStringLiteral("*.") + fileType);
    dialog.setLabelText(QFileDialog::FileName,
                        QFLocalizedStrings::text(QStringLiteral("EXPORTAS")));
    dialog.setDirectory(QFileInfo(proposedPath).absolutePath());
    dialog.selectFile(QFileInfo(proposedPath).fileName());
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return {};
    }
    return dialog.selectedFiles().first();
}

} // namespace

// The panel closure holds its own guarded pointer, not `this`. If the window is destroyed first,
// the pointer reads null and the dialog opens without a parent.
ConnectionExportAction::ConnectionExportAction(QWidget* parentWindow)
    : m_parentWindow(parentWindow),
      m_savePanel([parent = QPointer<QWidget>(parentWindow)](const QString& proposedPath,
                                                             const QString& fileType) {
          return defaultSavePanel(parent, proposedPath, fileType);
      }) {}

void ConnectionExportAction::exportConnection(const QString& connectionFolder,
                                              const QString& displayName, const QString& fileType) {
    // The file type is kept without its dot everywhere else; the dot is added here, so "tolz" is
    // passed on as ".tolz".
    const QString proposed =
        QDir(m_saveFolder.startingFolder())
            .absoluteFilePath(SaveFolder::fileName(displayName, QLatin1Char('.') + fileType));
    const QString target = m_savePanel(proposed, fileType);
    if (target.isEmpty()) {
        return;
    }
    // Only "tolv" is compared: a type with any other value takes the compressed branch.
    const QFStatus exported =
        fileType == kFolderBundleType
            ? ConnectionBundleExport::exportFolderBundle(connectionFolder, target)
            : ConnectionBundleExport::exportCompressedBundle(connectionFolder, target);
    if (exported.ok()) {
        m_saveFolder.saved(target);
    } else {
        // Must be a named local: it then lives until the end of this block, across the alert call,
        // where an unnamed temporary would already be gone.
        const AlertOwner alertsOver(m_parentWindow);
        QFUtilities::displayAlertWithTitle(
            QFLocalizedStrings::text(QStringLiteral("EXPORTFAIL")),
            QFLocalizedStrings::textFilling(QStringLiteral("EXPORTFAILDESC"),
                                            {exported.error().message}));
    }
}
