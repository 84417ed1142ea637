/** @brief A property-list record in the helper's state folder, read and replaced whole. */
#include "helper/system/changes/QFHelperStateFile.h"

#include "framework/core/QFLog.h"
#include "framework/core/propertylists/QFPropertyList.h"
#include "framework/platform/files/QFRootOwnedFile.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>

QVariantMap QFHelperStateFile::read(const QString& path, const QString& subsystem) {
    const QFResult<QFRootOwnedFile::Found> found = QFRootOwnedFile::read(path, kMaxSize, subsystem);
    if (!found) {
        if (found.error().code != ENOENT) {
            QFLog::warning(subsystem,
                           QStringLiteral("unreadable %1: %2").arg(path, found.error().message));
        }
        return {};
    }
    if (!found.value().content) {
        return {};
    }
    const auto parsed = QFPropertyList::parse(*found.value().content);
    if (!parsed) {
        QFLog::warning(subsystem,
                       QStringLiteral("unreadable %1: %2").arg(path, parsed.error().message));
        return {};
    }
    return parsed.value().toMap();
}

QFStatus QFHelperStateFile::write(const QString& path, const QVariantMap& content) {
    if (content.isEmpty()) {
        return QFRootOwnedFile::remove(path);
    }
    auto encoded = QFPropertyList::serialize(content, QFPropertyList::Format::Binary);
    if (!encoded) {
        return encoded.error();
    }
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        return QFError::fromErrno(errno, QStringLiteral("create the folder of ") + path);
    }
    // The records name the servers' addresses and the routes made for them: root's alone, also
    // when an earlier version left a file readable (the new file takes this mode). They are
    // written before each route change, and only of routes, which no power cut leaves behind:
    // the rename is enough, and a connection does not wait on the disk for each of them.
    return QFRootOwnedFile::write(path, encoded.value(), 0600, QFRootOwnedFile::Sync::renameOnly);
}
