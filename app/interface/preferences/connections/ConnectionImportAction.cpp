/** @brief The Connections pane's imports. */
#include "app/interface/preferences/connections/ConnectionImportAction.h"

#include "app/core/import/ConnectionFileOpener.h"
#include "app/core/support/QFLocalizedStrings.h"
#include "app/core/support/QFUtilities.h"
#include "app/interface/prompts/AlertOwner.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QSet>

namespace {

// Imports connections from a path the user picks. Both public entries ask through the replaceable
// open panel and pass the answer to one function, which sends a plain folder to the folder walk
// and everything else straight to the file opener. Either way the imported callback runs after the
// opener has finished, and for a folder it runs before the summary alert. An empty path from the
// panel ends the import without a message.
QString defaultOpenPanel(QWidget* parent, const QString& folder, bool chooseFolder) {
    if (chooseFolder) {
        return QFileDialog::getExistingDirectory(parent, QStringLiteral("Import Folder"), folder);
    }
    return QFileDialog::getOpenFileName(
        parent, QStringLiteral("Import Connection"), folder,
        QStringLiteral("Connections (*.conf *.ovpn *.tolv *.tolz *.cxvpn);;All files (*)"));
}

// `suffix()` is the part after the last dot, so "office.nl.conf" counts as "conf". The comparison
// is case-sensitive. A "tolv" folder also passes, which lets the folder walk treat it like a file.
bool isConnectionFile(const QFileInfo& file) {
    static const QSet<QString> kSuffixes{QStringLiteral("conf"), QStringLiteral("ovpn"),
                                         QStringLiteral("tolv"), QStringLiteral("tolz"),
                                         QStringLiteral("cxvpn")};
    return kSuffixes.contains(file.suffix());
}

/// A "tolv" folder is one bundle, never a folder of files to walk.
bool isFolderBundle(const QFileInfo& entry) {
    return entry.isDir() && entry.suffix() == QStringLiteral("tolv");
}

// Both arguments are localisation keys; some callers use the English sentence itself as the key.
void showAlert(const QString& titleKey, const QString& messageKey) {
    QFUtilities::displayAlertWithTitle(QFLocalizedStrings::text(titleKey),
                                       QFLocalizedStrings::text(messageKey));
}

} // namespace

ConnectionImportAction::ConnectionImportAction(QWidget* parentWindow,
                                               ConnectionFileOpener* fileOpener,
                                               std::function<void()> imported)
    : m_parentWindow(parentWindow), m_fileOpener(fileOpener), m_imported(std::move(imported)) {
    m_openPanel = [parent = QPointer<QWidget>(parentWindow)](const QString& folder,
                                                             bool chooseFolder) {
        return defaultOpenPanel(parent, folder, chooseFolder);
    };
}

void ConnectionImportAction::importFile() const {
    importChosenPath(m_openPanel(QDir::homePath(), false));
}

void ConnectionImportAction::importFolder() const {
    importChosenPath(m_openPanel(QDir::homePath(), true));
}

// The path may name a file, a folder bundle or a plain folder, and the opener is known to be
// present once the first check has passed; the folder walk relies on that and does not check
// again.
void ConnectionImportAction::importChosenPath(const QString& path) const {
    const QFileInfo chosen(path);
    if (path.isEmpty() || !chosen.exists() || m_fileOpener == nullptr) {
        return;
    }
    // Declared before the branch so that it spans both the opener's own alerts and the folder's
    // summary alert.
    const AlertOwner alertsOver(m_parentWindow);
    if (chosen.isDir() && !isFolderBundle(chosen)) {
        importFolderContents(path);
        return;
    }
    // The result is not needed: with `true` the opener tells the user itself. The callback runs
    // whether or not the import succeeded.
    m_fileOpener->detectAndImportFile(path, true);
    m_imported();
}

// Walks the folder tree with a queue instead of recursion: sub-folders found are appended and read
// later, so each level is finished before the next one starts.
void ConnectionImportAction::importFolderContents(const QString& folder) const {
    int imported = 0;
    bool failed = false;
    QStringList folders{folder};
    while (!folders.isEmpty()) {
        // Hidden entries are listed too, so a connection file whose name starts with a dot is
        // found. "." and ".." must stay out, or the walk would queue the same folder again and
        // again.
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
                // Reached for walked and linked folders alike: neither is offered to the opener,
                // and neither counts as a failure.
                continue;
            }
            // Other files are passed over without setting `failed`: a readme beside two good
            // connections still ends in the success alert.
            if (!isConnectionFile(entry)) {
                continue;
            }
            // `false` keeps the opener quiet; the outcome is only counted here, for the one alert
            // at the end.
            if (m_fileOpener->detectAndImportFile(entry.filePath(), false)) {
                ++imported;
            } else {
                failed = true;
            }
        }
    }
    // Called once for the whole folder, even when nothing was imported, and before the alert, so
    // the caller has already reacted when the message appears.
    m_imported();
    // With three connection files: none imported gives the failure alert, two the partial one,
    // three the success one. A folder without connection files also lands in this first case,
    // because the count stays at 0.
    if (imported == 0) {
        showAlert(QStringLiteral("CONNIMPORTBUNDLEFAIL"),
                  QStringLiteral("CONNIMPORTBUNDLEFAILDESC"));
    } else if (failed) {
        showAlert(QStringLiteral("A Connection/s Could Not Be Imported"),
                  QStringLiteral("One or more connections in the folder could not be imported. "
                                 "All other connections (if any) have been imported "
                                 "successfully."));
    } else {
        showAlert(QStringLiteral("Connection/s Imported"),
                  QStringLiteral("Tolvane has sucessfully imported the connection/s. It is now "
                                 "available in your connection list."));
    }
}
