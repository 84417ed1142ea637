#include "framework/config/preferences/QFPreferenceFile.h"

#include <QFile>
#include <QSaveFile>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

std::optional<QVariantMap> QFPreferenceFile::load(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    QFResult<QVariant> value = QFPropertyList::parse(file.readAll());
    if (!value || value.value().typeId() != QMetaType::QVariantMap) {
        return std::nullopt;
    }
    return value.value().toMap();
}

QFStatus QFPreferenceFile::write(const QString& path, const QVariantMap& values,
                                 QFPropertyList::Format format, NewFileAttributes attributes) {
    QFResult<QByteArray> bytes = QFPropertyList::serialize(values, format);
    if (!bytes) {
        return bytes.error();
    }

    mode_t mode = attributes.mode;
    uid_t owner = static_cast<uid_t>(-1);
    gid_t group = static_cast<gid_t>(-1);
    struct stat existing {};
    const QByteArray nativePath = QFile::encodeName(path);
    if (::stat(nativePath.constData(), &existing) == 0) {
        mode = existing.st_mode & 07777;
        owner = existing.st_uid;
        group = existing.st_gid;
    } else if (errno != ENOENT) {
        return QFError::fromErrno(errno, QStringLiteral("stat ") + path);
    } else if (attributes.rootOwned && ::geteuid() == 0) {
        owner = 0;
        group = 0;
    }

    QSaveFile file(path);
    file.setDirectWriteFallback(false);
    if (!file.open(QIODevice::WriteOnly)) {
        return QFError{QStringLiteral("posix"), 0,
                       QStringLiteral("open %1: %2").arg(path, file.errorString())};
    }
    const int fd = file.handle();
    struct stat created {};
    if (::fstat(fd, &created) != 0) {
        const int error = errno;
        file.cancelWriting();
        return QFError::fromErrno(error, QStringLiteral("fstat temporary file for ") + path);
    }
    const bool ownerDiffers = (owner != static_cast<uid_t>(-1) && owner != created.st_uid) ||
                              (group != static_cast<gid_t>(-1) && group != created.st_gid);
    if (ownerDiffers && ::fchown(fd, owner, group) != 0) {
        const int error = errno;
        file.cancelWriting();
        return QFError::fromErrno(error, QStringLiteral("keep the owner of ") + path);
    }
    // After fchown, which may clear set-id bits.
    if (::fchmod(fd, mode) != 0) {
        const int error = errno;
        file.cancelWriting();
        return QFError::fromErrno(error, QStringLiteral("keep the mode of ") + path);
    }
    if (file.write(bytes.value()) != bytes.value().size() || !file.commit()) {
        return QFError{QStringLiteral("posix"), 0,
                       QStringLiteral("write %1: %2").arg(path, file.errorString())};
    }
    return {};
}
