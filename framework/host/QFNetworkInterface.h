/** @brief The host side of a tunnel: a utun, tun or tap device, or an adopted existing interface.
 */
#pragma once

#include "framework/core/QFFileDescriptor.h"
#include "framework/core/addresses/QFEtherAddress.h"
#include "framework/core/addresses/QFIPAddress.h"
#include "framework/core/addresses/QFIPNetwork.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <memory>
#include <mutex>
#include <optional>
#include <variant>

class QFBuffer;
class QFFethPair;
class QFUserEthernet;
class QFNetworkPreferences;

/// Bytes received on and sent by an interface, as the kernel counts them.
struct trafficPair {
    quint64 in = 0;
    quint64 out = 0;
};

/// One object per tunnel interface. It opens a device, gives it addresses, an MTU and (layer 2) an
/// Ethernet address, registers it as a network service in the key store, moves packets through
/// its descriptor and removes it again; or it adopts an existing interface.
///
/// Thread contract: the object has no lock of its own; each user drives it from one thread. The
/// Ethernet address and the address lists may be read from other threads (they are copied under
/// a lock), and `getTraffic` may be called from any thread.
class QFNetworkInterface {
public:
    enum Status : qint64 { Closed = 0, Open = 1, Opening = 2, Attached = 3 };
    enum InterfaceClass : qint64 { Unset = -1, Utun = 0, Tun = 1, Layer2 = 2, Ppp = 3 };

    struct IPv4Entry {
        QFIPNetwork network;
        std::optional<QFIPAddress> peer;
    };

    /// One element of a tool's argument list: a text, a number, an address (a network gives its
    /// address alone), an Ethernet address (ifconfig only) or nothing (left out).
    using ToolArgument =
        std::variant<std::monostate, QString, qint64, QFIPAddress, QFIPNetwork, QFEtherAddress>;

    /// One fact about an interface, as the interface tool reports it: "ether", "inet", "inet6" or
    /// "mtu".
    struct InterfaceEntry {
        QString kind;
        std::optional<QFIPNetwork> network;
        std::optional<QFIPAddress> peer;
        std::optional<QFEtherAddress> etherAddress;
        qint64 mtu = 0;
    };

    QFNetworkInterface();
    /// Closes a descriptor it still holds (which removes a device it created) but leaves the
    /// service keys: call `removeInterface` (created or attached) or `close` first.
    ~QFNetworkInterface();
    QFNetworkInterface(const QFNetworkInterface&) = delete;
    QFNetworkInterface& operator=(const QFNetworkInterface&) = delete;

    // Configuration. Recorded while closed or opening, applied at once when open (addresses also
    // when attached).
    void setInterfaceClass(const QString& name);
    void setOSILayer(qint64 layer);
    void addIPv4AddressAndMask(const QFIPNetwork& network,
                               const std::optional<QFIPAddress>& destination = std::nullopt);
    void addIPv6AddressAndMask(const QFIPNetwork& network);
    /// A value ≤ 0 or above 65,535 is refused (logged) and the MTU kept.
    void setMTU(qint64 mtu);
    void setEthernetAddress(const QFEtherAddress& address);
    std::optional<QFEtherAddress> getEthernetAddress() const { return etherAddress(); }

    // Life cycle.
    /// Opens and configures a device (only while closed). A failed address, MTU or link-up step
    /// removes the device again and leaves the status closed.
    void createInterface();
    /// Asks for a TUN or utun device with the kernel's offloads (see QFTunDevice): its packets
    /// then carry a virtio-net header. Before the device is opened.
    void requestOffloads(bool wanted) { m_offloadsWanted = wanted; }
    /// The open device carries the virtio-net header.
    bool hasOffloads() const { return m_hasOffloads; }
    void attachToExistingInterface(const QString& name, bool andRegister = true);
    void removeInterface();
    /// Open one kind of device ("utunN", "tunN", "vtapN"; a negative unit tries utun10…254 or
    /// unit 0…254) and return its descriptor, which the caller owns, or -1.
    int openUtun(int unit);
    int openTun(int unit);
    int openTap(int unit);
    /// Closes the descriptor (the interface forgets it), then a fake-Ethernet pair or user-space
    /// Ethernet interface behind it.
    void close();
    void closeFileDescriptor();

    // Layer-2 tunnels of the OpenVPN path (QFFethPair and QFUserEthernet do the work).
    /// A fake-Ethernet pair: on success `bsdAdapter` is its first interface and the result (the
    /// OpenVPN side's descriptor) is also `fileDescriptor`; -1 on failure.
    int openFeth(int unit);
    void closeFeth();
    QString fethAdapterName() const;
    QString fethPairedAdapterName() const;
    /// A user-space Ethernet interface (`unit` is ignored): the frame descriptor, which the caller
    /// keeps with `setFileDescriptor`, or -1.
    int openUserEthernet(int unit);
    void closeUserEthernet();
    /// True when TAP devices can be made here.
    static bool virtualEthernetSupportAvailable();
    static bool isEtherAddressInUse(const QFEtherAddress& address);
    /// Takes ownership of `fd`.
    void setFileDescriptor(int fd);
    int fileDescriptor() const { return m_fileDescriptor.get(); }
    bool isOpen() const { return m_fileDescriptor.isValid(); }

