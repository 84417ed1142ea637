/** @brief A new private folder with a unique name. */
#include "framework/core/QFTemporaryFolder.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstdlib>

QFResult<QString> QFMakeTemporaryFolder(const QString& parent, const QString& nameTemplate) {
    const QString folder = parent.isEmpty() ? QDir::tempPath() : parent;
    // mkdtemp overwrites the X's in place, so it needs a writable buffer of our own; after success
    // the same buffer holds the finished path that is returned.
    QByteArray path = QFile::encodeName(folder + QLatin1Char('/') + nameTemplate);
    if (::mkdtemp(path.data()) == nullptr) {
        return QFError::fromErrno(errno, QStringLiteral("mkdtemp ") + QFile::decodeName(path));
    }
    return QFile::decodeName(path);
}
