/** @brief The user-space Ethernet interface: a TAP device with its own address. */
#include "framework/host/QFUserEthernet.h"

#include "framework/core/QFLog.h"
#include "framework/host/QFNetworkSets.h"
#include "framework/platform/netlink/QFLinkTable.h"
#include "framework/platform/netlink/QFTunDevice.h"

#include <fcntl.h>

#include <cerrno>
#include <mutex>

namespace {

const QString kSubsystem = QStringLiteral("user-ethernet");

std::mutex& openLock() {
    static std::mutex lock; // orders every open and close; guards openInterfaces()
    return lock;
}

// Read and change the count only while holding openLock().
int& openInterfaces() {
    static int count = 0;
    return count;
}

} // namespace

QFUserEthernet::~QFUserEthernet() {
    close();
}

int QFUserEthernet::openCount() {
    std::scoped_lock lock(openLock());
    return openInterfaces();
}

bool QFUserEthernet::isEtherAddressInUse(const QFEtherAddress& address) {
    for (const QFEtherAddress& used : QFEtherAddress::systemEtherAddresses()) {
        if (used.address() == address.address()) {
            return true;
        }
    }
    return false;
}

// The lock is held throughout, so failure paths must call closeLocked: close() would lock the same
// non-recursive mutex again and hang.
int QFUserEthernet::open(std::optional<QFEtherAddress> address) {
    std::scoped_lock lock(openLock());
    if (isOpen()) {
        return -1;
    }
    if (!address) {
        address = QFEtherAddress::etherAddressWithRandomLocalAddress();
    }
    // A randomly chosen address goes through this check too; a clash fails the open and no second
    // address is drawn.
    if (isEtherAddressInUse(*address)) {
        QFLog::notice(kSubsystem, QStringLiteral("Address %1 is in use").arg(address->address()));
        return -1;
    }
    // Counted up before the device exists so that the number includes this interface: with one
    // already open it is 2. Each failure below has to take it back.
    const int number = ++openInterfaces();
    QFResult<QFTunDevice::Device> device = QFTunDevice::Device{};
    for (int unit = 0; unit <= 254; ++unit) {
        device = QFTunDevice::open(QFTunDevice::Kind::Tap, unit);
        // Only a busy unit moves the search on to the next; any other error would not be cured by
        // another number.
        if (device || device.error().code != EBUSY) {
            break;
        }
    }
    if (!device) {
        QFLog::notice(kSubsystem,
                      QStringLiteral("Creating interface failed: ") + device.error().message);
        // m_name is still empty here, so closeLocked would do nothing and the count is lowered by
        // hand.
        --openInterfaces();
        return -1;
    }
    // Setting the name makes isOpen() true; from here on closeLocked undoes a failure, count
    // included. It is copied before the device is moved from.
    m_name = device.value().name;
    m_device = std::move(device).value().descriptor;
    m_etherAddress = address;
    // Stops at the first step that fails. The hardware address is set before the link comes up.
    const auto configured = [&]() -> QFStatus {
        if (const QFStatus status =
                QFLinkTable::setHardwareAddress(m_name, address->addressAsData());
            status.failed()) {
            return status;
        }
        if (const QFStatus status = QFLinkTable::setAlias(
                m_name, QStringLiteral("Tolvane Virtual Ethernet %1").arg(number));
            status.failed()) {
            return status;
        }
        return QFLinkTable::setUp(m_name, true);
    }();
    if (configured.failed()) {
        QFLog::notice(kSubsystem,
                      QStringLiteral("Activating interface failed: ") + configured.error().message);
        closeLocked();
        return -1;
    }
    QFNetworkSets::removeServicesOfInterface(m_name, QString());
    // The caller gets a duplicate, so closing it leaves m_device open. The duplicate is not
    // inherited across exec.
    const int handedOut = ::fcntl(m_device.get(), F_DUPFD_CLOEXEC, 0);
    if (handedOut < 0) {
        QFLog::notice(kSubsystem, QStringLiteral("Failed to get BSD socket"));
        closeLocked();
        return -1;
    }
    return handedOut;
}

void QFUserEthernet::close() {
    std::scoped_lock lock(openLock());
    closeLocked();
}

// The caller must hold openLock(). The name is cleared only after the link and service calls that
// need it, and the early return keeps a repeated close from lowering the count twice. The Ethernet
// address stays readable afterwards.
void QFUserEthernet::closeLocked() {
    if (!isOpen()) {
        return;
    }
    (void)QFLinkTable::setUp(m_name, false);
    QFNetworkSets::removeServicesOfInterface(m_name, QString());
    m_device.reset();
    m_name.clear();
    --openInterfaces();
}
