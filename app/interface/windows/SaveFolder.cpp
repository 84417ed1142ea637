/** @brief The last folder saved into, the Desktop or the home folder. */
#include "app/interface/windows/SaveFolder.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

QString SaveFolder::startingFolder() const {
    for (const QString& folder :
         {m_lastFolder, QStandardPaths::writableLocation(QStandardPaths::DesktopLocation)}) {
        if (!folder.isEmpty() && QFileInfo(folder).isDir()) {
            return folder;
        }
    }
    return QDir::homePath();
}

void SaveFolder::saved(const QString& path) {
    m_lastFolder = QFileInfo(path).absolutePath();
}
