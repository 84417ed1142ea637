/** @brief The host side of a tunnel: a utun, tun or tap device, or an adopted existing interface.
 */
#include "framework/host/QFNetworkInterface.h"

#include "framework/core/QFBuffer.h"
#include "framework/core/QFLog.h"
#include "framework/host/QFFethPair.h"
#include "framework/host/QFNetworkService.h"
#include "framework/host/QFNetworkSets.h"
#include "framework/host/QFRoutingTable.h"
#include "framework/host/QFTunnelPacketIO.h"
#include "framework/host/QFUserEthernet.h"
#include "framework/platform/netlink/QFLinkTable.h"
#include "framework/platform/netlink/QFNetworkTools.h"
#include "framework/platform/netlink/QFTunDevice.h"
#include "framework/platform/resolver/QFResolverBackend.h"
#include "framework/platform/store/QFNetworkPreferences.h"

#include <QFileInfo>

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

namespace {

// Presents one tunnel interface to the rest of the program, either a device it creates or an
// existing one it adopts. Creation opens a device, configures it through ifconfig, registers it
// and ends in Open; adoption copies the present settings of a named interface and ends in
// Attached. The setters store their value first and touch the device only in states that allow it,
// so values given earlier are applied during creation. m_propertiesLock guards the address lists
// and the Ethernet address, while packets move only in Open.
const QString kSubsystem = QStringLiteral("network-interface");
// Upper bound that setMTU accepts: 65535 is stored, 65536 is refused.
constexpr qint64 kMaxMTU = 65535;

void log(const QString& text) {
    QFLog::notice(kSubsystem, text);
}

} // namespace

QFNetworkInterface::QFNetworkInterface() = default;
QFNetworkInterface::~QFNetworkInterface() = default;

// Sets layer and class together so that they agree. It works only while Closed, because the class
// is consulted on each read and write, and changing it under an open device would alter how its
// packets are handled.
void QFNetworkInterface::setInterfaceClass(const QString& name) {
    if (m_status != Closed) {
        return;
    }
    if (name == QStringLiteral("utun")) {
        m_osiLayer = 3;
        m_bsdAdapterClass = Utun;
    } else if (name == QStringLiteral("tun")) {
        m_osiLayer = 3;
        m_bsdAdapterClass = Tun;
    } else if (name == QStringLiteral("ppp")) {
        m_osiLayer = 3;
        m_bsdAdapterClass = Ppp;
    } else if (name == QStringLiteral("tap") || name == QStringLiteral("vtap") ||
               name == QStringLiteral("feth") || name == QStringLiteral("en")) {
        m_osiLayer = 2;
        m_bsdAdapterClass = Layer2;
    } else {
        // An unknown name is not an error for the caller: it is logged and treated as "utun",
        // layer 3.
        log(QStringLiteral("Unknown network interface class, defaulting to Utun"));
        m_osiLayer = 3;
        m_bsdAdapterClass = Utun;
    }
}

void QFNetworkInterface::setOSILayer(qint64 layer) {
    if (m_status != Closed) {
        return;
    }
    m_osiLayer = layer;
    // Depends on the numeric order of the class enum: at layer 3, Utun is put in place of a class
    // valued above Tun, while Tun itself stays. Reordering the enum would change which classes
    // survive.
    if (layer == 3 && m_bsdAdapterClass > Tun) {
        m_bsdAdapterClass = Utun;
    } else if (layer == 2 && m_bsdAdapterClass != Layer2) {
        m_bsdAdapterClass = Layer2;
    }
}

void QFNetworkInterface::addIPv4AddressAndMask(const QFIPNetwork& network,
                                               const std::optional<QFIPAddress>& destination) {
    const bool peerOk = m_osiLayer == 2 || (destination && destination->ipVersion() == 4);
    if (network.ipVersion() != 4 || !peerOk) {
        log(QStringLiteral("Invalid IPv4 Address"));
        return;
    }
    const IPv4Entry entry{network, destination};
    {
        // The lock covers only the append. It is released before applyIPv4 runs an external tool,
        // so readers of the list do not wait for that tool.
        std::scoped_lock lock(m_propertiesLock);
        m_ipv4Addresses.append(entry);
    }
    // In other states the entry is only stored; createInterface applies the stored list through
    // configureCreatedDevice.
    if (m_status == Open || m_status == Attached) {
        applyIPv4(entry);
    }
}

