/** @brief An IP network: an address with an IPv4 mask or a prefix length. */
#pragma once

#include "framework/core/addresses/QFIPAddress.h"

#include <QString>

#include <cstddef>
#include <cstdint>

/// The inherited address is the network's address as given: host bits are never cleared.
/// Equality and hashing are those of the address text alone, so 10.0.0.0/8 equals 10.0.0.0/16
/// and equals the plain address 10.0.0.0.
///
/// A mask that is not contiguous (255.0.255.0) is kept as given with no prefix (−1): it is never
/// read as prefix 0, so such a network can never pass for the default network.
///
/// Thread contract: like QFIPAddress. The shared table of mask texts is built once, thread-safely,
/// so networks may be created on any thread.
class QFIPNetwork : public QFIPAddress {
public:
    /// An empty network: invalid, no mask, prefix −1.
    QFIPNetwork() = default;
    /// `setAddressMask(address, mask)`; a null text gives an invalid network.
    QFIPNetwork(const QString& address, const QString& mask);
    /// `setAddressPrefix(address, prefix)`; invalid (prefix −1) when either does not fit.
    QFIPNetwork(const QString& address, qint64 prefix);
    /// `setAddressAndMask(text)`: "<address>/<mask or prefix>".
    explicit QFIPNetwork(const QString& addressAndMask);
    /// The address of a socket address, no mask and prefix −1 (the caller sets one of them).
    explicit QFIPNetwork(const sockaddr* socketAddress);

    /// Trims blanks and newlines, splits at "/" into exactly two parts; a second part that is an
    /// IPv4 text is a mask, a whole number is a prefix; anything else makes the network invalid.
    void setAddressAndMask(const QString& text);
    /// Both must be IPv4 texts (hexadecimal rule applied); otherwise the network becomes invalid.
    /// The prefix is that of the mask, or −1 for a mask that is not contiguous.
    void setAddressMask(const QString& address, const QString& mask);
    /// IPv4 with prefix 0…32, or IPv6 with prefix 0…128. An IPv4 address with a prefix out of
    /// range leaves the network unchanged; any other misfit makes it invalid.
    void setAddressPrefix(const QString& address, qint64 prefix);
    /// Installs `mask` and drops the prefix (−1).
    void setMask(const QFIPAddress& mask);
    /// Stores `prefix` as given.
    void setPrefix(qint64 prefix) { m_cidrPrefix = prefix; }
    /// The prefix length of an IPv6 netmask socket address of `length` bytes: nullptr → −1;
    /// length 0 → 0; otherwise the count of leading one bits of each mask byte, −1 when a byte is
    /// not of the form 1…10…0. Bytes beyond `length` count as zero.
    void setPrefixAsSockAddr(const sockaddr* netmask, std::size_t length);

    /// 0 → "0.0.0.0", 1…32 → the dotted mask, anything else → a null string.
    static QString ipv4CIDRToMask(qint64 prefix);
    /// The prefix of a contiguous dotted mask (hexadecimal rule applied); −1 for any other text.
    static qint64 ipv4MaskToCIDR(const QString& mask);

    /// "<address>/<mask>" for IPv4 (the prefix's mask when a prefix is set), "<address>/<prefix>"
    /// for IPv6; null when invalid.
    QString addressAndMask() const;
    /// "<address>/<prefix>" when a prefix is set, else "<address>/<mask>"; null when invalid.
    QString shortAddressAndMask() const;
    /// IPv4: the stored mask's text (null without one); IPv6: the prefix as a number.
    QString mask() const;
    /// The mask as a number that grows with the prefix (IPv4), or the prefix length (IPv6).
    quint64 maskAsInt() const;
    /// The prefix for versions 4 and 6, else −1.
    qint64 prefix() const;
    const QFIPAddress& maskIPAddress() const { return m_ipv4Mask; }
    /// True when `address` (of the network's own version) lies in the network. The stored address
    /// is compared unmasked, so a network with host bits set contains nothing. A prefix, when set,
    /// decides; otherwise the stored mask does.
    bool networkContainsIPAddress(const QFIPAddress& address) const;
    /// 0.0.0.0 with prefix 0 (or, without a prefix, with an all-zero or absent mask); ::/0.
    bool isDefault() const;

    QString description() const override { return addressAndMask(); }

private:
    void makeInvalid();
    /// The stored IPv4 mask as a number; 0 when none is stored.
    std::uint32_t storedMaskValue() const;

    QFIPAddress m_ipv4Mask;   ///< the IPv4 mask; invalid (all zero) until one is set
    qint64 m_cidrPrefix = -1; ///< prefix length, −1 for none
};