    // Accessors.
    qint64 getStatus() const { return m_status; }
    QString getInterfaceName() const { return m_bsdAdapter; }
    qint64 osiLayer() const { return m_osiLayer; }
    qint64 interfaceClass() const { return m_bsdAdapterClass; }
    std::optional<QFEtherAddress> etherAddress() const;
    void setEtherAddress(const std::optional<QFEtherAddress>& address);
    QList<IPv4Entry> ipv4Addresses() const;
    QList<QFIPNetwork> ipv6Addresses() const;
    qint64 mtu() const { return m_mtu; }
    qint64 ipv4Mode() const { return m_ipv4Mode; }
    qint64 ipv6Mode() const { return m_ipv6Mode; }
    void setIPv4Mode(qint64 mode) { m_ipv4Mode = mode; }
    void setIPv6Mode(qint64 mode) { m_ipv6Mode = mode; }

    // Network service registration (QFNetworkService does the work).
    void registerWithDynamicStore();
    void removeFromDynamicStore();
    void addDNSServer(const QFIPAddress& server) { m_dnsServers.append(server); }
    void addWINSServer(const QFIPAddress& server) { m_winsServers.append(server); }
    void addSearchDomain(const QString& domain) { m_searchDomains.append(domain); }
    void setDomain(const QString& domain) { m_domain = domain; }
    QList<QFIPAddress> dnsServers() const { return m_dnsServers; }
    QList<QFIPAddress> winsServers() const { return m_winsServers; }
    QStringList searchDomains() const { return m_searchDomains; }
    QString domain() const { return m_domain; }
    QString serviceId() const { return m_serviceId; }
    void setServiceId(const QString& serviceId) { m_serviceId = serviceId; }

    // Network sets (QFNetworkSets does the work).
    /// Unlinks `serviceId` from every set of `preferences`; does not commit.
    static void manuallyRemoveServiceFromSets(const QString& serviceId,
                                              QFNetworkPreferences& preferences);
    /// Unlinks, in every set, the services that no longer exist (at helper start-up).
    static void manuallyCleanupUnlinkedServicesInSets();
    /// The identifier of the first network service on `name`; empty when there is none.
    static QString getServiceForBSDInterface(const QString& name);
    /// Removes the network services of interface `name` (and this object's `serviceId`).
    void removeUserEthernetServiceForBSDInterface(const QString& name);

    // Packets (QFTunnelPacketIO does the work).
    qint64 write(QFBuffer& buffer, qint64 lengthToWrite);
    qint64 write(QFBuffer& buffer);
    qint64 readToBuffer(QFBuffer& buffer, qint64 withPadding = 0);
    std::unique_ptr<QFBuffer> read();
    trafficPair getTraffic() const;
    QVariantList getTrafficAsArray() const;

    // Tools: the argument lists of ifconfig and route, performed by QFNetworkTools.
    static int ifconfig(const QList<ToolArgument>& arguments);
    static int route(const QList<ToolArgument>& arguments);
    static QStringList toolArguments(const QList<ToolArgument>& arguments, bool allowEther);
    /// What the interface tool reports for `name`: "mtu", then "ether", "inet" and "inet6"
    /// entries; empty when the interface does not exist.
    static QList<InterfaceEntry> getIfconfigData(const QString& name);
    /// Flushes the host's DNS cache where a resolver service keeps one; the exit status.
    static int flushDNS();

    bool trafficInWorkaround() const { return m_trafficInWorkaround; }
    bool trafficOutWorkaround() const { return m_trafficOutWorkaround; }

private:
    int openDevice(int kind, int unit, int firstUnit);
    bool configureCreatedDevice();
    void abandonCreatedDevice();
    bool applyIPv4(const IPv4Entry& entry);
    bool applyIPv6(const QFIPNetwork& network);

    qint64 m_osiLayer = 3;
    qint64 m_status = Closed;
    qint64 m_ipv4Mode = 1;
    qint64 m_ipv6Mode = 0;
    QList<QFIPAddress> m_dnsServers;
    QStringList m_searchDomains;
    QList<QFIPAddress> m_winsServers;
    QString m_domain;
    QString m_bsdAdapter;
    qint64 m_bsdAdapterClass = Unset;
    QFFileDescriptor m_fileDescriptor;
    std::unique_ptr<QFFethPair> m_feth;
    std::unique_ptr<QFUserEthernet> m_userEthernet;
    QString m_serviceId;
    // Linux counts tunnel bytes once; the halving some kernels needed does not apply.
    bool m_offloadsWanted = false;
    bool m_hasOffloads = false;
    bool m_trafficInWorkaround = false;
    bool m_trafficOutWorkaround = false;
    qint64 m_mtu = 1500;

    mutable std::mutex
        m_propertiesLock; ///< guards m_etherAddress, m_ipv4Addresses, m_ipv6Addresses
    std::optional<QFEtherAddress> m_etherAddress;
    QList<IPv4Entry> m_ipv4Addresses;
    QList<QFIPNetwork> m_ipv6Addresses;
};
