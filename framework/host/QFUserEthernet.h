/** @brief The user-space Ethernet interface: a TAP device with its own address. */
#pragma once

#include "framework/core/QFFileDescriptor.h"
#include "framework/core/addresses/QFEtherAddress.h"

#include <QString>

#include <optional>

/// A virtual Ethernet interface served from user space: whole frames go through its descriptor.
/// Opens and closes are serialised across the process; each open interface is named "Tolvane
/// Virtual Ethernet <n>" (its link alias), n counting the interfaces open at once. Linux creates
/// no network service for a new interface, so there is none to wait for; any service the network
/// preferences hold for its name is removed on open and on close.
///
/// Thread contract: any thread; a process-wide lock orders every open and close.
class QFUserEthernet {
public:
    QFUserEthernet() = default;
    ~QFUserEthernet();
    QFUserEthernet(const QFUserEthernet&) = delete;
    QFUserEthernet& operator=(const QFUserEthernet&) = delete;

    /// Opens the interface with `address` (a random locally administered one when none is given)
    /// and brings it up. The frame descriptor, which the caller owns, or -1: when the address is
    /// in use on the host, or the device cannot be made or configured (logged).
    int open(std::optional<QFEtherAddress> address);
    /// Takes the link down, removes its services and releases the device. Nothing when not open.
    void close();

    bool isOpen() const { return !m_name.isEmpty(); }
    QString name() const { return m_name; }
    std::optional<QFEtherAddress> etherAddress() const { return m_etherAddress; }
    /// How many are open in this process.
    static int openCount();

    /// True when any interface of the host has `address`.
    static bool isEtherAddressInUse(const QFEtherAddress& address);

private:
    void closeLocked();

    QString m_name;
    std::optional<QFEtherAddress> m_etherAddress;
    /// The device lives as long as a descriptor of it is open: the caller gets one, this one keeps
    /// it until `close`.
    QFFileDescriptor m_device;
};