void QFNetworkInterface::addIPv6AddressAndMask(const QFIPNetwork& network) {
    // IPv6 takes no destination, so the layer only has to be 2 or 3. Another value can get here
    // because setOSILayer stores what it is given.
    if (network.ipVersion() != 6 || (m_osiLayer != 2 && m_osiLayer != 3)) {
        log(QStringLiteral("Invalid IPv6 Address"));
        return;
    }
    {
        std::scoped_lock lock(m_propertiesLock);
        m_ipv6Addresses.append(network);
    }
    if (m_status == Open || m_status == Attached) {
        applyIPv6(network);
    }
}

bool QFNetworkInterface::applyIPv4(const IPv4Entry& entry) {
    QList<ToolArgument> arguments{m_bsdAdapter};
    if (m_osiLayer == 2) {
        arguments << QStringLiteral("inet") << entry.network;
    } else {
        // A missing peer becomes a default QFIPAddress, which toolArguments leaves out if it is
        // not valid.
        arguments << entry.network << entry.peer.value_or(QFIPAddress());
    }
    arguments << QStringLiteral("netmask") << entry.network.mask() << QStringLiteral("add");
    return ifconfig(arguments) == 0;
}

bool QFNetworkInterface::applyIPv6(const QFIPNetwork& network) {
    // Here the prefix travels with the address in one argument, so there is no separate netmask as
    // there is for IPv4.
    return ifconfig({m_bsdAdapter, QStringLiteral("inet6"), network.addressAndMask()}) == 0;
}

void QFNetworkInterface::setMTU(qint64 mtu) {
    // An MTU out of range would size the read buffer wrongly; the old value stays.
    if (mtu <= 0 || mtu > kMaxMTU) {
        log(QStringLiteral("Invalid MTU value"));
        return;
    }
    m_mtu = mtu;
    // Only a device created here is changed. For an attached interface the value is just recorded,
    // and it still sizes the buffer that read() makes.
    if (m_status == Open) {
        ifconfig({m_bsdAdapter, QStringLiteral("mtu"), m_mtu});
    }
}

void QFNetworkInterface::setEthernetAddress(const QFEtherAddress& address) {
    if (m_osiLayer != 2) {
        log(QStringLiteral("Ethernet address count not be set: interface is not a TAP interface"));
        return;
    }
    // Stored even when no device is open, so that configureCreatedDevice can apply it later. The
    // setter called here takes the lock itself, so this method must not hold it.
    setEtherAddress(address);
    if (m_status == Open) {
        ifconfig({m_bsdAdapter, QStringLiteral("ether"), address});
    }
}

std::optional<QFEtherAddress> QFNetworkInterface::etherAddress() const {
    std::scoped_lock lock(m_propertiesLock);
    return m_etherAddress;
}

void QFNetworkInterface::setEtherAddress(const std::optional<QFEtherAddress>& address) {
    std::scoped_lock lock(m_propertiesLock);
    m_etherAddress = address;
}

QList<QFNetworkInterface::IPv4Entry> QFNetworkInterface::ipv4Addresses() const {
    // Returns a copy made under the lock, so callers can loop over it and run tools while other
    // threads add addresses.
    std::scoped_lock lock(m_propertiesLock);
    return m_ipv4Addresses;
}

QList<QFIPNetwork> QFNetworkInterface::ipv6Addresses() const {
    std::scoped_lock lock(m_propertiesLock);
    return m_ipv6Addresses;
}

void QFNetworkInterface::createInterface() {
    // Creation starts only from Closed; a second call on an open or attached interface changes
    // nothing.
    if (m_status != Closed) {
        return;
    }
    int fd = -1;
    if (m_osiLayer == 2) {
        fd = openTap(-1);
    } else {
        // Without a chosen class, layer 3 falls back to Utun. The class is stored, not just
        // assumed, since write and readToBuffer look at it later.
        if (m_bsdAdapterClass == Unset) {
            m_bsdAdapterClass = Utun;
        }
        fd = m_bsdAdapterClass == Tun ? openTun(-1) : openUtun(-1);
    }
    // Ownership passes to m_fileDescriptor at once, so the later exits need no close of their own
    // for fd.
    m_fileDescriptor.reset(fd);
    if (fd < 0) {
        log(QStringLiteral("Fatal error: interface could not be created"));
        return;
    }
    log(QStringLiteral("%1 network interface opened").arg(m_bsdAdapter));
    // Opening keeps read and write refused, and keeps the setters from touching the device, until
    // configuration is finished.
    m_status = Opening;
    if (!configureCreatedDevice()) {
        abandonCreatedDevice();
        return;
    }
    // Registration comes after configuration has succeeded, so a device that is abandoned was
    // never registered.
    registerWithDynamicStore();
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        // Failing to set the flag does not stop creation: the interface still becomes Open, with
        // its descriptor left in its former mode.
        log(QStringLiteral("Failed to make interface non-blocking"));
    }
    m_status = Open;
}

