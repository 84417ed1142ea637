/** @brief An IP network: an address with an IPv4 mask or a prefix length. */
#include "framework/core/addresses/QFIPNetwork.h"

#include <QHash>
#include <QStringList>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace {

/// The dotted text of every contiguous IPv4 mask → its prefix length (33 entries).
const QHash<QString, qint64>& maskTable() {
    // A function-local static is initialised once even when threads race here, and the table is
    // only read afterwards, so look-ups need no lock.
    static const QHash<QString, qint64> table = [] {
        QHash<QString, qint64> built;
        built.insert(QStringLiteral("0.0.0.0"), 0);
        for (qint64 prefix = 1; prefix <= 32; ++prefix) {
            // Keys come from ipv4CIDRToMask(), so both directions of the conversion agree on the
            // exact spelling.
            built.insert(QFIPNetwork::ipv4CIDRToMask(prefix), prefix);
        }
        return built;
    }();
    return table;
}

std::uint32_t prefixMaskValue(qint64 prefix) {
    // Prefix 0 needs its own branch because shifting a 32-bit value by 32 is undefined. Prefix 20
    // shifts by 12 and gives 0xfffff000.
    if (prefix <= 0) {
        return 0;
    }
    if (prefix >= 32) {
        return 0xffffffffu;
    }
    return 0xffffffffu << (32 - prefix);
}

std::uint32_t ipv4Value(const QByteArray& bytes) {
    if (bytes.size() != 4) {
        return 0;
    }
    std::uint32_t networkOrder = 0;
    std::memcpy(&networkOrder, bytes.constData(), 4);
    return ntohl(networkOrder);
}

// Accepts just the nine byte values made of ones followed by zeros; a byte such as 0xa0 gives −1,
// which makes setPrefixAsSockAddr() drop the prefix.
int leadingOnes(unsigned char byte) {
    switch (byte) {
    case 0x00:
        return 0;
    case 0x80:
        return 1;
    case 0xc0:
        return 2;
    case 0xe0:
        return 3;
    case 0xf0:
        return 4;
    case 0xf8:
        return 5;
    case 0xfc:
        return 6;
    case 0xfe:
        return 7;
    case 0xff:
        return 8;
    default:
        return -1;
    }
}

} // namespace

QFIPNetwork::QFIPNetwork(const QString& address, const QString& mask) {
    // ipv4MaskToCIDR() would build the table on demand anyway, so this call affects only when that
    // cost is paid.
    maskTable();
    setAddressMask(address, mask);
}

QFIPNetwork::QFIPNetwork(const QString& address, qint64 prefix) {
    maskTable();
    setAddressPrefix(address, prefix);
}

QFIPNetwork::QFIPNetwork(const QString& addressAndMask) {
    maskTable();
    setAddressAndMask(addressAndMask);
}

QFIPNetwork::QFIPNetwork(const sockaddr* socketAddress) : QFIPAddress(socketAddress) {
    maskTable();
}

void QFIPNetwork::makeInvalid() {
    // The address bytes and m_ipv4Mask stay as they were; maskIPAddress() still returns the old
    // mask.
    invalidate();
    m_cidrPrefix = -1;
}

void QFIPNetwork::setAddressAndMask(const QString& text) {
    // Trimming covers the outer ends only; a blank between the address and "/" makes the address
    // fail to parse.
    const QStringList parts = text.trimmed().split(QLatin1Char('/'));
    if (text.isNull() || parts.size() != 2) {
        makeInvalid();
        return;
    }
    if (isValidAddress(parts[1], 4)) {
        setAddressMask(parts[0], parts[1]);
        return;
    }
    bool isNumber = false;
    const qint64 prefix = parts[1].toLongLong(&isNumber);
    if (!isNumber) {
        makeInvalid();
        return;
    }
    setAddressPrefix(parts[0], prefix);
}

void QFIPNetwork::setAddressMask(const QString& address, const QString& mask) {
    if (!isValidAddress(address, 4) || !isValidAddress(mask, 4)) {
        makeInvalid();
        return;
    }
    setAddress(address, 4);
    m_ipv4Mask.setAddress(mask, 4);
    m_cidrPrefix = ipv4MaskToCIDR(m_ipv4Mask.address());
}

void QFIPNetwork::setAddressPrefix(const QString& address, qint64 prefix) {
    if (isValidAddress(address, 4)) {
        const QString mask = ipv4CIDRToMask(prefix);
        // A null mask means the prefix is out of range, and nothing is changed. On a network still
        // under construction that leaves the defaults: invalid, prefix −1.
        if (!mask.isNull()) {
            setAddressMask(address, mask);
        }
        return;
    }
    if (isValidAddress(address, 6) && prefix >= 0 && prefix <= 128) {
        setAddress(address, 6);
        m_cidrPrefix = prefix;
        return;
    }
    makeInvalid();
}

void QFIPNetwork::setMask(const QFIPAddress& mask) {
    m_ipv4Mask = mask;
    // A prefix takes precedence over the mask in matching and printing, so an old one would
    // override the new mask. It is not derived again, even for a contiguous mask.
    m_cidrPrefix = -1;
}

