/** @brief The network preferences: services, network sets and their links, kept on disk. */
#include "framework/platform/store/QFNetworkPreferences.h"

#include "framework/core/QFLog.h"
#include "framework/core/QFPaths.h"
#include "framework/core/propertylists/QFPropertyList.h"
#include "framework/platform/files/QFRootOwnedFile.h"
#include "framework/platform/netlink/QFLinkTable.h"
#include "framework/platform/netlink/linkstate/QFLinkConfiguration.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

namespace {

const QString kSubsystem = QStringLiteral("network-preferences");
const QString kServices = QStringLiteral("NetworkServices");
const QString kInactive = QStringLiteral("__INACTIVE__");
constexpr qint64 kMaxFileSize = qint64{16} * 1024 * 1024;

/// The lock file, made when missing. Anything else at its name (a link, which O_CREAT would
/// follow to make a file wherever it points, a FIFO, a file that is not the helper's own) is set
/// aside first.
QFResult<QFFileDescriptor> openLockFile(const QString& path) {
    const QFResult<QFRootOwnedFile::Found> found = QFRootOwnedFile::read(path, 0, kSubsystem);
    if (!found) {
        return found.error();
    }
    // O_NOFOLLOW makes the open fail if a link takes the name after the check above. O_CLOEXEC
    // keeps the descriptor out of programs started later: an inherited copy would hold the flock
    // even after this one is closed.
    QFFileDescriptor fd(::open(QFile::encodeName(path).constData(),
                               O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd.isValid()) {
        return QFError::fromErrno(errno, QStringLiteral("open ") + path);
    }
    return fd;
}

// The lock sits on a file of its own because a commit replaces the preferences file: a lock on the
// replaced file would not hold off a process that opens the new one.
QFResult<QFFileDescriptor> takeLock(bool wait) {
    const QString path = QFNetworkPreferences::path() + QStringLiteral(".lock");
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        return QFError::fromErrno(errno, QStringLiteral("create the folder of ") + path);
    }
    QFResult<QFFileDescriptor> opened = openLockFile(path);
    if (!opened) {
        return opened.error();
    }
    QFFileDescriptor fd = std::move(opened).value();
    int result = 0;
    do {
        // A signal can interrupt the wait, hence the retry on EINTR. Each open has its own flock,
        // so two sessions in one process exclude each other just as two processes do.
        result = ::flock(fd.get(), LOCK_EX | (wait ? 0 : LOCK_NB));
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        return QFError::fromErrno(errno, QStringLiteral("lock ") + path);
    }
    return fd;
}

// A missing level reads as an empty map, so a service without an interface gives an empty string,
// which callers test for.
QString interfaceOf(const QVariant& service) {
    return service.toMap()
        .value(QStringLiteral("Interface"))
        .toMap()
        .value(QStringLiteral("DeviceName"))
        .toString();
}

} // namespace

// A constructor has no status to return, so a failed read is only logged and the session starts
// empty. A caller that must know calls lock(), which reads again and returns the error.
QFNetworkPreferences::QFNetworkPreferences(const QString& name) : m_name(name) {
    if (const QFStatus status = load(); status.failed()) {
        QFLog::warning(kSubsystem, m_name + QStringLiteral(": ") + status.error().message);
    }
}

QFNetworkPreferences::~QFNetworkPreferences() = default;

QString QFNetworkPreferences::path() {
    return QFPaths::path(QFPaths::Key::HelperStateFolder) + QStringLiteral("/preferences.plist");
}

QFStatus QFNetworkPreferences::load() {
    // Cleared before reading, so after a failure the session holds nothing rather than values from
    // an earlier read.
    m_values.clear();
    // The preferences say which links the helper takes down as root: only its own file counts.
    const QFResult<QFRootOwnedFile::Found> found =
        QFRootOwnedFile::read(path(), kMaxFileSize, kSubsystem);
    if (!found) {
        // A file that does not exist yet is an empty configuration, not an error.
        if (found.error().code == ENOENT) {
            return {};
        }
        return found.error();
    }
    if (!found.value().content) {
        return {};
    }
    auto parsed = QFPropertyList::parse(*found.value().content);
    if (!parsed) {
        return parsed.error();
    }
    m_values = parsed.value().toMap();
    return {};
}

QFStatus QFNetworkPreferences::lock(bool wait) {
    // Returns before load(), so a repeated call keeps the uncommitted changes made under the lock.
    if (isLocked()) {
        return {};
    }
    auto fd = takeLock(wait);
    if (!fd) {
        return fd.error();
    }
    m_lockFile = std::move(fd).value();
    // Read only once the lock is held, so the values include what the previous holder committed.
    return load();
}

void QFNetworkPreferences::unlock() {
    m_lockFile.reset(); // closing the descriptor releases the flock
}

QVariant QFNetworkPreferences::value(const QString& key) const {
    return m_values.value(key);
}

// Changes the session's copy only. Links are queued by setServiceEnabled alone, so replacing
// "NetworkServices" through here gives applyChanges nothing to do.
void QFNetworkPreferences::setValue(const QString& key, const QVariant& value) {
    m_values.insert(key, value);
}

void QFNetworkPreferences::removeValue(const QString& key) {
    m_values.remove(key);
}

// Writes the whole set of values, without reading the file again or merging. To build on what
// other writers stored, call lock() before reading and changing values, and unlock() after the
// commit.
QFStatus QFNetworkPreferences::commitChanges() {
    // Declared at function level so that a lock taken here lasts until the write below has
    // finished.
    QFFileDescriptor temporaryLock;
    if (!isLocked()) {
        auto fd = takeLock(true);
        if (!fd) {
            return fd.error();
        }
        temporaryLock = std::move(fd).value();
    }
    auto encoded = QFPropertyList::serialize(m_values, QFPropertyList::Format::XML);
    if (!encoded) {
        return encoded.error();
    }
    return QFRootOwnedFile::write(path(), encoded.value(), 0644);
}