bool QFNetworkInterface::configureCreatedDevice() {
    // Taken once at the start: a preset address is applied below, while a missing one is read back
    // from the device at the end.
    const std::optional<QFEtherAddress> ether = etherAddress();
    if (m_osiLayer == 2 && ether &&
        ifconfig({m_bsdAdapter, QStringLiteral("ether"), *ether}) != 0) {
        return false;
    }
    // Works on a copy of the list, so the lock is not held while ifconfig runs. The first address
    // that fails ends the configuration, and the caller then discards the device.
    for (const IPv4Entry& entry : ipv4Addresses()) {
        if (!applyIPv4(entry)) {
            return false;
        }
    }
    for (const QFIPNetwork& network : ipv6Addresses()) {
        if (!applyIPv6(network)) {
            return false;
        }
    }
    // Bringing the link up is the last step, so the device does not go up with only some of its
    // addresses or the wrong MTU.
    if (ifconfig({m_bsdAdapter, QStringLiteral("mtu"), m_mtu}) != 0 ||
        ifconfig({m_bsdAdapter, QStringLiteral("up")}) != 0) {
        return false;
    }
    // At layer 2 with no address chosen, the device has one of its own; storing it lets
    // etherAddress() report what is really in use.
    if (m_osiLayer == 2 && !ether) {
        for (const InterfaceEntry& entry : getIfconfigData(m_bsdAdapter)) {
            if (entry.kind == QStringLiteral("ether")) {
                setEtherAddress(entry.etherAddress);
                break;
            }
        }
    }
    return true;
}

void QFNetworkInterface::abandonCreatedDevice() {
    // The device lives only as long as its descriptor: closing it removes the half-made device.
    log(QStringLiteral("Fatal error: interface %1 could not be configured").arg(m_bsdAdapter));
    m_fileDescriptor.reset();
    m_status = Closed;
}

// Copies the settings of an interface that already exists into this object. No descriptor is
// opened, so read and write return -1 afterwards.
void QFNetworkInterface::attachToExistingInterface(const QString& name, bool andRegister) {
    const QString trimmed = name.trimmed();
    qsizetype letters = 0;
    while (letters < trimmed.size() && trimmed[letters] >= QLatin1Char('a') &&
           trimmed[letters] <= QLatin1Char('z')) {
        ++letters;
    }
    // The name must be lower-case letters followed by a digit: "tap0" passes with letters = 3,
    // while "lo" and "0tap" fail. Only the first character after the letters is checked.
    const bool hasNumber = letters < trimmed.size() && trimmed[letters].isDigit();
    if (letters == 0 || !hasNumber) {
        log(QStringLiteral("Failed to attach to interface: interface name invalid"));
        return;
    }
    const QList<InterfaceEntry> entries = getIfconfigData(name);
    // getIfconfigData lists an MTU entry for every interface it can read, so an empty list means
    // that it could not read this one.
    if (entries.isEmpty()) {
        log(QStringLiteral("Failed to attach to interface: interface does not exist"));
        return;
    }
    m_bsdAdapter = name;
    // The class must be set before the entries are read, because the layer decides which addresses
    // are accepted. For "tap0" the prefix "tap" gives layer 2, where IPv4 needs no peer.
    setInterfaceClass(trimmed.left(letters));
    for (const InterfaceEntry& entry : entries) {
        if (entry.kind == QStringLiteral("ether")) {
            setEtherAddress(entry.etherAddress);
        } else if (entry.kind == QStringLiteral("inet")) {
            // Dereferencing is valid because getIfconfigData adds inet and inet6 entries only when
            // their network is valid.
            addIPv4AddressAndMask(*entry.network, entry.peer);
            m_ipv4Mode = 1;
        } else if (entry.kind == QStringLiteral("inet6")) {
            addIPv6AddressAndMask(*entry.network);
            m_ipv6Mode = 1;
        } else if (entry.kind == QStringLiteral("mtu")) {
            setMTU(entry.mtu);
        }
    }
    if (andRegister) {
        registerWithDynamicStore();
    }
    // Set last on purpose: starting from Closed, the add calls above only record the addresses.
    // With Attached set earlier, each one would be sent back to the interface it was just read
    // from.
    m_status = Attached;
}

