/*
 * Holds user settings in memory and writes the whole map to the file after each change. Reads look
 * in the loaded values, then in the registration, and the typed getters convert what objectForKey
 * finds. setObject alters the map, copies it and passes the copy to writeValues, which also works
 * out whether the failure is news; the process-wide handler is told only then, once the locks are
 * released. The shared store and the handler live in function-local statics, each with its own
 * mutex.
 */
#include "framework/config/preferences/QFUserDefaults.h"

#include "framework/config/preferences/QFPreferenceFile.h"
#include "framework/config/preferences/QFPreferenceValue.h"
#include "framework/core/QFLog.h"
#include "framework/core/QFPaths.h"

#include <QDir>
#include <QFileInfo>

namespace {

// A function-local static is built on first use, so code running during the start-up of other
// statics still finds it ready.
std::mutex& standardLock() {
    static std::mutex lock;
    return lock;
}

std::shared_ptr<QFUserDefaults>& standardStore() {
    static std::shared_ptr<QFUserDefaults> store;
    return store;
}

std::mutex& handlerLock() {
    static std::mutex lock;
    return lock;
}

QFUserDefaults::WriteFailureHandler& writeFailureHandler() {
    static QFUserDefaults::WriteFailureHandler handler;
    return handler;
}

} // namespace

void QFUserDefaults::setWriteFailureHandler(WriteFailureHandler handler) {
    std::scoped_lock lock(handlerLock());
    writeFailureHandler() = std::move(handler);
}

void QFUserDefaults::tellWriteFailure(const QFError& failure) {
    // The handler is copied under the lock and called outside it, so it may itself call
    // setWriteFailureHandler without deadlocking on the non-recursive mutex.
    WriteFailureHandler handler;
    {
        std::scoped_lock lock(handlerLock());
        handler = writeFailureHandler();
    }
    if (handler) {
        handler(failure);
    }
}

QFUserDefaults::QFUserDefaults(QString path) : m_path(std::move(path)) {
    // When load gives nothing, the store starts without user values and reads fall through to the
    // registration.
    if (std::optional<QVariantMap> stored = QFPreferenceFile::load(m_path)) {
        m_values = std::move(*stored);
    }
}

std::shared_ptr<QFUserDefaults> QFUserDefaults::standardUserDefaults() {
    std::scoped_lock lock(standardLock());
    // The check and the creation share one lock, so two threads asking at once get the same store.
    // Callers hold a shared_ptr, so a store they already have outlives a reset.
    if (!standardStore()) {
        standardStore() =
            std::make_shared<QFUserDefaults>(QFPaths::path(QFPaths::Key::UserSettingsFile));
    }
    return standardStore();
}

void QFUserDefaults::resetStandardUserDefaults() {
    std::scoped_lock lock(standardLock());
    standardStore().reset();
}

void QFUserDefaults::registerDefaults(const QVariantMap& defaults) {
    std::scoped_lock lock(m_valuesLock);
    // Merges key by key: {a:1, b:2} followed by {b:3} leaves {a:1, b:3}.
    m_registered.insert(defaults);
}

QVariant QFUserDefaults::objectForKey(const QString& key) const {
    std::scoped_lock lock(m_valuesLock);
    const auto it = m_values.constFind(key);
    return it != m_values.cend() ? *it : m_registered.value(key);
}

bool QFUserDefaults::boolForKey(const QString& key) const {
    return QFPreferenceValue::toBool(objectForKey(key));
}

qint64 QFUserDefaults::integerForKey(const QString& key) const {
    return QFPreferenceValue::toInteger(objectForKey(key));
}

double QFUserDefaults::doubleForKey(const QString& key) const {
    return QFPreferenceValue::toDouble(objectForKey(key));
}

QString QFUserDefaults::stringForKey(const QString& key) const {
    return QFPreferenceValue::toString(objectForKey(key));
}

std::optional<QVariantList> QFUserDefaults::arrayForKey(const QString& key) const {
    return QFPreferenceValue::toArray(objectForKey(key));
}

std::optional<QVariantMap> QFUserDefaults::dictionaryForKey(const QString& key) const {
    return QFPreferenceValue::toDictionary(objectForKey(key));
}

void QFUserDefaults::setObject(const QVariant& value, const QString& key) {
    // Checked before the map is touched, because a value let in here would be part of every later
    // snapshot.
    if (!QFPreferenceValue::isStorable(value)) {
        QFLog::warning(
            QStringLiteral("preferences"),
            QStringLiteral("Refused a value for %1 that no settings file can hold").arg(key));
        return;
    }
    QFStatus written;
    bool newlyFailing = false;
    {
        // Held from the change to the end of the write. Otherwise a thread with an older snapshot
        // could write last and undo a newer value in the file.
        std::scoped_lock fileLock(m_fileLock);
        QVariantMap snapshot;
        {
            // Held only for the change and the copy, so readers never wait for the disk.
            std::scoped_lock lock(m_valuesLock);
            if (value.isValid()) {
                m_values.insert(key, value);
            } else {
                m_values.remove(key);
            }
            snapshot = m_values;
        }
        written = writeValues(snapshot, newlyFailing);
    }
    if (written.failed()) {
        QFLog::warning(QStringLiteral("preferences"), written.error().message);
        if (newlyFailing) {
            tellWriteFailure(written.error());
        }
    }
}

QFStatus QFUserDefaults::synchronize() {
    QFStatus written;
    bool newlyFailing = false;
    {
        std::scoped_lock fileLock(m_fileLock);
        QVariantMap snapshot;
        {
            std::scoped_lock lock(m_valuesLock);
            snapshot = m_values;
        }
        written = writeValues(snapshot, newlyFailing);
    }
    // newlyFailing is true only when the write failed, so error() is valid here.
    if (newlyFailing) {
        tellWriteFailure(written.error()); // the caller logs what it gets back
    }
    return written;
}

QFStatus QFUserDefaults::writeValues(const QVariantMap& values, bool& newlyFailing) {
    // The configuration folder may not exist yet on a fresh account.
    QFStatus written =
        QDir().mkpath(QFileInfo(m_path).absolutePath())
            ? QFPreferenceFile::write(m_path, values, QFPropertyList::Format::Binary,
                                      QFPreferenceFile::NewFileAttributes{0600, false})
            : QFStatus(QFError{QStringLiteral("posix"), 0,
                               QStringLiteral("create the folder of ") + m_path});
    // Must come before m_writeFailing is updated, as it compares with the previous write. The
    // sequence fail, fail, success, fail gives true, false, false, true.
    newlyFailing = written.failed() && !m_writeFailing;
    m_writeFailing = written.failed();
    return written;
}
