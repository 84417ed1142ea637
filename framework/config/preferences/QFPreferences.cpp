#include "framework/config/preferences/QFPreferences.h"

#include "framework/config/preferences/QFPreferenceFile.h"
#include "framework/config/preferences/QFPreferenceValue.h"
#include "framework/core/QFLog.h"
#include "framework/core/QFPaths.h"
#include "framework/core/propertylists/QFPropertyList.h"

#include <cerrno>

namespace {

const QString kSubsystem = QStringLiteral("preferences");

// Reading and rewriting the global settings files, together with the change that a rewrite
// carries. Without it two sets could reach the file in the opposite order of their changes, and
// a store being made could read a file in the middle of a series of rewrites.
std::mutex& globalFilesLock() {
    static std::mutex lock;
    return lock;
}

struct SharedStores {
    std::mutex lock; // guards the three pointers
    std::shared_ptr<QFPreferences> user;
    std::shared_ptr<QFPreferences> global;
    std::shared_ptr<QFPreferences> secureGlobal;
};

SharedStores& sharedStores() {
    static SharedStores stores;
    return stores;
}

std::shared_ptr<QFPreferences> sharedStore(std::shared_ptr<QFPreferences> SharedStores::*member,
                                           QFPreferences::Mode mode) {
    SharedStores& stores = sharedStores();
    std::scoped_lock lock(stores.lock);
    std::shared_ptr<QFPreferences>& store = stores.*member;
    if (!store) {
        store = std::make_shared<QFPreferences>(mode);
    }
    return store;
}

} // namespace

QFPreferences::QFPreferences(Mode mode) : m_mode(mode) {
    switch (mode) {
    case Mode::User:
        m_userDefaults = QFUserDefaults::standardUserDefaults();
        m_preferencesPath = m_userDefaults->path();
        m_userDefaults->registerDefaults(userDefaultsTable());
        return;
    case Mode::Global:
        m_preferencesPath = QFPaths::path(QFPaths::Key::GlobalPreferencesFile);
        break;
    case Mode::SecureGlobal:
        m_preferencesPath = QFPaths::path(QFPaths::Key::SecureGlobalSettingsFile);
        m_localPreferences = secureGlobalDefaultsTable();
        break;
    }
    std::scoped_lock fileLock(globalFilesLock());
    const QFResult<std::optional<QVariantMap>> stored = readFile();
    if (!stored) {
        // The secure settings decide what the helper lets connections run: a file that cannot
        // be taken is worth a line, a missing one is not.
        if (mode == Mode::SecureGlobal) {
            QFLog::warning(kSubsystem, stored.error().message +
                                           QStringLiteral("; the shipped settings are used"));
        }
        return;
    }
    if (!stored.value()) {
        return;
    }
    // Only registered keys are taken, whatever the type of the stored value.
    for (auto it = stored.value()->cbegin(); it != stored.value()->cend(); ++it) {
        if (m_localPreferences.contains(it.key())) {
            m_localPreferences.insert(it.key(), it.value());
        }
    }
}

QFPreferences::QFPreferences(std::shared_ptr<QFUserDefaults> userDefaults)
    : m_mode(Mode::User), m_userDefaults(std::move(userDefaults)),
      m_preferencesPath(m_userDefaults->path()) {
    m_userDefaults->registerDefaults(userDefaultsTable());
}

std::shared_ptr<QFPreferences> QFPreferences::userPreferences() {
    return sharedStore(&SharedStores::user, Mode::User);
}

std::shared_ptr<QFPreferences> QFPreferences::globalPreferences() {
    return sharedStore(&SharedStores::global, Mode::Global);
}

std::shared_ptr<QFPreferences> QFPreferences::secureGlobalPreferences() {
    return sharedStore(&SharedStores::secureGlobal, Mode::SecureGlobal);
}

void QFPreferences::reloadSecureGlobalPreferences() {
    // Made before the swap, so that no reader waits for the file while holding the stores' lock.
    auto fresh = std::make_shared<QFPreferences>(Mode::SecureGlobal);
    SharedStores& stores = sharedStores();
    std::scoped_lock lock(stores.lock);
    stores.secureGlobal = std::move(fresh);
}

void QFPreferences::resetSharedPreferences() {
    SharedStores& stores = sharedStores();
    std::scoped_lock lock(stores.lock);
    stores.user.reset();
    stores.global.reset();
    stores.secureGlobal.reset();
    // The user store reads and writes through the standard defaults, whose path was taken from
    // the paths table as it stood: a store made after the move must not write to the old place.
    QFUserDefaults::resetStandardUserDefaults();
}