void QFNetworkInterface::removeInterface() {
    // Unregistering comes first, while the interface still has its state and descriptor.
    if (m_status == Open || m_status == Attached) {
        removeFromDynamicStore();
    }
    // Only a created device has its descriptor closed here, which also removes the device. An
    // attached interface stays on the host.
    if (m_status == Open) {
        closeFileDescriptor();
    }
    m_status = Closed;
}

// Returns a raw descriptor that the caller must take over, or -1. A unit of 0 or more is tried
// alone; a negative one searches from firstUnit to 254. From 10, for example, a busy unit 10 leads
// to 11, up to 245 tries.
int QFNetworkInterface::openDevice(int kind, int unit, int firstUnit) {
    const auto deviceKind = static_cast<QFTunDevice::Kind>(kind);
    const int first = unit >= 0 ? unit : firstUnit;
    const int last = unit >= 0 ? unit : 254;
    for (int candidate = first; candidate <= last; ++candidate) {
        auto device = QFTunDevice::open(deviceKind, candidate, m_offloadsWanted);
        if (device) {
            // The name comes from the opened device, not from the requested number, and every
            // later ifconfig call uses it.
            m_bsdAdapter = device.value().name;
            m_hasOffloads = device.value().offloads;
            log(QStringLiteral("Opened %1").arg(m_bsdAdapter));
            // release() gives up ownership; otherwise the descriptor would close with the local
            // result and the new device would vanish.
            return std::move(device).value().descriptor.release();
        }
        log(QStringLiteral("Could not open %1: %2")
                .arg(QFTunDevice::deviceName(deviceKind, candidate), device.error().message));
        // Only a unit in use is worth passing over; without the driver or the right to create
        // devices every other unit fails the same way.
        if (device.error().code != EBUSY) {
            return -1;
        }
    }
    // Reached when every unit in the range was in use.
    return -1;
}

int QFNetworkInterface::openUtun(int unit) {
    // Units below 10 are left to other programs that number their own utun devices.
    return openDevice(static_cast<int>(QFTunDevice::Kind::Utun), unit, 10);
}

int QFNetworkInterface::openTun(int unit) {
    return openDevice(static_cast<int>(QFTunDevice::Kind::Tun), unit, 0);
}

int QFNetworkInterface::openTap(int unit) {
    return openDevice(static_cast<int>(QFTunDevice::Kind::Tap), unit, 0);
}

// The two helper closers do nothing when their device was not opened, so this can be called
// whichever kind is in use.
void QFNetworkInterface::close() {
    closeFileDescriptor();
    closeUserEthernet();
    closeFeth();
}

int QFNetworkInterface::openFeth(int unit) {
    m_feth = std::make_unique<QFFethPair>();
    const int fd = m_feth->openFeth(unit);
    if (fd < 0) {
        // A failed open leaves no pair object behind, so the two name getters return an empty
        // string again.
        m_feth.reset();
        return -1;
    }
    m_bsdAdapter = m_feth->fethAdapterName();
    setEtherAddress(m_feth->etherAddress());
    // The descriptor is owned here from now on; the returned number is for use, not for closing.
    m_fileDescriptor.reset(fd);
    return fd;
}

void QFNetworkInterface::closeFeth() {
    if (m_feth) {
        m_feth->closeFeth();
        m_feth.reset();
    }
}

QString QFNetworkInterface::fethAdapterName() const {
    return m_feth ? m_feth->fethAdapterName() : QString();
}

QString QFNetworkInterface::fethPairedAdapterName() const {
    return m_feth ? m_feth->fethPairedAdapterName() : QString();
}

