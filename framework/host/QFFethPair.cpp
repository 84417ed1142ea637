/** @brief A fake-Ethernet pair: a veth pair whose peer a pump joins to an OpenVPN-side socket. */
#include "framework/host/QFFethPair.h"

#include "framework/core/QFLog.h"
#include "framework/host/QFFethPump.h"
#include "framework/platform/netlink/QFLinkTable.h"
#include "framework/platform/store/QFDynamicStore.h"

#include <QVariantMap>

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>

namespace {

const QString kSubsystem = QStringLiteral("feth");

void log(const QString& text) {
    QFLog::notice(kSubsystem, text);
}

QString fethName(int unit) {
    return QStringLiteral("feth%1").arg(unit);
}

QString vpnKey(const QString& name) {
    return QStringLiteral("State:/Network/Interface/%1/VPN").arg(name);
}

/// A raw socket on `index`: for `protocol` 0 it only sends; for ETH_P_ALL it also captures.
QFFileDescriptor packetSocket(int index, int protocol) {
    // Made with protocol 0 and bound afterwards, so it never sees frames of other interfaces.
    QFFileDescriptor fd(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0));
    if (!fd.isValid()) {
        return fd;
    }
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(static_cast<quint16>(protocol));
    address.sll_ifindex = index;
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return QFFileDescriptor();
    }
    return fd;
}

} // namespace

QFFethPair::QFFethPair() = default;

QFFethPair::~QFFethPair() {
    closeFeth();
}

bool QFFethPair::doesInterfaceExist(const QString& name) {
    return QFLinkTable::indexOfName(name) != 0;
}

QString QFFethPair::fethAdapterName() const {
    std::scoped_lock lock(m_lock);
    return m_fethAdapterName;
}

QString QFFethPair::fethPairedAdapterName() const {
    std::scoped_lock lock(m_lock);
    return m_fethPairedAdapterName;
}

int QFFethPair::openFeth(int unit) {
    closeFeth();
    QString first;
    QString peer;
    const int from = unit >= 0 ? unit : 20;
    const int to = unit >= 0 ? unit : 254;
    for (int candidate = from; candidate <= to && peer.isEmpty(); ++candidate) {
        if (doesInterfaceExist(fethName(candidate))) {
            continue;
        }
        for (int other = candidate + 1000; other <= candidate + 1254; ++other) {
            if (!doesInterfaceExist(fethName(other))) {
                first = fethName(candidate);
                peer = fethName(other);
                break;
            }
        }
    }
    if (peer.isEmpty()) {
        log(QStringLiteral("No available feth devices could be found"));
        return -1;
    }
    log(QStringLiteral("Feth device %1, Paired device %2").arg(first, peer));
    if (const QFStatus status = QFLinkTable::createVethPair(first, peer); status.failed()) {
        log(QStringLiteral("Failed to create %1: %2").arg(first, status.error().message));
        return -1;
    }
    {
        std::scoped_lock lock(m_lock);
        m_fethAdapterName = first;
        m_fethPairedAdapterName = peer;
        m_closed = false;
    }
    m_etherAddress = QFEtherAddress::etherAddressWithRandomLocalAddress();
    (void)QFLinkTable::setHardwareAddress(first, m_etherAddress->addressAsData());
    (void)QFLinkTable::setMTU(peer, kPeerMTU);
    (void)QFLinkTable::setUp(peer, true);
    (void)QFLinkTable::setMTU(first, 1500);
    (void)QFLinkTable::setUp(first, true);
    registerFethInDynamicStore();

    QFFileDescriptor clientSide;
    if (!createSocketsForFeth(clientSide)) {
        log(QStringLiteral("Failed to create sockets for %1 %2").arg(first, peer));
        closeFeth();
        return -1;
    }
    return clientSide.release();
}

bool QFFethPair::createSocketsForFeth(QFFileDescriptor& clientSide) {
    const QString peer = fethPairedAdapterName();
    const int index = QFLinkTable::indexOfName(peer);
    QFFileDescriptor writeSocket = packetSocket(index, 0);
    if (index == 0 || !writeSocket.isValid()) {
        log(QStringLiteral("Unable to create write socket for %1").arg(peer));
        return false;
    }
    QFFileDescriptor readSocket = packetSocket(index, ETH_P_ALL);
    if (!readSocket.isValid()) {
        log(QStringLiteral("Unable to create read socket for %1").arg(peer));
        return false;
    }
    const int one = 1;
    const int bufferSize = int(QFFethPump::kBufferSize);
    // Only frames arriving at the peer (sent by the host through the tunnel interface) count.
    if (::setsockopt(readSocket.get(), SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one) != 0 ||
        ::setsockopt(readSocket.get(), SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize) !=
            0) {
        return false;
    }
    // Sequenced packets keep frames whole like datagrams, and unlike datagrams tell the pump when
    // the OpenVPN side has closed its end.
    int pair[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        return false;
    }
    clientSide.reset(pair[0]);
    QFFileDescriptor pumpSide(pair[1]);
    QFFileDescriptor wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake.isValid()) {
        clientSide.reset();
        return false;
    }
    auto pump = std::make_unique<QFFethPump>(std::move(pumpSide), std::move(writeSocket),
                                             std::move(readSocket), std::move(wake),
                                             [this] { pumpEnded(); });
    std::scoped_lock lock(m_lock);
    m_pump = std::move(pump);
    return true;
}

void QFFethPair::registerFethInDynamicStore() {
    QFDynamicStore store(QStringLiteral("TolvaneHelper"));
    const QVariantMap owner{{QStringLiteral("Owner"), QStringLiteral("Tolvane")}};
    for (const QString& name : {fethAdapterName(), fethPairedAdapterName()}) {
        if (!name.isEmpty()) {
            if (const QFStatus status = store.setValue(vpnKey(name), owner); status.failed()) {
                QFLog::warning(kSubsystem, status.error().message);
            }
        }
    }
}

void QFFethPair::removeFethInDynamicStore() {
    QFDynamicStore store(QStringLiteral("TolvaneHelper"));
    for (const QString& name : {fethAdapterName(), fethPairedAdapterName()}) {
        if (!name.isEmpty()) {
            (void)store.removeValue(vpnKey(name));
        }
    }
}

void QFFethPair::closeFeth() {
    std::unique_ptr<QFFethPump> pump;
    bool tearDownHere = false;
    {
        std::scoped_lock lock(m_lock);
        pump = std::move(m_pump);
        tearDownHere = !m_closed;
        m_closed = true;
    }
    // Wakes and joins the pump before its descriptors close; outside the lock, which a pump that
    // is ending by itself takes once more.
    pump.reset();
    if (tearDownHere) {
        tearDown();
    }
}

void QFFethPair::pumpEnded() {
    {
        std::scoped_lock lock(m_lock);
        if (m_closed) {
            return;
        }
        m_closed = true;
    }
    // The pump object stays until the owner closes or destroys the pair: a thread cannot join
    // itself.
    tearDown();
}

void QFFethPair::tearDown() {
    removeFethInDynamicStore();
    QString first;
    QString peer;
    {
        std::scoped_lock lock(m_lock);
        first = std::exchange(m_fethAdapterName, QString());
        peer = std::exchange(m_fethPairedAdapterName, QString());
    }
    // Deleting one end of a veth pair deletes both; the second finds nothing left.
    for (const QString& name : {first, peer}) {
        if (!name.isEmpty() && doesInterfaceExist(name)) {
            (void)QFLinkTable::deleteLink(name);
        }
    }
}
