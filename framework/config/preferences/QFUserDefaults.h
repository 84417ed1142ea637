/** @brief The user's settings store: registered defaults under values kept in a property-list file.
 */
#pragma once

#include "framework/core/QFError.h"

#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <mutex>

/// Two layers: the registration (defaults, kept only in memory) and the user's own values, read
/// from the settings file when the store is made and written back, atomically, after every change.
/// A read finds the user's value first, then the registered one.
///
/// Thread-safe: any thread may read and write; writes reach the file in the order they were made.
/// The write-failure handler is called on the thread whose change failed, with no lock held.
class QFUserDefaults {
public:
    /// Told when a store could not write its file: once when writing starts to fail (the first
    /// failure, or the first after a write that worked), not at every change after it.
    using WriteFailureHandler = std::function<void(const QFError& failure)>;
    /// Process-wide, for every store; an empty handler only logs.
    static void setWriteFailureHandler(WriteFailureHandler handler);

    /// A store whose values live in `path` (read now when it exists).
    explicit QFUserDefaults(QString path);

    /// The process-wide store on the user's settings file of the paths table, made on first use.
    static std::shared_ptr<QFUserDefaults> standardUserDefaults();
    /// Forgets the process-wide store, so that the next use reads the paths table again (tests
    /// point it at a temporary root).
    static void resetStandardUserDefaults();

    QString path() const { return m_path; }

    /// Adds `defaults` to the registration (later registrations win over earlier ones).
    void registerDefaults(const QVariantMap& defaults);

    /// The user's value, else the registered one; a null QVariant when neither exists.
    QVariant objectForKey(const QString& key) const;
    bool boolForKey(const QString& key) const;
    qint64 integerForKey(const QString& key) const;
    double doubleForKey(const QString& key) const;
    QString stringForKey(const QString& key) const;
    std::optional<QVariantList> arrayForKey(const QString& key) const;
    std::optional<QVariantMap> dictionaryForKey(const QString& key) const;

    /// Sets the user's value (a null QVariant removes it, so the registered one shows again) and
    /// writes the file. A failed write is logged and told to the write-failure handler; the value
    /// stays set in memory and goes to the file with the next write that works.
    void setObject(const QVariant& value, const QString& key);
    void setBool(bool value, const QString& key) { setObject(QVariant(value), key); }
    void setInteger(qint64 value, const QString& key) { setObject(QVariant(value), key); }
    void setDouble(double value, const QString& key) { setObject(QVariant(value), key); }
    /// Writes the user's values to the file now.
    QFStatus synchronize();

private:
    /// Writes the values changed last; on failure, true in `newlyFailing` when writing has just
    /// started to fail. Called with m_fileLock held.
    QFStatus writeValues(const QVariantMap& values, bool& newlyFailing);
    /// Passes a failure that is news to the handler. No lock held.
    static void tellWriteFailure(const QFError& failure);

    const QString m_path;
    /// Serialises writers from the change of a value until its file is in place, so the file
    /// always ends with the latest values; guards m_writeFailing. Taken before m_valuesLock.
    std::mutex m_fileLock;
    bool m_writeFailing = false; ///< the last write failed
    /// Guards m_registered and m_values.
    mutable std::mutex m_valuesLock;
    QVariantMap m_registered;
    QVariantMap m_values;
};
