/** @brief The last folder saved into, the Desktop or the home folder. */
#include "app/interface/windows/SaveFolder.h"

#include "app/core/support/QFUtilities.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

// Tries the remembered folder first, then the Desktop, testing at each call that the candidate is
// still a directory. Until `saved` has run the remembered folder is empty and is passed over.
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

QString SaveFolder::fileName(const QString& name, const QString& ending) {
    constexpr qsizetype kMaxNameBytes = 255;
    QString stem = name;
    stem.replace(QLatin1Char('/'), QLatin1Char('-')).remove(QChar(0));
    // The ending is counted in bytes and appended whole: one of 5 bytes leaves the stem at most
    // 250.
    return QFUtilities::leftWithinUTF8Bytes(stem, kMaxNameBytes - ending.toUtf8().size()) + ending;
}
