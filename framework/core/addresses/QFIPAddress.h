/** @brief One IPv4 or IPv6 address, validated on entry and held as a socket address. */
#pragma once

#include <QByteArray>
#include <QString>
#include <QVariantMap>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

struct sockaddr;

/// A value: copy it freely. Thread contract: no lock; build and change an instance on one thread,
/// share it only for reading.
///
/// The address lives in a 128-byte socket-address storage. Parsing text writes only the family and
/// the address bytes (port, flow information and scope stay zero); building from a socket address
/// copies the whole IPv4 (16 bytes) or IPv6 (28 bytes) socket address. Linux socket addresses have
/// no length field, so the length the BSD field would carry is kept beside the storage: 0 for
/// text-built values, the copied size for socket-address-built ones.
///
/// Two addresses are equal when their canonical texts are equal; an invalid address equals
/// nothing, not even another invalid one.
class QFIPAddress {
public:
    static constexpr std::size_t kStorageSize = 128;

    /// An invalid address (version 0, storage all zero).
    QFIPAddress() = default;
    /// Parses `text` as IPv4 (hexadecimal rule applied) and then IPv6; invalid when neither fits.
    explicit QFIPAddress(const QString& text);
    /// Copies the socket address: family 0 or IPv4 → 16 bytes, version 4; IPv6 → 28 bytes,
    /// version 6; any other family → invalid. Precondition: `socketAddress` points to at least
    /// as many bytes as its family implies (nullptr gives an invalid address).
    explicit QFIPAddress(const sockaddr* socketAddress);
    virtual ~QFIPAddress() = default;
    QFIPAddress(const QFIPAddress&) = default;
    QFIPAddress& operator=(const QFIPAddress&) = default;

    /// A valid address, or nothing when `text` is neither an IPv4 nor an IPv6 address.
    static std::optional<QFIPAddress> ipAddressWithAddress(const QString& text);
    /// Same as the socket-address constructor.
    static QFIPAddress ipAddressWithSockAddr(const sockaddr* socketAddress);
    /// An address from raw network-order bytes (4 for IPv4, 16 for IPv6; extra bytes ignored);
    /// nothing for another version or too few bytes.
    static std::optional<QFIPAddress> ipAddressWithAddressBytes(const QByteArray& bytes,
                                                                int ipVersion);
    /// The canonical text of exactly 4 (IPv4) or 16 (IPv6) network-order bytes, as netlink
    /// records carry them; a null string for any other length.
    static QString addressTextWithBytes(const QByteArray& bytes);

    /// Parses `text` (hexadecimal rule applied) as an address of `ipVersion` into this value;
    /// on failure or for a version other than 4 and 6 the value becomes invalid.
    void setAddress(const QString& text, int ipVersion);

    /// The canonical text (inet_ntop form), or a null string when invalid.
    QString address() const;
    virtual QString description() const { return address(); }
    /// The reverse-lookup name (…in-addr.arpa / …ip6.arpa), or a null string when invalid.
    QString arpaAddress() const;

    int ipVersion() const { return m_ipVersion; }
    bool isValid() const { return m_ipVersion == 4 || m_ipVersion == 6; }
    /// The stored socket address (sockaddr_in or sockaddr_in6 layout); lives as long as the value.
    const sockaddr* getSockAddr() const;
    /// The BSD-style length of the stored socket address: 0 when it was built from text.
    std::uint8_t sockAddrLength() const { return m_sockAddrLength; }
    /// The 4 or 16 address bytes in network order; empty when invalid.
    QByteArray addressBytes() const;

    /// True when `text` parses as an address of `ipVersion` (version 4 applies the hexadecimal
    /// rule first); false for a null text or another version.
    static bool isValidAddress(const QString& text, int ipVersion);
    /// "0x" + eight lower-case hex digits, or the eight digits alone, become dotted decimal;
    /// anything else comes back unchanged (after dropping a leading "0x" from a 10-character text).
    static QString hexFormatToDecimal(const QString& text);

    /// False for an invalid operand; otherwise true when the canonical texts are equal.
    bool isEqualToIPAddress(const QFIPAddress& other) const;
    bool operator==(const QFIPAddress& other) const { return isEqualToIPAddress(other); }

    /// Archives the canonical text under "address".
    void encodeWithCoder(QVariantMap& coder) const;
    /// A plain address parsed from the string under "address"; nothing when it is absent.
    static std::optional<QFIPAddress> initWithCoder(const QVariantMap& coder);

protected:
    /// Raw storage access for QFIPNetwork's mask arithmetic.
    const unsigned char* storage() const { return m_addr.data(); }
    void invalidate() { m_ipVersion = 0; }

private:
    alignas(8) std::array<unsigned char, kStorageSize> m_addr{};
    std::uint8_t m_sockAddrLength = 0;
    int m_ipVersion = 0;
};

/// Hash of the canonical text, so it agrees with equality.
std::size_t qHash(const QFIPAddress& address, std::size_t seed = 0);