QVariantMap QFPreferences::userDefaultsTable() {
    auto text = [](const char* value) { return QVariant(QString::fromUtf8(value)); };
    auto integer = [](qint64 value) { return QVariant(value); };
    return {
        {QStringLiteral("FirstRun"), true},
        {QStringLiteral("DisplayWelcome"), false},
        {QStringLiteral("DetailsOnTop"), true},
        {QStringLiteral("DisplayIPInMenu"), false},
        {QStringLiteral("AltDNSScripts"), false},
        {QStringLiteral("KeepFileNames"), false},
        {QStringLiteral("MenuBarIcons"), text("Default")},
        {QStringLiteral("DisableTimeMachine"), false},
        {QStringLiteral("ReconnectOnWake"), true},
        {QStringLiteral("ResetNetOnDisconnect"), false},
        {QStringLiteral("OpenVPNVersion"), text("Automatic")},
        {QStringLiteral("ConnectionOrder"), QVariantList()},
        {QStringLiteral("KeyChainSupport"), true},
        {QStringLiteral("AskOldKexts"), false},
        {QStringLiteral("IdleTime"), integer(10)},
        {QStringLiteral("DisconnectOnIdle"), false},
        {QStringLiteral("RememberUsername"), false},
        {QStringLiteral("LastUsername"), text("")},
        {QStringLiteral("AppSupportDirectory"),
         text("~/Library/Application Support/Ostrelle Pathmoor")},
        {QStringLiteral("DisableKextLoading"), false},
        {QStringLiteral("SleepDisconnectTime"), integer(5)},
        {QStringLiteral("globalConnectedScript"), text("")},
        {QStringLiteral("globalDisconnectedScript"), text("")},
        {QStringLiteral("ReconnectAfterDropOut"), text("Ask")},
        {QStringLiteral("ConnectAfterFail"), text("Ask")},
        {QStringLiteral("simultaneousDNS"), false},
        {QStringLiteral("noDNSOverride"), false},
        {QStringLiteral("CheckCertExpiry"), false},
        {QStringLiteral("ReachabilityCheckTimeout"), integer(10)},
        {QStringLiteral("AutoDisableDHCP"), true},
        {QStringLiteral("ConnectOnWakeDelay"), integer(4)},
        {QStringLiteral("OpenVPNVer"), text("Automatic")},
        {QStringLiteral("DisableBTMM"), true},
        {QStringLiteral("SelectedConnection"), text("")},
        {QStringLiteral("ProxyServerType"), text("none")},
        {QStringLiteral("ProxyServerAddress"), text("")},
        {QStringLiteral("ProxyServerPort"), integer(0)},
        {QStringLiteral("ClientName"), text("Ravelock Pathmoor")},
    };
}

QVariantMap QFPreferences::secureGlobalDefaultsTable() {
    return {{QStringLiteral("AllowUnsafeCommands"), false},
            {QStringLiteral("AllowOpenVPNScripts"), false},
            {QStringLiteral("Version"), QVariant(qint64(1))},
            // The systemd units of the host's backup service, which the Time Machine commands
            // stop and start; none by default.
            {QStringLiteral("BackupServiceUnits"), QVariantList()}};
}

QVariant QFPreferences::valueForKey(const QString& key) const {
    if (m_mode == Mode::User) {
        return m_userDefaults->objectForKey(key);
    }
    std::scoped_lock lock(m_localPreferencesLock);
    return m_localPreferences.value(key);
}

bool QFPreferences::boolForKey(const QString& key) const {
    return QFPreferenceValue::toBool(valueForKey(key));
}

qint64 QFPreferences::integerForKey(const QString& key) const {
    return QFPreferenceValue::toInteger(valueForKey(key));
}

double QFPreferences::doubleForKey(const QString& key) const {
    return QFPreferenceValue::toDouble(valueForKey(key));
}

QString QFPreferences::stringForKey(const QString& key) const {
    return QFPreferenceValue::toString(valueForKey(key));
}

std::optional<QVariantList> QFPreferences::arrayForKey(const QString& key) const {
    return QFPreferenceValue::toArray(valueForKey(key));
}

std::optional<QVariantMap> QFPreferences::dictionaryForKey(const QString& key) const {
    return QFPreferenceValue::toDictionary(valueForKey(key));
}

std::optional<QVariantList> QFPreferences::mutableArrayForKey(const QString& key) const {
    const std::optional<QVariantList> array = arrayForKey(key);
    if (!array) {
        return std::nullopt;
    }
    const std::optional<QVariant> copy = deepMutableCopyForObject(*array);
    return copy ? QFPreferenceValue::toArray(*copy) : std::nullopt;
}