void QFIPNetwork::setPrefixAsSockAddr(const sockaddr* netmask, std::size_t length) {
    if (netmask == nullptr) {
        m_cidrPrefix = -1;
        return;
    }
    if (length == 0) {
        m_cidrPrefix = 0;
        return;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(netmask);
    constexpr std::size_t offset = offsetof(sockaddr_in6, sin6_addr);
    qint64 count = 0;
    // Both bounds are needed: the mask has 16 bytes, and a shorter `length` must not be read past.
    // With the address at offset 8, length 16 covers eight mask bytes, so the count is at most 64.
    for (std::size_t i = offset; i < offset + 16 && i < length; ++i) {
        const int ones = leadingOnes(bytes[i]);
        if (ones < 0) {
            m_cidrPrefix = -1;
            return;
        }
        count += ones;
    }
    m_cidrPrefix = count;
}

QString QFIPNetwork::ipv4CIDRToMask(qint64 prefix) {
    if (prefix < 0 || prefix > 32) {
        return QString();
    }
    const std::uint32_t value = prefixMaskValue(prefix);
    return QStringLiteral("%1.%2.%3.%4")
        .arg(value >> 24)
        .arg((value >> 16) & 0xff)
        .arg((value >> 8) & 0xff)
        .arg(value & 0xff);
}

qint64 QFIPNetwork::ipv4MaskToCIDR(const QString& mask) {
    // The look-up is by exact text, so the hexadecimal form is converted first.
    return maskTable().value(hexFormatToDecimal(mask), -1);
}

QString QFIPNetwork::addressAndMask() const {
    if (!isValid()) {
        return QString();
    }
    QString maskPart;
    if (ipVersion() == 4 && m_cidrPrefix >= 0) {
        maskPart = ipv4CIDRToMask(m_cidrPrefix);
    } else if (ipVersion() == 6 && m_cidrPrefix >= 0) {
        maskPart = QString::number(m_cidrPrefix);
    }
    // Reached with no prefix, or with an IPv4 prefix above 32 stored by setPrefix(), for which
    // ipv4CIDRToMask() gives null; the stored mask then stands in.
    if (maskPart.isNull()) {
        maskPart = mask();
    }
    return maskPart.isNull() ? address() : address() + QLatin1Char('/') + maskPart;
}

QString QFIPNetwork::shortAddressAndMask() const {
    if (!isValid()) {
        return QString();
    }
    const QString maskPart = m_cidrPrefix >= 0 ? QString::number(m_cidrPrefix) : mask();
    return maskPart.isNull() ? address() : address() + QLatin1Char('/') + maskPart;
}

QString QFIPNetwork::mask() const {
    if (ipVersion() == 6) {
        return QString::number(m_cidrPrefix);
    }
    if (ipVersion() == 4) {
        // This is the stored mask, not one derived from the prefix, so setPrefix() alone does not
        // change it.
        return m_ipv4Mask.address();
    }
    return QString();
}

quint64 QFIPNetwork::maskAsInt() const {
    if (ipVersion() == 6) {
        return m_cidrPrefix > 0 ? quint64(m_cidrPrefix) : 0;
    }
    if (ipVersion() == 4) {
        if (m_cidrPrefix >= 0 && m_cidrPrefix <= 32) {
            // Prefix 24 gives 0xffffff00, which is 4294967040.
            return prefixMaskValue(m_cidrPrefix);
        }
        return storedMaskValue();
    }
    return 0;
}

qint64 QFIPNetwork::prefix() const {
    return isValid() ? m_cidrPrefix : -1;
}

std::uint32_t QFIPNetwork::storedMaskValue() const {
    return m_ipv4Mask.ipVersion() == 4 ? ipv4Value(m_ipv4Mask.addressBytes()) : 0;
}

bool QFIPNetwork::networkContainsIPAddress(const QFIPAddress& address) const {
    if (!isValid() || address.ipVersion() != ipVersion()) {
        return false;
    }
    if (ipVersion() == 4) {
        const std::uint32_t network = ipv4Value(addressBytes());
        const std::uint32_t candidate = ipv4Value(address.addressBytes());
        // A prefix, when present, decides alone: an absent mask must not turn a prefix-only
        // network at 0.0.0.0 into one that contains everything.
        const std::uint32_t maskValue = (m_cidrPrefix >= 0 && m_cidrPrefix <= 32)
                                            ? prefixMaskValue(m_cidrPrefix)
                                            : storedMaskValue();
        return (candidate & maskValue) == network;
    }
    if (m_cidrPrefix < 0 || m_cidrPrefix > 128) {
        return false;
    }
    const QByteArray network = addressBytes();
    const QByteArray candidate = address.addressBytes();
    qint64 remaining = m_cidrPrefix;
    for (int i = 0; i < 16; ++i) {
        // Splits the prefix over the bytes: 20 gives 8, 8, 4, then 0 for the rest, where the
        // network's own bytes must be zero to match.
        const int bits = remaining >= 8 ? 8 : int(remaining);
        remaining -= bits;
        // The cast keeps the low eight bits: for 4 bits, 0xff << 4 is 0xff0 and becomes 0xf0.
        const auto byteMask = static_cast<unsigned char>(bits == 0 ? 0 : 0xff << (8 - bits));
        // Both sides are cast because char may be signed; a network byte of 0xfe would otherwise
        // compare as a negative number.
        if ((static_cast<unsigned char>(candidate[i]) & byteMask) !=
            static_cast<unsigned char>(network[i])) {
            return false;
        }
    }
    return true;
}

bool QFIPNetwork::isDefault() const {
    if (ipVersion() == 6) {
        return addressBytes() == QByteArray(16, '\0') && m_cidrPrefix == 0;
    }
    if (ipVersion() == 4) {
        if (addressBytes() != QByteArray(4, '\0')) {
            return false;
        }
        // Only the whole address space is the default network: 0.0.0.0/1 is not.
        if (m_cidrPrefix >= 0) {
            return m_cidrPrefix == 0;
        }
        return storedMaskValue() == 0;
    }
    return false;
}
