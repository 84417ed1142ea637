/** @brief The system configuration key store: keys with property-list values, shared by processes.
 */
#pragma once

#include "framework/core/QFError.h"

#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>

class QFDynamicStoreWatcher;

/// One session on the store. Each key is one file (a binary property list) in the store folder
/// below the helper's runtime folder; a write replaces the file atomically, so readers in other
/// processes see the old or the new value, never a mix. The helper (root) writes; the folder and
/// files are readable by every user. The keys the operating system fills (interfaces' IPv4, IPv6
/// and link state, the global IPv4 state) are synthesised from the kernel on reading; a value
/// written under such a key is returned in their place.
///
/// Thread contract: reads and writes may come from any thread. The change handler runs on the
/// session's own watcher thread; it must neither destroy the session nor call
/// `setNotificationKeys` (both wait for that thread to end).
class QFDynamicStore {
public:
    /// `name` only labels the session in the log.
    explicit QFDynamicStore(const QString& name);
    ~QFDynamicStore();
    QFDynamicStore(const QFDynamicStore&) = delete;
    QFDynamicStore& operator=(const QFDynamicStore&) = delete;

    /// The folder holding the keys ("DynamicStore" in the runtime folder of the paths table).
    static QString folder();

    /// The value of `key`; a null QVariant when the key has none (or its file is unreadable).
    QVariant value(const QString& key) const;
    /// Sets `key` to `value` (any property-list value).
    [[nodiscard]] QFStatus setValue(const QString& key, const QVariant& value);
    /// Removes `key`; removing a key that has no value is not an error.
    [[nodiscard]] QFStatus removeValue(const QString& key);
    /// Every key (stored or synthesised) that `pattern`, a regular expression, matches as a whole.
    /// An invalid pattern matches nothing.
    QStringList keyList(const QString& pattern) const;

    /// Called with the keys that changed, in batches, on the watcher thread.
    using ChangeHandler = std::function<void(const QStringList& changedKeys)>;
    /// Watches the given keys and the keys matching the given patterns (whole-key regular
    /// expressions), in this and every other process, including changes of synthesised keys.
    /// Makes no folder: while the store's folder does not exist the session waits for it, and the
    /// keys it appears with count as changed.
    /// Replaces an earlier set; an empty set stops watching.
    [[nodiscard]] QFStatus setNotificationKeys(const QStringList& keys, const QStringList& patterns,
                                               ChangeHandler handler);

    /// The file name that holds `key`, and back; exposed for tests and the watcher. Names hold
    /// no '.', so the temporary files of atomic writes are never mistaken for keys.
    static QString fileNameForKey(const QString& key);
    static std::optional<QString> keyForFileName(const QString& fileName);

private:
    QString m_name;
    std::unique_ptr<QFDynamicStoreWatcher> m_watcher;
};
