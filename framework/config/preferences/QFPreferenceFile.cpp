/*
 * Loads and stores property-list dictionaries, either through QFRootOwnedFile or directly on a
 * path. Both ways of reading end in one helper, which parses the bytes and insists on a dictionary
 * at the top level. Both ways of writing serialize first, so values that cannot be serialized
 * leave the disk untouched. The direct write prepares a temporary file with its final owner, mode
 * and content, and only then puts it in place of the old one.
 */
#include "framework/config/preferences/QFPreferenceFile.h"

#include "framework/core/QFFileDescriptor.h"
#include "framework/platform/files/QFRootOwnedFile.h"

#include <QFile>
#include <QSaveFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

// For callers that need no reason: a missing, unreadable or malformed file all give nullopt.
std::optional<QVariantMap> QFPreferenceFile::load(const QString& path) {
    QFResult<QVariantMap> values = read(path);
    if (!values) {
        return std::nullopt;
    }
    return std::move(values).value();
}

namespace {

QFResult<QVariantMap> dictionaryOf(const QString& path, const QByteArray& bytes) {
    QFResult<QVariant> value = QFPropertyList::parse(bytes);
    if (!value) {
        // Keeps the parser's domain and code and adds only the path to the message, so callers can
        // still tell errors apart.
        return QFError{value.error().domain, value.error().code,
                       QStringLiteral("read %1: %2").arg(path, value.error().message)};
    }
    // toMap() on another type, such as an array, would return an empty map that looks like an
    // empty dictionary.
    if (value.value().typeId() != QMetaType::QVariantMap) {
        return QFError{QStringLiteral("plist"), 0,
                       QStringLiteral("read %1: not a dictionary").arg(path)};
    }
    return value.value().toMap();
}

} // namespace

QFResult<std::optional<QVariantMap>> QFPreferenceFile::readRootOwned(const QString& path,
                                                                     const QString& subsystem) {
    QFResult<QFRootOwnedFile::Found> found =
        QFRootOwnedFile::read(path, kMaxRootOwnedSize, subsystem);
    if (!found) {
        return found.error();
    }
    // Absent content is a success holding an empty optional, which callers can tell from both an
    // error and an empty dictionary.
    if (!found.value().content) {
        return std::optional<QVariantMap>();
    }
    QFResult<QVariantMap> values = dictionaryOf(path, *found.value().content);
    if (!values) {
        return values.error();
    }
    return std::optional<QVariantMap>(std::move(values).value());
}

QFStatus QFPreferenceFile::writeRootOwned(const QString& path, const QVariantMap& values,
                                          QFPropertyList::Format format, mode_t mode) {
    QFResult<QByteArray> bytes = QFPropertyList::serialize(values, format);
    if (!bytes) {
        return bytes.error();
    }
    return QFRootOwnedFile::write(path, bytes.value(), mode);
}

QFResult<QVariantMap> QFPreferenceFile::read(const QString& path) {
    // Opened here, not by QFile, so that a missing file is told apart by its errno.
    const QFFileDescriptor descriptor(
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
    if (!descriptor.isValid()) {
        return QFError::fromErrno(errno, QStringLiteral("open ") + path);
    }
    QFile file;
    // The descriptor object keeps ownership; without DontCloseHandle, QFile would close the same
    // descriptor as well.
    if (!file.open(descriptor.get(), QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) {
        return QFError{QStringLiteral("posix"), EIO,
                       QStringLiteral("open %1: %2").arg(path, file.errorString())};
    }
    return dictionaryOf(path, file.readAll());
}

QFStatus QFPreferenceFile::write(const QString& path, const QVariantMap& values,
                                 QFPropertyList::Format format, NewFileAttributes attributes) {
    QFResult<QByteArray> bytes = QFPropertyList::serialize(values, format);
    if (!bytes) {
        return bytes.error();
    }

    mode_t mode = attributes.mode;
    // An id of -1 means "no preference": it skips the comparison below, and fchown leaves that id
    // unchanged.
    uid_t owner = static_cast<uid_t>(-1);
    gid_t group = static_cast<gid_t>(-1);
    struct stat existing {};
    const QByteArray nativePath = QFile::encodeName(path);
    // An existing file's attributes win over those passed in. The mask drops the file-type bits,
    // so 0100644 becomes 0644.
    if (::stat(nativePath.constData(), &existing) == 0) {
        mode = existing.st_mode & 07777;
        owner = existing.st_uid;
        group = existing.st_gid;
    } else if (errno != ENOENT) {
        // Any failure other than a missing file stops here, since the attributes to preserve are
        // unknown.
        return QFError::fromErrno(errno, QStringLiteral("stat ") + path);
    } else if (attributes.rootOwned && ::geteuid() == 0) {
        owner = 0;
        group = 0;
    }

    QSaveFile file(path);
    // Without the fallback, open fails when no temporary file can be created, instead of
    // overwriting the old file in place.
    file.setDirectWriteFallback(false);
    if (!file.open(QIODevice::WriteOnly)) {
        return QFError{QStringLiteral("posix"), 0,
                       QStringLiteral("open %1: %2").arg(path, file.errorString())};
    }
    const int fd = file.handle();
    struct stat created {};
    if (::fstat(fd, &created) != 0) {
        // Saved first, because cancelWriting makes calls of its own that may change errno.
        const int error = errno;
        file.cancelWriting();
        return QFError::fromErrno(error, QStringLiteral("fstat temporary file for ") + path);
    }
    // Skipping a needless fchown lets an unprivileged process rewrite its own file when the ids
    // already match.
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
    // Writes may be buffered, so a late error can show up only in commit(), which also renames the
    // temporary file over the target. On failure the old file remains.
    if (file.write(bytes.value()) != bytes.value().size() || !file.commit()) {
        return QFError{QStringLiteral("posix"), 0,
                       QStringLiteral("write %1: %2").arg(path, file.errorString())};
    }
    return {};
}
