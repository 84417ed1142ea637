/** @brief The kernel's network interfaces over rtnetlink: links, their addresses and counters. */
#pragma once

#include "framework/core/QFError.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

struct nlmsghdr;

/// One interface as the kernel reports it.
struct QFLinkRecord {
    int index = 0;
    QString name;
    bool up = false;      ///< administratively up (IFF_UP)
    bool running = false; ///< carrier present (IFF_RUNNING)
    bool pointToPoint = false;
    quint32 mtu = 0;
    QByteArray hardwareAddress; ///< 6 bytes on Ethernet-like links; empty on a TUN device
    QString kind;               ///< the driver of a virtual link ("veth", "tun" for TUN and TAP,
                                ///< ...); empty for a physical one
    bool hasCounters = false;
    quint64 receivedBytes = 0;
    quint64 sentBytes = 0;
};

/// One address of an interface. `local` is the interface's own address; `peer` is the other end of
/// a point-to-point link (empty when there is none or it equals `local`).
struct QFAddressRecord {
    int index = 0;
    int family = 0;   ///< AF_INET or AF_INET6
    QByteArray local; ///< 4 or 16 bytes
    QByteArray peer;
    int prefixLength = 0;
};

/// Reads and changes the kernel's interfaces in the caller's network namespace. Every call opens
/// its own netlink socket, so the class holds no state and may be used from any thread.
class QFLinkTable {
public:
    static QFResult<QList<QFLinkRecord>> links();
    /// The interface called `name`; an error with code ENODEV when there is none.
    static QFResult<QFLinkRecord> link(const QString& name);
    /// Addresses of one interface (`index` > 0) or of all (`index` 0), IPv4 first.
    static QFResult<QList<QFAddressRecord>> addresses(int index = 0);
    /// The index of the interface called `name`; 0 when there is none.
    static int indexOfName(const QString& name);
    /// The name of the interface with `index`; a null string when there is none.
    static QString nameOfIndex(int index);

    [[nodiscard]] static QFStatus setMTU(const QString& name, quint32 mtu);
    [[nodiscard]] static QFStatus setUp(const QString& name, bool up);
    [[nodiscard]] static QFStatus setHardwareAddress(const QString& name,
                                                     const QByteArray& address);
    /// Gives the link a descriptive name (its alias, as `ip link` shows it).
    [[nodiscard]] static QFStatus setAlias(const QString& name, const QString& alias);
    /// Adds (or with `remove` deletes) an address; `peer` may be empty.
    [[nodiscard]] static QFStatus changeAddress(const QString& name, bool remove,
                                                const QFAddressRecord& address);
    /// Creates a veth pair: two joined Ethernet links, `name` and `peer`, both down; a frame sent
    /// through one arrives at the other. Fails (EEXIST) when either name is taken.
    [[nodiscard]] static QFStatus createVethPair(const QString& name, const QString& peer);
    /// Removes a virtual link (a veth or a TUN device that is kept open elsewhere).
    [[nodiscard]] static QFStatus deleteLink(const QString& name);

    /// Decoders of single kernel messages (a link's RTM_NEWLINK or RTM_DELLINK, an address's
    /// RTM_NEWADDR or RTM_DELADDR),
    /// exposed for the fuzz targets. They validate every attribute's type and length and give
    /// nothing for a message they cannot read.
    static std::optional<QFLinkRecord> decodeLink(const nlmsghdr* message);
    static std::optional<QFAddressRecord> decodeAddress(const nlmsghdr* message);
};
