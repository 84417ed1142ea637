/** @brief One IPv4 or IPv6 address, validated on entry and held as a socket address. */
#include "framework/core/addresses/QFIPAddress.h"

#include <QHash>
#include <QStringList>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

// The header only forward-declares sockaddr and so spells the storage size as a plain number; this
// check ties that number to the platform's real sockaddr_storage, which has room for either
// family's layout.
static_assert(sizeof(sockaddr_storage) == QFIPAddress::kStorageSize);
static_assert(sizeof(sockaddr_in) == 16 && sizeof(sockaddr_in6) == 28);

namespace {

// These offsets let parsing and reading reach the address bytes inside the raw storage without
// touching port, flow information or scope.
constexpr std::size_t kIPv4AddressOffset = offsetof(sockaddr_in, sin_addr);
constexpr std::size_t kIPv6AddressOffset = offsetof(sockaddr_in6, sin6_addr);
constexpr std::size_t kFamilyOffset = offsetof(sockaddr, sa_family);

/// The text as the C parser sees it; nothing for a text the C parser would read only in part
/// (an embedded NUL would hide whatever follows it) or that is not ASCII.
std::optional<QByteArray> parserInput(const QString& text) {
    if (text.isNull()) {
        return std::nullopt;
    }
    for (QChar c : text) {
        if (c.unicode() == 0 || c.unicode() > 0x7f) {
            return std::nullopt;
        }
    }
    return text.toLatin1();
}

// Upper-case digits are refused, so "0A000001" is not taken for the hexadecimal form and then
// fails as an address.
bool isLowerHexDigit(QChar c) {
    return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
           (c >= QLatin1Char('a') && c <= QLatin1Char('f'));
}

} // namespace

QFIPAddress::QFIPAddress(const QString& text) {
    // The text is validated first and parsed again by setAddress(). When neither version fits, the
    // members keep their zero defaults, which is the invalid state.
    if (isValidAddress(text, 4)) {
        setAddress(text, 4);
    } else if (isValidAddress(text, 6)) {
        setAddress(text, 6);
    }
}

QFIPAddress::QFIPAddress(const sockaddr* socketAddress) {
    if (socketAddress == nullptr) {
        return;
    }
    const sa_family_t family = socketAddress->sa_family;
    // Family 0 counts as IPv4, but the bytes are copied verbatim, so getSockAddr() still shows
    // family 0 while ipVersion() says 4.
    if (family == AF_UNSPEC || family == AF_INET) {
        std::memcpy(m_addr.data(), socketAddress, sizeof(sockaddr_in));
        m_sockAddrLength = sizeof(sockaddr_in);
        m_ipVersion = 4;
    } else if (family == AF_INET6) {
        std::memcpy(m_addr.data(), socketAddress, sizeof(sockaddr_in6));
        m_sockAddrLength = sizeof(sockaddr_in6);
        m_ipVersion = 6;
    }
}

std::optional<QFIPAddress> QFIPAddress::ipAddressWithAddress(const QString& text) {
    QFIPAddress address(text);
    if (!address.isValid()) {
        return std::nullopt;
    }
    return address;
}

QFIPAddress QFIPAddress::ipAddressWithSockAddr(const sockaddr* socketAddress) {
    return QFIPAddress(socketAddress);
}

std::optional<QFIPAddress> QFIPAddress::ipAddressWithAddressBytes(const QByteArray& bytes,
                                                                  int ipVersion) {
    // Zeroed storage matters because the constructor below copies the whole socket address,
    // including port, flow information and scope.
    sockaddr_storage storage{};
    if (ipVersion == 4 && bytes.size() >= 4) {
        auto* in = reinterpret_cast<sockaddr_in*>(&storage);
        in->sin_family = AF_INET;
        std::memcpy(&in->sin_addr, bytes.constData(), 4);
    } else if (ipVersion == 6 && bytes.size() >= 16) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        std::memcpy(&in6->sin6_addr, bytes.constData(), 16);
    } else {
        return std::nullopt;
    }
    QFIPAddress address(reinterpret_cast<const sockaddr*>(&storage));
    // Built from bare bytes, not from a kernel socket address: no length, like a parsed text.
    address.m_sockAddrLength = 0;
    return address;
}

QString QFIPAddress::addressTextWithBytes(const QByteArray& bytes) {
    char text[INET6_ADDRSTRLEN] = {};
    if (bytes.size() != 4 && bytes.size() != 16) {
        return {};
    }
    // The length check above leaves two possible families and the buffer fits the longest IPv6
    // text, so the result needs no check.
    inet_ntop(bytes.size() == 4 ? AF_INET : AF_INET6, bytes.constData(), text, sizeof text);
    return QString::fromLatin1(text);
}

void QFIPAddress::setAddress(const QString& text, int ipVersion) {
    const std::optional<QByteArray> ascii = parserInput(hexFormatToDecimal(text));
    if (!ascii) {
        // Failure clears just the version; the stored bytes and m_sockAddrLength keep their
        // earlier contents. Check isValid() before using getSockAddr().
        m_ipVersion = 0;
        return;
    }
    if (ipVersion == 4) {
        in_addr parsed{};
        // Parsing goes into a local first, so a malformed text never half-overwrites the storage.
        // inet_pton returns 1 on success and 0 for a text that does not parse.
        if (inet_pton(AF_INET, ascii->constData(), &parsed) == 1) {
            std::memcpy(m_addr.data() + kIPv4AddressOffset, &parsed, sizeof parsed);
            const sa_family_t family = AF_INET;
            std::memcpy(m_addr.data() + kFamilyOffset, &family, sizeof family);
            m_ipVersion = 4;
            return;
        }
    } else if (ipVersion == 6) {
        in6_addr parsed{};
        if (inet_pton(AF_INET6, ascii->constData(), &parsed) == 1) {
            std::memcpy(m_addr.data() + kIPv6AddressOffset, &parsed, sizeof parsed);
            const sa_family_t family = AF_INET6;
            std::memcpy(m_addr.data() + kFamilyOffset, &family, sizeof family);
            m_ipVersion = 6;
            return;
        }
    }
    m_ipVersion = 0;
}

