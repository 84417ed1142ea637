/** @brief A 6-byte Ethernet (MAC) address and the hardware addresses of the system's interfaces. */
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <array>
#include <optional>

/// A value. Thread contract: change it on one thread; `address()` may be called from any number
/// of threads at once. Callers compare addresses through their `address()` texts.
class QFEtherAddress {
public:
    /// 00:00:00:00:00:00.
    QFEtherAddress() = default;

    /// The address of "xx:xx:xx:xx:xx:xx" text (1 or 2 hexadecimal digits a group, either case);
    /// nothing when it does not parse.
    static std::optional<QFEtherAddress> etherAddressWithAddress(const QString& text);
    /// A random locally administered unicast address (first octet ≡ 2 mod 4).
    static QFEtherAddress etherAddressWithRandomLocalAddress();
    /// The Ethernet hardware address of the interface named `name` in the calling thread's
    /// network namespace; nothing when there is no such interface, it is not Ethernet-like, or
    /// its address is all zero.
    static std::optional<QFEtherAddress> etherAddressForInterface(const QString& name);
    /// The hardware address of the first interface (in the system's order) that has one.
    static std::optional<QFEtherAddress> etherAddressWithFirstInterface();
    /// The hardware addresses of all interfaces, in interface order; interfaces without one are
    /// left out, and an address shared by two interfaces is listed twice.
    static QList<QFEtherAddress> systemEtherAddresses();

    /// Replaces the octets when `text` parses; false (octets unchanged) otherwise.
    bool setAddress(const QString& text);
    /// Lower-case colon text, two digits an octet: "02:00:5e:10:00:01".
    QString address() const;
    /// The 6 octets in transmission order.
    QByteArray addressAsData() const;

private:
    std::array<unsigned char, 6> m_addr{};
};
