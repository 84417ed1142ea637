/** @brief The system configuration key store: keys with property-list values, shared by processes.
 */
#include "framework/platform/store/QFDynamicStore.h"

#include "framework/core/QFLog.h"
#include "framework/core/QFPaths.h"
#include "framework/core/propertylists/QFPropertyList.h"
#include "framework/platform/files/QFRootOwnedFile.h"
#include "framework/platform/store/QFDynamicStoreWatcher.h"
#include "framework/platform/store/QFGlobalDNSKey.h"
#include "framework/platform/store/QFInterfaceKeys.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <sys/stat.h>

#include <cerrno>

namespace {

const QString kSubsystem = QStringLiteral("dynamic-store");
// A file name may hold 255 bytes; longer keys cannot be stored.
constexpr qsizetype kMaxFileName = 255;
// Values are small dictionaries; anything far larger is not one of ours.
constexpr qint64 kMaxValueSize = qint64{1024} * 1024;

// Succeeds when the folder is already there, so `setValue` calls it before each write. The mode is
// set separately because the process's umask limits the one `mkpath` gives; 0755 lets other users
// list and open the keys.
QFStatus ensureFolder() {
    const QString path = QFDynamicStore::folder();
    if (!QDir().mkpath(path)) {
        return QFError::fromErrno(errno, QStringLiteral("create ") + path);
    }
    ::chmod(QFile::encodeName(path).constData(), 0755);
    return {};
}

} // namespace

QFDynamicStore::QFDynamicStore(const QString& name) : m_name(name) {}

// Defined here because the header only declares QFDynamicStoreWatcher, and `unique_ptr` needs the
// whole type to destroy it.
QFDynamicStore::~QFDynamicStore() = default;

QString QFDynamicStore::folder() {
    return QFPaths::path(QFPaths::Key::HelperRuntimeFolder) + QStringLiteral("/DynamicStore");
}

// Letters, digits, ':', '-' and '_' stay as they are, and every other byte of the UTF-8 text
// becomes %XX. "State:/Network/Global/IPv4" is stored as "State:%2FNetwork%2FGlobal%2FIPv4", so a
// key never makes subfolders. '.' is encoded as %2E, which leaves names with a dot free for
// temporary files.
QString QFDynamicStore::fileNameForKey(const QString& key) {
    return QString::fromLatin1(key.toUtf8().toPercentEncoding(QByteArray(":-_"), QByteArray(".~")));
}

std::optional<QString> QFDynamicStore::keyForFileName(const QString& fileName) {
    if (fileName.isEmpty() || fileName.contains(QLatin1Char('.'))) {
        return std::nullopt;
    }
    const QString key = QString::fromUtf8(QByteArray::fromPercentEncoding(fileName.toLatin1()));
    // Encoding the key again must give the same name, so that one key has one file. A file with
    // "%2f" decodes to '/', but the store writes "%2F", so it is refused.
    if (fileNameForKey(key) != fileName) {
        return std::nullopt; // not a name this store writes
    }
    return key;
}

// A stored file wins over a synthesised value. If it opens but is too large or does not parse, the
// result is null and the synthesised value is not used instead; that is reached only when the file
// cannot be opened.
QVariant QFDynamicStore::value(const QString& key) const {
    if (key.isEmpty()) {
        return {};
    }
    QFile file(folder() + QLatin1Char('/') + fileNameForKey(key));
    if (file.open(QIODevice::ReadOnly)) {
        // Checked before `readAll`, so an oversized file is not loaded into memory.
        if (file.size() > kMaxValueSize) {
            QFLog::warning(kSubsystem, QStringLiteral("value of %1 too large").arg(key));
            return {};
        }
        auto parsed = QFPropertyList::parse(file.readAll());
        if (parsed) {
            return parsed.value();
        }
        QFLog::warning(
            kSubsystem,
            QStringLiteral("unreadable value of %1: %2").arg(key, parsed.error().message));
        return {};
    }
    if (QFInterfaceKeys::isSynthesised(key)) {
        return QFInterfaceKeys::current().value(key);
    }
    if (key == QLatin1String(QFGlobalDNSKey::kKey)) {
        return QFGlobalDNSKey::current();
    }
    return {};
}