int QFNetworkInterface::openUserEthernet(int) {
    if (!virtualEthernetSupportAvailable()) {
        return -1;
    }
    // Held in a local until the open succeeds, so a failure leaves m_userEthernet, the adapter
    // name and the stored address untouched.
    auto device = std::make_unique<QFUserEthernet>();
    const int fd = device->open(etherAddress());
    if (fd < 0) {
        return -1;
    }
    m_bsdAdapter = device->name();
    setEtherAddress(device->etherAddress());
    m_userEthernet = std::move(device);
    // In contrast to openFeth, the descriptor is not placed in m_fileDescriptor; the caller
    // receives it only as the return value.
    return fd;
}

void QFNetworkInterface::closeUserEthernet() {
    if (m_userEthernet) {
        m_userEthernet->close();
        m_userEthernet.reset();
    }
}

bool QFNetworkInterface::virtualEthernetSupportAvailable() {
    // Tests only that the device node exists. Opening it can still fail, for lack of rights for
    // example, so callers must check that result too.
    return QFileInfo::exists(QStringLiteral("/dev/net/tun"));
}

bool QFNetworkInterface::isEtherAddressInUse(const QFEtherAddress& address) {
    return QFUserEthernet::isEtherAddressInUse(address);
}

void QFNetworkInterface::closeFileDescriptor() {
    m_fileDescriptor.reset();
    // The flag describes the descriptor that openDevice obtained, so it is cleared together with
    // it.
    m_hasOffloads = false;
}

void QFNetworkInterface::setFileDescriptor(int fd) {
    // Takes ownership of fd. Nothing is known of its offloads here, so they count as absent.
    m_fileDescriptor.reset(fd);
    m_hasOffloads = false;
}

void QFNetworkInterface::registerWithDynamicStore() {
    QFNetworkService::registerInterface(*this);
}

void QFNetworkInterface::removeFromDynamicStore() {
    QFNetworkService::removeInterface(*this);
}

void QFNetworkInterface::manuallyRemoveServiceFromSets(const QString& serviceId,
                                                       QFNetworkPreferences& preferences) {
    QFNetworkSets::removeServiceFromSets(serviceId, preferences);
}

void QFNetworkInterface::manuallyCleanupUnlinkedServicesInSets() {
    QFNetworkSets::cleanupUnlinkedServices(QStringLiteral("TolvaneService"));
}

QString QFNetworkInterface::getServiceForBSDInterface(const QString& name) {
    return QFNetworkPreferences(QStringLiteral("TolvaneService")).serviceForInterface(name);
}

void QFNetworkInterface::removeUserEthernetServiceForBSDInterface(const QString& name) {
    QFNetworkSets::removeServicesOfInterface(name, m_serviceId);
}

qint64 QFNetworkInterface::write(QFBuffer& buffer, qint64 lengthToWrite) {
    // An attached interface is refused too, as it has no descriptor to write to.
    if (m_status != Open) {
        return -1;
    }
    return QFTunnelPacketIO::write(m_fileDescriptor.get(), m_bsdAdapterClass == Utun, m_bsdAdapter,
                                   buffer, lengthToWrite);
}

qint64 QFNetworkInterface::write(QFBuffer& buffer) {
    return write(buffer, buffer.length());
}

qint64 QFNetworkInterface::readToBuffer(QFBuffer& buffer, qint64 withPadding) {
    if (m_status != Open) {
        return -1;
    }
    return QFTunnelPacketIO::readToBuffer(m_fileDescriptor.get(), m_bsdAdapterClass == Utun, m_mtu,
                                          buffer, withPadding);
}

std::unique_ptr<QFBuffer> QFNetworkInterface::read() {
    if (m_status != Open) {
        return nullptr;
    }
    // Sized by the MTU, which setMTU keeps between 1 and 65535.
    auto buffer = QFBuffer::create(m_mtu);
    if (buffer) {
        // The count is not passed on, so a non-null result says only that the interface is Open
        // and a buffer was made, not that a packet arrived.
        readToBuffer(*buffer, 0);
    }
    return buffer;
}

trafficPair QFNetworkInterface::getTraffic() const {
    if (m_bsdAdapter.isEmpty()) {
        return {};
    }
    auto link = QFLinkTable::link(m_bsdAdapter);
    // A link that cannot be read and one without counters give the same empty pair, so callers
    // cannot tell them from an idle link.
    if (!link || !link.value().hasCounters) {
        return {};
    }
    trafficPair traffic{link.value().receivedBytes, link.value().sentBytes};
    // With a workaround flag set, the Utun counter for that direction is halved: 3000 bytes are
    // reported as 1500, and 3001 also gives 1500 because the shift rounds down.
    if (m_bsdAdapterClass == Utun) {
        if (m_trafficInWorkaround) {
            traffic.in >>= 1;
        }
        if (m_trafficOutWorkaround) {
            traffic.out >>= 1;
        }
    }
    return traffic;
}