QFStatus QFNetworkPreferences::applyChanges() {
    QFStatus first;
    // A failure does not stop the loop: the remaining links are still handled, and the first error
    // is what the caller gets.
    const auto keepFirst = [&first](const QFStatus& status) {
        if (status.failed() && first.ok()) {
            first = status;
        }
    };
    QList<QFLinkConfiguration::Kept> broughtUp;
    for (auto it = m_pendingLinks.cbegin(); it != m_pendingLinks.cend(); ++it) {
        const QString& name = it.key();
        // Index 0 means no interface has this name. Its request is dropped with the others when
        // the list is cleared.
        if (QFLinkTable::indexOfName(name) == 0) {
            continue;
        }
        if (it.value()) {
            std::optional<QFLinkConfiguration::Kept> kept;
            // The record is copied out before the erase, which ends the iterator, and so is used
            // for one bring-up only. A link this session did not take down has no record, and
            // nothing is put back for it.
            if (const auto found = m_takenDown.find(name); found != m_takenDown.end()) {
                kept = found.value();
                m_takenDown.erase(found);
            }
            keepFirst(QFLinkConfiguration::bringUp(name, kept));
            if (kept) {
                broughtUp.append(std::move(*kept));
            }
        } else if (QFResult<QFLinkConfiguration::Kept> kept = QFLinkConfiguration::takeDown(name)) {
            m_takenDown.insert(name, std::move(kept).value());
        } else {
            keepFirst(kept.error());
        }
    }
    // Cleared after failures too, so a link that could not be changed is tried again only after a
    // new setServiceEnabled.
    m_pendingLinks.clear();
    // Once every link of this apply is up: a route may need two of them. What cannot come back
    // is logged there; the links themselves did what they were asked.
    (void)QFLinkConfiguration::putBack(broughtUp);
    return first;
}

QString QFNetworkPreferences::currentSet() const {
    const QString current = m_values.value(QStringLiteral("CurrentSet")).toString();
    const QString prefix = QStringLiteral("/Sets/");
    // "/Sets/A1" gives "A1"; a value without the prefix counts as no current set.
    return current.startsWith(prefix) ? current.mid(prefix.size()) : QString();
}

// The identifiers come from the set's links alone, so one may name a service that removeService
// has already taken away.
QStringList QFNetworkPreferences::servicesOfSet(const QString& setId) const {
    return m_values.value(QStringLiteral("Sets"))
        .toMap()
        .value(setId)
        .toMap()
        .value(QStringLiteral("Network"))
        .toMap()
        .value(QStringLiteral("Service"))
        .toMap()
        .keys();
}

QString QFNetworkPreferences::serviceForInterface(const QString& interface) const {
    const QVariantMap services = m_values.value(kServices).toMap();
    for (auto it = services.cbegin(); it != services.cend(); ++it) {
        // Without the check for an empty name, asking for "" would match the first service that
        // has no interface. Disabled services are found as well.
        if (!interface.isEmpty() && interfaceOf(it.value()) == interface) {
            return it.key();
        }
    }
    return {};
}

bool QFNetworkPreferences::serviceExists(const QString& serviceId) const {
    const QVariant service = m_values.value(kServices).toMap().value(serviceId);
    // An entry of another type counts as no service, while an empty map is one.
    return service.typeId() == QMetaType::QVariantMap;
}

bool QFNetworkPreferences::serviceEnabled(const QString& serviceId) const {
    // Only the presence of the marker counts, not its value: even 0 would mean disabled.
    return serviceExists(serviceId) &&
           !m_values.value(kServices).toMap().value(serviceId).toMap().contains(kInactive);
}

QFStatus QFNetworkPreferences::setServiceEnabled(const QString& serviceId, bool enabled) {
    const QString operation =
        (enabled ? QStringLiteral("enable service ") : QStringLiteral("disable service ")) +
        serviceId;
    // Both checks come before any change, so a refused call leaves the values and the queued links
    // as they were.
    if (!serviceExists(serviceId)) {
        return QFError{kSubsystem, ENOENT, operation + QStringLiteral(": no such service")};
    }
    QVariantMap services = m_values.value(kServices).toMap();
    QVariantMap service = services.value(serviceId).toMap();
    const QString interface = interfaceOf(service);
    if (enabled && interface.isEmpty()) {
        return QFError{kSubsystem, ENODEV, operation + QStringLiteral(": it has no interface")};
    }
    if (enabled) {
        service.remove(kInactive);
    } else {
        service.insert(kInactive, 1);
    }
    // The maps are copies, so the changed service is stored into the services and these into the
    // session's values; leaving out either step would lose the change.
    services.insert(serviceId, service);
    m_values.insert(kServices, services);
    if (!interface.isEmpty()) {
        // Queued by interface, so the last call wins: off and then on before one apply leaves a
        // single request to bring the link up. Two services on the same interface share that
        // entry.
        m_pendingLinks.insert(interface, enabled);
    }
    return {};
}

// Queues no link change, so the interface stays up or down as it is. An unknown identifier changes
// nothing.
void QFNetworkPreferences::removeService(const QString& serviceId) {
    QVariantMap services = m_values.value(kServices).toMap();
    if (services.remove(serviceId) > 0) {
        m_values.insert(kServices, services);
    }
}
