/** @brief A 6-byte Ethernet (MAC) address and the hardware addresses of the system's interfaces. */
#include "framework/core/addresses/QFEtherAddress.h"

#include "framework/core/QFFileDescriptor.h"
#include "framework/core/QFRandom.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

namespace {

// Frees the whole list from its head, so entries and the names they point to must not be used once
// the owner is gone.
struct IfAddrsFree {
    void operator()(ifaddrs* list) const { freeifaddrs(list); }
};
using IfAddrsPtr = std::unique_ptr<ifaddrs, IfAddrsFree>;

// 0 to 15, or -1 for anything else. Comparing code units keeps out digits of other scripts, which
// QChar's own digit test would accept.
int hexValue(QChar c) {
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9') {
        return u - u'0';
    }
    if (u >= u'a' && u <= u'f') {
        return u - u'a' + 10;
    }
    if (u >= u'A' && u <= u'F') {
        return u - u'A' + 10;
    }
    return -1;
}

/// Six groups of one or two hexadecimal digits joined by ":", and nothing else.
std::optional<std::array<unsigned char, 6>> parseOctets(const QString& text) {
    std::array<unsigned char, 6> octets{};
    qsizetype i = 0;
    for (int group = 0; group < 6; ++group) {
        if (group > 0) {
            if (i >= text.size() || text[i] != QLatin1Char(':')) {
                return std::nullopt;
            }
            ++i;
        }
        int value = 0;
        int digits = 0;
        // At most two digits are taken, so the value stays within 255 and the cast below loses
        // nothing. "2:0:5e:10:0:1" gives 02:00:5e:10:00:01, while a third digit is left unread and
        // fails the next colon test or the end test.
        while (i < text.size() && digits < 2 && hexValue(text[i]) >= 0) {
            value = value * 16 + hexValue(text[i]);
            ++digits;
            ++i;
        }
        if (digits == 0) {
            return std::nullopt;
        }
        octets[group] = static_cast<unsigned char>(value);
    }
    // Refuses leftovers such as a seventh group or a trailing space.
    if (i != text.size()) {
        return std::nullopt;
    }
    return octets;
}

} // namespace

std::optional<QFEtherAddress> QFEtherAddress::etherAddressWithAddress(const QString& text) {
    QFEtherAddress address;
    if (!address.setAddress(text)) {
        return std::nullopt;
    }
    return address;
}

QFEtherAddress QFEtherAddress::etherAddressWithRandomLocalAddress() {
    QFEtherAddress address;
    // The mask below fixes only the two lowest bits of the first octet: a random 0xff becomes
    // 0xfc, then 0xfe. The other 46 bits stay random, so nothing rules out a repeat.
    const QByteArray bytes = QFRandom::randomBytes(6);
    std::memcpy(address.m_addr.data(), bytes.constData(), 6);
    // Unicast (group bit clear), locally administered (local bit set).
    address.m_addr[0] = static_cast<unsigned char>((address.m_addr[0] & 0xfc) | 0x02);
    return address;
}

std::optional<QFEtherAddress> QFEtherAddress::etherAddressForInterface(const QString& name) {
    const QByteArray encoded = name.toUtf8();
    // The name must leave room for the terminating NUL in `ifr_name`, and an embedded NUL would
    // make the kernel see a shorter name, perhaps that of another interface.
    if (encoded.isEmpty() || encoded.size() >= IFNAMSIZ || encoded.contains('\0') ||
        if_nametoindex(encoded.constData()) == 0) {
        return std::nullopt;
    }
    // The socket is only a handle for the ioctl and carries no traffic; its owner closes it on
    // every return below.
    const QFFileDescriptor socketFd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socketFd.isValid()) {
        return std::nullopt;
    }
    // Zeroing the request supplies the NUL after the copied name, which is copied without one.
    ifreq request{};
    std::memcpy(request.ifr_name, encoded.constData(), static_cast<std::size_t>(encoded.size()));
    if (ioctl(socketFd.get(), SIOCGIFHWADDR, &request) != 0) {
        return std::nullopt;
    }
    // Only Ethernet-like links carry a 6-byte address; TUN and loopback report none.
    if (request.ifr_hwaddr.sa_family != ARPHRD_ETHER) {
        return std::nullopt;
    }
    QFEtherAddress address;
    std::memcpy(address.m_addr.data(), request.ifr_hwaddr.sa_data, 6);
    if (address.address() == QStringLiteral("00:00:00:00:00:00")) {
        return std::nullopt;
    }
    return address;
}

std::optional<QFEtherAddress> QFEtherAddress::etherAddressWithFirstInterface() {
    // Queries every interface, even though only the first result is used.
    const QList<QFEtherAddress> all = systemEtherAddresses();
    if (all.isEmpty()) {
        return std::nullopt;
    }
    return all.first();
}

QList<QFEtherAddress> QFEtherAddress::systemEtherAddresses() {
    QList<QFEtherAddress> result;
    ifaddrs* raw = nullptr;
    // On failure there is no list to free, so ownership is taken only afterwards.
    if (getifaddrs(&raw) != 0) {
        return result;
    }
    const IfAddrsPtr list(raw);
    for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
        // One link-level (AF_PACKET) entry per interface.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET) {
            continue;
        }
        // The address is asked for again by name rather than read from the entry, so the Ethernet
        // and all-zero tests apply here too. An interface that vanishes between the two calls is
        // simply left out.
        if (const auto address = etherAddressForInterface(QString::fromUtf8(entry->ifa_name))) {
            result.append(*address);
        }
    }
    return result;
}

bool QFEtherAddress::setAddress(const QString& text) {
    // Parsing fills a separate array, so a text that fails halfway cannot leave a mix of old and
    // new octets.
    const auto octets = parseOctets(text);
    if (!octets) {
        return false;
    }
    m_addr = *octets;
    return true;
}

QString QFEtherAddress::address() const {
    // Fixed width and lower case give equal octets equal text, which comparing addresses by their
    // texts relies on.
    return QString::asprintf("%02x:%02x:%02x:%02x:%02x:%02x", m_addr[0], m_addr[1], m_addr[2],
                             m_addr[3], m_addr[4], m_addr[5]);
}

QByteArray QFEtherAddress::addressAsData() const {
    return QByteArray(reinterpret_cast<const char*>(m_addr.data()), 6);
}
