/** @brief Typed settings with registered defaults: the user's store and the secure global settings.
 */
#pragma once

#include "framework/config/preferences/QFUserDefaults.h"
#include "framework/core/QFError.h"

#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>

/// Three modes:
/// - user (0): the application's per-user settings in a `QFUserDefaults` store, with the table
///   of `userDefaultsTable` registered each time such a `QFPreferences` is made;
/// - global (1): a machine-wide property-list file with no registered keys (kept for
///   completeness; nothing takes values from it);
/// - secure global (2): the root-owned "TolvaneTools.plist" of the helper files, which decides
///   whether the helper runs configurations with unsafe commands or OpenVPN scripts, and names
///   the host's backup service.
///
/// In modes 1 and 2 the file is read once, when the store is made; only registered keys are
/// taken from it. Every set reads the file again and rewrites it atomically: what others wrote
/// there since (an administrator, an install), keys this store does not know among them, stays;
/// registered keys the file lacks are written with their values. A mode-1 file keeps its owner
/// and mode. The mode-2 file is taken only when it is root's own (QFRootOwnedFile: anything else
/// at its name is set aside and the defaults stand), and is rewritten root's with mode 0744.
///
/// Thread-safe: any thread may read and set. Loading and rewriting of the global files happen
/// under one process-wide lock, which also covers the change of the value being written, so
/// concurrent sets reach the file in the order they were made.
class QFPreferences {
public:
    enum class Mode { User = 0, Global = 1, SecureGlobal = 2 };

    /// A fresh store of `mode`: registers the user defaults (mode 0, on the process-wide user
    /// store), or reads the mode's file over its registered defaults (modes 1 and 2).
    explicit QFPreferences(Mode mode);
    /// A fresh user store (mode 0) over `userDefaults`.
    explicit QFPreferences(std::shared_ptr<QFUserDefaults> userDefaults);

    /// The process-wide stores, each made on first use.
    static std::shared_ptr<QFPreferences> userPreferences();
    static std::shared_ptr<QFPreferences> globalPreferences();
    static std::shared_ptr<QFPreferences> secureGlobalPreferences();
    /// Replaces the process-wide secure global store with one that reads the file anew: the
    /// running helper then answers what an install put in place.
    static void reloadSecureGlobalPreferences();
    /// Forgets the process-wide stores and the standard user defaults (tests move the paths table
    /// between cases).
    static void resetSharedPreferences();

    /// The user settings and their defaults.
    static QVariantMap userDefaultsTable();
    /// The secure global settings and their defaults.
    static QVariantMap secureGlobalDefaultsTable();

    Mode mode() const { return m_mode; }
    /// The store's file (modes 1 and 2); the user settings file in mode 0.
    QString preferencesPath() const { return m_preferencesPath; }

    bool boolForKey(const QString& key) const;
    qint64 integerForKey(const QString& key) const;
    double doubleForKey(const QString& key) const;
    /// Null when the value is neither a string nor a number.
    QString stringForKey(const QString& key) const;
    std::optional<QVariantList> arrayForKey(const QString& key) const;
    std::optional<QVariantMap> dictionaryForKey(const QString& key) const;
    /// Deep copies through `deepMutableCopyForObject`; none when the read gives none.
    std::optional<QVariantList> mutableArrayForKey(const QString& key) const;
    std::optional<QVariantMap> mutableDictionaryForKey(const QString& key) const;
    /// A deep copy of `value` made through a binary property list; none when `value` cannot be
    /// one.
    static std::optional<QVariant> deepMutableCopyForObject(const QVariant& value);

    /// Sets `key` (a null QVariant removes it); modes 1 and 2 then write it to the file. In those
    /// modes the registered values are first taken afresh from the file, so the store answers
    /// what the file holds. Errors (modes 1 and 2): the value cannot be held by a settings file,
    /// the file exists but cannot be read as a dictionary (it is never replaced then), or the
    /// write failed; the file and the store then keep their old values.
    [[nodiscard]] QFStatus storeObject(const QVariant& value, const QString& key);
    /// `storeObject`; a failure is logged.
    void setObject(const QVariant& value, const QString& key);
    void setBool(bool value, const QString& key) { setObject(QVariant(value), key); }
    void setInteger(qint64 value, const QString& key) { setObject(QVariant(value), key); }
    void setDouble(double value, const QString& key) { setObject(QVariant(value), key); }
    /// `setObject` for every entry; none does nothing.
    void loadPreferencesFromDictionary(const std::optional<QVariantMap>& values);
    /// Writes the store out: modes 1 and 2 the whole map to their file, mode 0 the user store.
    QFStatus synchronize();

    /// The mode of the secure global settings file, which the helper's check of its files wants.
    static constexpr mode_t kSecureFileMode = 0744;

private:
    QVariant valueForKey(const QString& key) const;
    /// The mode's file: none when nothing usable is there.
    QFResult<std::optional<QVariantMap>> readFile() const;
    QFStatus writeFile(const QVariantMap& values) const;

    Mode m_mode;
    /// Mode 0 only.
    std::shared_ptr<QFUserDefaults> m_userDefaults;
    QString m_preferencesPath;
    /// Guards m_localPreferences (modes 1 and 2).
    mutable std::mutex m_localPreferencesLock;
    QVariantMap m_localPreferences;
};
