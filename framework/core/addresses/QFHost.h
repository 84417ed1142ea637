/** @brief A remote host by name or literal address: IDNA form of the name and lazy resolution. */
#pragma once

#include "framework/core/addresses/QFIPAddress.h"

#include <QList>
#include <QString>

#include <memory>
#include <mutex>
#include <optional>

/// Keeps a literal address as given (its one address known at once, no look-up ever) or a host
/// name in its ASCII-compatible form, and resolves that name the first time an address is asked
/// for. A failed look-up is retried on the next request. A name whose Punycode encoding overflows
/// has no ASCII form: it is never looked up and has no address.
///
/// Address lists are "none" when empty. Thread contract: any thread; the stored list is guarded,
/// the look-up itself runs unlocked, so two threads asking at once may both look up (the last
/// result is kept). Subclasses may resolve differently by overriding `dnsLookup`.
class QFHost {
public:
    /// `name` is a literal IPv4/IPv6 address or a host name (Unicode allowed).
    explicit QFHost(const QString& name);
    virtual ~QFHost() = default;
    QFHost(const QFHost&) = delete;
    QFHost& operator=(const QFHost&) = delete;

    static std::shared_ptr<QFHost> hostWithName(const QString& name);

    /// The resolved addresses in resolver order without duplicates, looking them up when none are
    /// held yet; empty when nothing was found. May block on the system resolver.
    QList<QFIPAddress> addresses();
    /// The first address, or nothing.
    std::optional<QFIPAddress> address();
    /// A uniformly chosen address, or nothing.
    std::optional<QFIPAddress> randomAddress();
    std::optional<QFIPAddress> addressIPv4();
    std::optional<QFIPAddress> addressIPv6();
    /// All addresses of that version in list order; empty when there are none.
    QList<QFIPAddress> addressesIPv4();
    QList<QFIPAddress> addressesIPv6();

    /// The literal address as given, or the ASCII-compatible form of the name; null when the name
    /// has none (Punycode overflow).
    QString domainName() const { return m_domainName; }

    /// Resolves `name` through the system resolver (getaddrinfo; thread-safe) for IP version 4, 6
    /// or, for any other value, both. The unique addresses in resolver order; empty on failure.
    /// Subclasses that resolve elsewhere keep this contract.
    virtual QList<QFIPAddress> dnsLookup(const QString& name, qint64 ipVersion);

    static QString IDNAEncodeName(const QString& name) { return IDNAEncodedString(name); }
    static QString IDNADecodeName(const QString& name) { return IDNADecodedString(name); }
    /// NFKC-normalises `name`, then encodes every label (a run between "." and "@" separators)
    /// that is not all U+0001…U+007F as "xn--" + Punycode; separators and ASCII labels stay as
    /// they are, case included. A null string when any label's Punycode overflows.
    static QString IDNAEncodedString(const QString& name);
    /// Replaces every label starting with "xn--" (any case) by its decoding; a label that does
    /// not decode is dropped, its separators staying.
    static QString IDNADecodedString(const QString& name);
    /// Punycode of one label without prefix; null on 32-bit overflow.
    static QString punycodeEncodedString(const QString& label);
    /// The Unicode form of one Punycode label without prefix; null when malformed.
    static QString punycodeDecodedString(const QString& label);
    /// The code points of `text` (a lone surrogate reads as U+FFFD); the count is their size.
    static QList<uint> longCharactersWithCount(const QString& text);

private:
    QList<QFIPAddress> filtered(int ipVersion);

    const QString m_domainName;
    mutable std::mutex m_allAddressesLock; ///< guards m_allAddresses
    QList<QFIPAddress> m_allAddresses;
};