QVariantList QFNetworkInterface::getTrafficAsArray() const {
    const trafficPair traffic = getTraffic();
    // The order is fixed: received bytes first, then sent.
    return {QVariant(qulonglong(traffic.in)), QVariant(qulonglong(traffic.out))};
}

// Turns typed arguments into the text list for a tool, keeping their order. Invalid addresses and
// networks are left out altogether, so no empty argument reaches the tool.
QStringList QFNetworkInterface::toolArguments(const QList<ToolArgument>& arguments,
                                              bool allowEther) {
    QStringList texts;
    for (const ToolArgument& argument : arguments) {
        if (const auto* text = std::get_if<QString>(&argument)) {
            texts.append(*text);
        } else if (const auto* number = std::get_if<qint64>(&argument)) {
            texts.append(QString::number(*number));
        } else if (const auto* address = std::get_if<QFIPAddress>(&argument)) {
            if (address->isValid()) {
                texts.append(address->address());
            }
        } else if (const auto* network = std::get_if<QFIPNetwork>(&argument)) {
            if (network->isValid()) {
                // Gives the address without its prefix length; applyIPv4 therefore passes the mask
                // as an argument of its own.
                texts.append(network->address());
            }
        } else if (const auto* ether = std::get_if<QFEtherAddress>(&argument)) {
            if (allowEther) {
                texts.append(ether->address());
            }
        }
    }
    return texts;
}

// Callers take 0 as success and anything else as failure.
int QFNetworkInterface::ifconfig(const QList<ToolArgument>& arguments) {
    return QFRoutingTable::runTask(QStringLiteral("/sbin/ifconfig"),
                                   toolArguments(arguments, true));
}

int QFNetworkInterface::route(const QList<ToolArgument>& arguments) {
    // Ethernet addresses are dropped from route arguments, whereas ifconfig needs them for
    // "ether".
    return QFRoutingTable::runTask(QStringLiteral("/sbin/route"), toolArguments(arguments, false));
}

QList<QFNetworkInterface::InterfaceEntry> QFNetworkInterface::getIfconfigData(const QString& name) {
    const auto data = QFNetworkTools::instance()->interfaceData(name);
    if (!data) {
        return {};
    }
    QList<InterfaceEntry> entries;
    InterfaceEntry mtu;
    mtu.kind = QStringLiteral("mtu");
    mtu.mtu = data->link.mtu;
    // Added unconditionally and first, which is what lets attachToExistingInterface read an empty
    // list as failure.
    entries.append(mtu);
    if (data->link.hardwareAddress.size() == 6 &&
        data->link.hardwareAddress != QByteArray(6, '\0')) {
        InterfaceEntry ether;
        ether.kind = QStringLiteral("ether");
        QStringList octets;
        for (const char byte : data->link.hardwareAddress) {
            // The cast keeps bytes of 0x80 and above from turning negative where char is signed:
            // 0x9a gives "9a", not the text of -102. The width of 2 pads 0x0a to "0a".
            octets.append(QStringLiteral("%1").arg(static_cast<unsigned char>(byte), 2, 16,
                                                   QLatin1Char('0')));
        }
        ether.etherAddress = QFEtherAddress::etherAddressWithAddress(octets.join(QLatin1Char(':')));
        entries.append(ether);
    }
    for (const QFAddressRecord& address : data->addresses) {
        InterfaceEntry entry;
        entry.kind = address.family == AF_INET ? QStringLiteral("inet") : QStringLiteral("inet6");
        entry.network = QFIPNetwork(QFIPAddress::addressTextWithBytes(address.local),
                                    qint64(address.prefixLength));
        if (!address.peer.isEmpty()) {
            entry.peer = QFIPAddress(QFIPAddress::addressTextWithBytes(address.peer));
        }
        // Entries whose address or prefix makes no valid network are skipped, so callers may
        // dereference network for inet and inet6.
        if (entry.network->isValid()) {
            entries.append(entry);
        }
    }
    return entries;
}

int QFNetworkInterface::flushDNS() {
    return QFResolverBackend::flushCaches();
}