QString QFIPAddress::address() const {
    char text[INET6_ADDRSTRLEN] = {};
    // The branch follows m_ipVersion, not the stored family, so a socket address copied with
    // family 0 still prints as IPv4. Equality and hashing rest on this one spelling:
    // "0:0:0:0:0:0:0:1" reads back as "::1".
    if (m_ipVersion == 4) {
        if (inet_ntop(AF_INET, m_addr.data() + kIPv4AddressOffset, text, sizeof text) != nullptr) {
            return QString::fromLatin1(text);
        }
    } else if (m_ipVersion == 6) {
        if (inet_ntop(AF_INET6, m_addr.data() + kIPv6AddressOffset, text, sizeof text) != nullptr) {
            return QString::fromLatin1(text);
        }
    }
    return QString();
}

QString QFIPAddress::arpaAddress() const {
    const QString text = address();
    // Past this check the version is 4 or 6, so the code after the IPv4 branch can assume IPv6.
    if (text.isNull()) {
        return QString();
    }
    if (m_ipVersion == 4) {
        const QStringList parts = text.split(QLatin1Char('.'));
        if (parts.size() != 4) {
            return QString();
        }
        return QStringLiteral("%1.%2.%3.%4.in-addr.arpa")
            .arg(parts[3], parts[2], parts[1], parts[0]);
    }
    const unsigned char* bytes = m_addr.data() + kIPv6AddressOffset;
    static constexpr char kHex[] = "0123456789abcdef";
    QString result;
    result.reserve(32 * 2 + 8);
    // Walks from the last byte to the first, low half before high half, keeping zeros: ::1 starts
    // "1.0.0.0." and a last byte of 0x1f would give "f.1.".
    for (int i = 15; i >= 0; --i) {
        result += QLatin1Char(kHex[bytes[i] & 0x0f]);
        result += QLatin1Char('.');
        result += QLatin1Char(kHex[bytes[i] >> 4]);
        result += QLatin1Char('.');
    }
    result += QStringLiteral("ip6.arpa");
    return result;
}

const sockaddr* QFIPAddress::getSockAddr() const {
    return reinterpret_cast<const sockaddr*>(m_addr.data());
}

QByteArray QFIPAddress::addressBytes() const {
    if (m_ipVersion == 4) {
        // The explicit length keeps zero bytes inside the address, and the result is a copy that
        // outlives this value.
        return QByteArray(reinterpret_cast<const char*>(m_addr.data() + kIPv4AddressOffset), 4);
    }
    if (m_ipVersion == 6) {
        return QByteArray(reinterpret_cast<const char*>(m_addr.data() + kIPv6AddressOffset), 16);
    }
    return QByteArray();
}

bool QFIPAddress::isValidAddress(const QString& text, int ipVersion) {
    if (ipVersion == 4) {
        const std::optional<QByteArray> ascii = parserInput(hexFormatToDecimal(text));
        in_addr parsed{};
        return ascii && inet_pton(AF_INET, ascii->constData(), &parsed) == 1;
    }
    if (ipVersion == 6) {
        const std::optional<QByteArray> ascii = parserInput(text);
        in6_addr parsed{};
        return ascii && inet_pton(AF_INET6, ascii->constData(), &parsed) == 1;
    }
    return false;
}

QString QFIPAddress::hexFormatToDecimal(const QString& text) {
    QString result = text;
    if (result.size() == 10 && result.startsWith(QLatin1String("0x"))) {
        result = result.mid(2);
    }
    if (result.size() != 8) {
        return result;
    }
    for (QChar c : result) {
        if (!isLowerHexDigit(c)) {
            return result;
        }
    }
    int bytes[4];
    for (int i = 0; i < 4; ++i) {
        // Each pair is one octet, most significant first: "c0a80001" gives 192, 168, 0, 1. The
        // digit check above means toInt() cannot fail.
        bytes[i] = result.mid(qsizetype(i) * 2, 2).toInt(nullptr, 16);
    }
    return QStringLiteral("%1.%2.%3.%4").arg(bytes[0]).arg(bytes[1]).arg(bytes[2]).arg(bytes[3]);
}

bool QFIPAddress::isEqualToIPAddress(const QFIPAddress& other) const {
    // An invalid address does not even equal itself, so a search by equality, such as
    // QList::contains, never finds one.
    if (!isValid() || !other.isValid()) {
        return false;
    }
    // Port, scope and socket-address length play no part. An IPv4-mapped IPv6 address differs from
    // its plain IPv4 form because the texts differ.
    return address() == other.address();
}

void QFIPAddress::encodeWithCoder(QVariantMap& coder) const {
    // An invalid address archives a null string, and port, scope and length are not kept.
    coder.insert(QStringLiteral("address"), address());
}

std::optional<QFIPAddress> QFIPAddress::initWithCoder(const QVariantMap& coder) {
    const QVariant value = coder.value(QStringLiteral("address"));
    // A string that does not parse still yields a value, an invalid one, so callers need isValid()
    // as well as the optional check.
    if (value.typeId() != QMetaType::QString) {
        return std::nullopt;
    }
    return QFIPAddress(value.toString());
}

std::size_t qHash(const QFIPAddress& address, std::size_t seed) {
    // Must stay based on the same text as isEqualToIPAddress(), or equal addresses could land in
    // different hash buckets.
    return qHash(address.address(), seed);
}