std::optional<QVariantMap> QFPreferences::mutableDictionaryForKey(const QString& key) const {
    const std::optional<QVariantMap> dictionary = dictionaryForKey(key);
    if (!dictionary) {
        return std::nullopt;
    }
    const std::optional<QVariant> copy = deepMutableCopyForObject(*dictionary);
    return copy ? QFPreferenceValue::toDictionary(*copy) : std::nullopt;
}

std::optional<QVariant> QFPreferences::deepMutableCopyForObject(const QVariant& value) {
    QFResult<QByteArray> encoded = QFPropertyList::serialize(value, QFPropertyList::Format::Binary);
    if (!encoded) {
        return std::nullopt;
    }
    QFResult<QVariant> decoded = QFPropertyList::parse(encoded.value());
    if (!decoded) {
        return std::nullopt;
    }
    return decoded.value();
}

void QFPreferences::setObject(const QVariant& value, const QString& key) {
    if (const QFStatus stored = storeObject(value, key); stored.failed()) {
        QFLog::warning(kSubsystem, stored.error().message);
    }
}

QFStatus QFPreferences::storeObject(const QVariant& value, const QString& key) {
    if (m_mode == Mode::User) {
        m_userDefaults->setObject(value, key);
        return {};
    }
    // A value that cannot be written would make every later rewrite of the file fail too.
    if (!QFPreferenceValue::isStorable(value)) {
        return QFError{
            QStringLiteral("preferences"), EINVAL,
            QStringLiteral("Refused a value for %1 that no settings file can hold").arg(key)};
    }
    std::scoped_lock fileLock(globalFilesLock());
    // The file as it is now: a set changes one key of it. Writing this store's memory instead
    // would undo what others wrote since the store read it, and drop keys it does not know.
    QFResult<std::optional<QVariantMap>> onDisk = readFile();
    if (!onDisk) {
        return QFError{onDisk.error().domain, onDisk.error().code,
                       QStringLiteral("%1; the settings were left as they are, %2 not set")
                           .arg(onDisk.error().message, key)};
    }
    QVariantMap values = std::move(onDisk).value().value_or(QVariantMap());
    QVariantMap registered;
    {
        std::scoped_lock lock(m_localPreferencesLock);
        registered = m_localPreferences;
    }
    for (auto it = registered.begin(); it != registered.end(); ++it) {
        if (values.contains(it.key())) {
            it.value() = values.value(it.key());
        } else {
            values.insert(it.key(), it.value());
        }
    }
    if (value.isValid()) {
        values.insert(key, value);
        registered.insert(key, value);
    } else {
        values.remove(key);
        registered.remove(key);
    }
    if (QFStatus written = writeFile(values); written.failed()) {
        return written;
    }
    std::scoped_lock lock(m_localPreferencesLock);
    m_localPreferences = registered;
    return {};
}

void QFPreferences::loadPreferencesFromDictionary(const std::optional<QVariantMap>& values) {
    if (!values) {
        return;
    }
    for (auto it = values->cbegin(); it != values->cend(); ++it) {
        setObject(it.value(), it.key());
    }
}

QFStatus QFPreferences::synchronize() {
    if (m_mode == Mode::User) {
        return m_userDefaults->synchronize();
    }
    std::scoped_lock fileLock(globalFilesLock());
    QVariantMap snapshot;
    {
        std::scoped_lock lock(m_localPreferencesLock);
        snapshot = m_localPreferences;
    }
    return writeFile(snapshot);
}

QFResult<std::optional<QVariantMap>> QFPreferences::readFile() const {
    if (m_mode == Mode::SecureGlobal) {
        return QFPreferenceFile::readRootOwned(m_preferencesPath, kSubsystem);
    }
    QFResult<QVariantMap> values = QFPreferenceFile::read(m_preferencesPath);
    if (!values) {
        if (values.error().domain == QStringLiteral("posix") && values.error().code == ENOENT) {
            return std::optional<QVariantMap>();
        }
        return values.error();
    }
    return std::optional<QVariantMap>(std::move(values).value());
}

QFStatus QFPreferences::writeFile(const QVariantMap& values) const {
    if (m_mode == Mode::SecureGlobal) {
        // Root's own with its table mode whatever stood at the name, or the helper's own check
        // of its files would refuse every connection after the first change of a setting.
        return QFPreferenceFile::writeRootOwned(m_preferencesPath, values,
                                                QFPropertyList::Format::XML, kSecureFileMode);
    }
    return QFPreferenceFile::write(m_preferencesPath, values, QFPropertyList::Format::XML,
                                   QFPreferenceFile::NewFileAttributes{0644, true});
}
