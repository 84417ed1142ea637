/** @brief A property-list record in the helper's state folder, read and replaced whole. */
#include "helper/system/changes/QFHelperStateFile.h"

#include "framework/core/QFLog.h"
#include "framework/core/propertylists/QFPropertyList.h"
#include "framework/platform/files/QFCheckedSaveFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>

QVariantMap QFHelperStateFile::read(const QString& path, const QString& subsystem) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxSize) {
        return {};
    }
    const auto parsed = QFPropertyList::parse(file.readAll());
    if (!parsed) {
        QFLog::warning(subsystem,
                       QStringLiteral("unreadable %1: %2").arg(path, parsed.error().message));
        return {};
    }
    return parsed.value().toMap();
}

QFStatus QFHelperStateFile::write(const QString& path, const QVariantMap& content) {
    if (content.isEmpty()) {
        if (!QFile::remove(path) && QFile::exists(path)) {
            return QFError{QStringLiteral("posix"), EIO, QStringLiteral("remove ") + path};
        }
        return {};
    }
    auto encoded = QFPropertyList::serialize(content, QFPropertyList::Format::Binary);
    if (!encoded) {
        return encoded.error();
    }
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        return QFError::fromErrno(errno, QStringLiteral("create the folder of ") + path);
    }
    // The records name the servers' addresses and the routes made for them: root's alone, also
    // when an earlier version left a file readable (the new file takes this mode).
    return QFCheckedSaveFile::write(path, encoded.value(), 0600, QStringLiteral("write ") + path);
}