QFStatus QFDynamicStore::setValue(const QString& key, const QVariant& value) {
    const QString fileName = fileNameForKey(key);
    // The limit applies to the encoded name, not the key: each '/' takes three bytes there, and so
    // does each UTF-8 byte of a non-ASCII character.
    if (key.isEmpty() || fileName.toLatin1().size() > kMaxFileName) {
        return QFError::fromErrno(ENAMETOOLONG, QStringLiteral("store key ") + key.left(64));
    }
    // Encoding comes before anything on disk is touched, so a value that cannot be encoded leaves
    // the earlier one in place.
    auto encoded = QFPropertyList::serialize(value, QFPropertyList::Format::Binary);
    if (!encoded) {
        return encoded.error();
    }
    if (const QFStatus status = ensureFolder(); status.failed()) {
        return status;
    }
    // Readable by every user: the application reads the store. It lives in the runtime folder,
    // which a boot empties: the rename is all a reader needs.
    return QFRootOwnedFile::write(folder() + QLatin1Char('/') + fileName, encoded.value(), 0644,
                                  QFRootOwnedFile::Sync::renameOnly);
}

QFStatus QFDynamicStore::removeValue(const QString& key) {
    const QString path = folder() + QLatin1Char('/') + fileNameForKey(key);
    // ENOENT covers a missing store folder as well as a missing file.
    if (::unlink(QFile::encodeName(path).constData()) != 0 && errno != ENOENT) {
        return QFError::fromErrno(errno, QStringLiteral("remove store key ") + key);
    }
    return {};
}

// Joins the keys that have files with the synthesised ones, each listed once even when a file
// overrides a synthesised key. The result is sorted, so its order does not depend on the folder's
// or on where a key came from.
QStringList QFDynamicStore::keyList(const QString& pattern) const {
    const QRegularExpression expression(QRegularExpression::anchoredPattern(pattern));
    if (!expression.isValid()) {
        QFLog::warning(kSubsystem, QStringLiteral("invalid key pattern ") + pattern);
        return {};
    }
    QStringList keys;
    const QStringList names = QDir(folder()).entryList(QDir::Files | QDir::NoDotAndDotDot);
    for (const QString& name : names) {
        // Files whose names do not decode to a key, such as temporary ones, are passed over.
        const std::optional<QString> key = keyForFileName(name);
        if (key && expression.match(*key).hasMatch()) {
            keys.append(*key);
        }
    }
    QVariantMap synthesised = QFInterfaceKeys::current();
    // Only its name is listed: its value may take a question to systemd-resolved.
    if (QFGlobalDNSKey::isPresent()) {
        synthesised.insert(QString::fromLatin1(QFGlobalDNSKey::kKey), QVariant());
    }
    for (auto it = synthesised.cbegin(); it != synthesised.cend(); ++it) {
        if (!keys.contains(it.key()) && expression.match(it.key()).hasMatch()) {
            keys.append(it.key());
        }
    }
    keys.sort();
    return keys;
}

QFStatus QFDynamicStore::setNotificationKeys(const QStringList& keys, const QStringList& patterns,
                                             ChangeHandler handler) {
    // Ends the old watcher first, which waits for its thread, so the old and the new handler never
    // run side by side. If the new watcher then fails to start, the session watches nothing.
    m_watcher.reset();
    if (keys.isEmpty() && patterns.isEmpty()) {
        return {};
    }
    // Watching makes no folder: the store's writer (the helper) makes it, and a watcher started
    // before that waits for it.
    auto watcher = QFDynamicStoreWatcher::start(folder(), keys, patterns, std::move(handler));
    if (!watcher) {
        return watcher.error();
    }
    m_watcher = std::move(watcher).value();
    return {};
}
