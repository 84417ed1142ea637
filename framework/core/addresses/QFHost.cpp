/** @brief A remote host by name or literal address: IDNA form of the name and lazy resolution. */
#include "framework/core/addresses/QFHost.h"

#include "framework/core/QFRandom.h"
#include "framework/core/codecs/QFPunycode.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <functional>

namespace {

// Frees the whole chain from its head; the socket addresses inside the entries go with it.
struct AddrInfoFree {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoFree>;

// Counting "@" as a separator lets the part before it and the host's labels be converted
// independently.
bool isSeparator(QChar c) {
    return c == QLatin1Char('.') || c == QLatin1Char('@');
}

/// Calls `onLabel` for each run of non-separators and `onSeparators` for each run of separators,
/// in order; stops early when a callback answers false.
bool scanLabels(const QString& name, const std::function<bool(const QString&)>& onLabel,
                const std::function<void(const QString&)>& onSeparators) {
    // Each pass consumes at least one character, so the loop ends. "a..b@c" yields label "a",
    // separators "..", label "b", separators "@", label "c"; joined in order, the pieces give the
    // name back. A leading separator skips the label callback, so `onLabel` is not given an empty
    // label.
    qsizetype i = 0;
    while (i < name.size()) {
        qsizetype end = i;
        while (end < name.size() && !isSeparator(name[end])) {
            ++end;
        }
        if (end > i && !onLabel(name.mid(i, end - i))) {
            return false;
        }
        i = end;
        while (end < name.size() && isSeparator(name[end])) {
            ++end;
        }
        if (end > i) {
            onSeparators(name.mid(i, end - i));
        }
        i = end;
    }
    return true;
}

QString defaultDomainName(const QString& name) {
    // A literal address keeps its text exactly and bypasses the IDNA conversion.
    if (QFIPAddress(name).isValid()) {
        return name;
    }
    return QFHost::IDNAEncodedString(name);
}

} // namespace

// A literal address fills the list at once, so `addresses` answers without the resolver. A name
// that cannot be encoded leaves `m_domainName` empty, and `addresses` then returns an empty list
// without a look-up.
QFHost::QFHost(const QString& name) : m_domainName(defaultDomainName(name)) {
    if (const auto literal = QFIPAddress::ipAddressWithAddress(name)) {
        m_allAddresses.append(*literal);
    }
}

std::shared_ptr<QFHost> QFHost::hostWithName(const QString& name) {
    return std::make_shared<QFHost>(name);
}

// Keeps the first non-empty result for the life of the object. An empty result does not count as
// an answer, so after a failed look-up the next call asks the resolver again.
QList<QFIPAddress> QFHost::addresses() {
    {
        std::scoped_lock lock(m_allAddressesLock);
        if (!m_allAddresses.isEmpty() || m_domainName.isEmpty()) {
            return m_allAddresses;
        }
    }
    // The look-up blocks on the resolver: never under the lock.
    QList<QFIPAddress> found = dnsLookup(m_domainName, 0);
    std::scoped_lock lock(m_allAddressesLock);
    // Two threads that both found the list empty each do a look-up, and the one that stores last
    // sets the list.
    m_allAddresses = std::move(found);
    return m_allAddresses;
}

std::optional<QFIPAddress> QFHost::address() {
    const QList<QFIPAddress> all = addresses();
    if (all.isEmpty()) {
        return std::nullopt;
    }
    return all.first();
}

// Draws from both address families together.
std::optional<QFIPAddress> QFHost::randomAddress() {
    return QFRandom::randomObjectInArray(addresses());
}

// Goes through `addresses`, so the first call may block on the resolver. The order is kept, which
// makes the first match the one the resolver put first for that version.
QList<QFIPAddress> QFHost::filtered(int ipVersion) {
    QList<QFIPAddress> result;
    for (const QFIPAddress& candidate : addresses()) {
        if (candidate.ipVersion() == ipVersion) {
            result.append(candidate);
        }
    }
    return result;
}

std::optional<QFIPAddress> QFHost::addressIPv4() {
    const QList<QFIPAddress> all = filtered(4);
    return all.isEmpty() ? std::nullopt : std::optional<QFIPAddress>(all.first());
}

std::optional<QFIPAddress> QFHost::addressIPv6() {
    const QList<QFIPAddress> all = filtered(6);
    return all.isEmpty() ? std::nullopt : std::optional<QFIPAddress>(all.first());
}

QList<QFIPAddress> QFHost::addressesIPv4() {
    return filtered(4);
}

QList<QFIPAddress> QFHost::addressesIPv6() {
    return filtered(6);
}

QList<QFIPAddress> QFHost::dnsLookup(const QString& name, qint64 ipVersion) {
    QList<QFIPAddress> result;
    // The C resolver would silently cut a name at an embedded NUL and look up something else.
    if (name.isEmpty() || name.contains(QChar(0))) {
        return result;
    }
    addrinfo hints{};
    // Any version other than 4 or 6 asks for both families, as `addresses` does with 0.
    hints.ai_family = ipVersion == 4 ? AF_INET : ipVersion == 6 ? AF_INET6 : AF_UNSPEC;
    addrinfo* raw = nullptr;
    if (getaddrinfo(name.toUtf8().constData(), nullptr, &hints, &raw) != 0) {
        return result;
    }
    const AddrInfoPtr list(raw);
    for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* bytes = nullptr;
        if (entry->ai_family == AF_INET) {
            bytes = &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr;
        } else if (entry->ai_family == AF_INET6) {
            bytes = &reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr;
        } else {
            continue;
        }
        if (inet_ntop(entry->ai_family, bytes, text, sizeof text) == nullptr) {
            continue;
        }
        // Going through text carries over only the address bytes; an IPv6 scope id held in the
        // socket address is not part of it.
        const QFIPAddress address(QString::fromLatin1(text));
        // With no socket type in the hints, getaddrinfo may list one address several times, once
        // per type, so repeats are dropped while the order is kept.
        if (address.isValid() && !result.contains(address)) {
            result.append(address);
        }
    }
    return result;
}

QString QFHost::IDNAEncodedString(const QString& name) {
    // Normalizing comes before splitting because it can create separators and ASCII: a fullwidth
    // full stop (U+FF0E) turns into "." and fullwidth letters into plain ones, which then need no
    // encoding.
    const QString normalized = name.normalized(QString::NormalizationForm_KC);
    QString result;
    const bool complete = scanLabels(
        normalized,
        [&result](const QString& label) {
            bool ascii = true;
            for (QChar c : label) {
                // NUL is treated as not ASCII, so a label containing it goes to the encoder
                // instead of being copied.
                if (c.unicode() < 0x0001 || c.unicode() > 0x007f) {
                    ascii = false;
                    break;
                }
            }
            if (ascii) {
                result += label;
                return true;
            }
            // Only labels that need it are encoded: "bücher.example" becomes
            // "xn--bcher-kva.example", with "example" copied unchanged.
            const QString encoded = QFPunycode::encode(label);
            if (encoded.isNull()) {
                // Ends the scan, and the partly built result is thrown away below.
                return false;
            }
            result += QStringLiteral("xn--") + encoded;
            return true;
        },
        [&result](const QString& separators) { result += separators; });
    if (!complete) {
        return QString();
    }
    // A null string means failure, so an empty name must give an empty string that is not null.
    if (result.isNull()) {
        result = QStringLiteral("");
    }
    return result;
}

QString QFHost::IDNADecodedString(const QString& name) {
    QString result;
    scanLabels(
        name,
        [&result](const QString& label) {
            // The prefix is recognized in either case, but the label is passed on with its own
            // case kept. `mid(4)` removes the four prefix characters, which are not part of the
            // Punycode text.
            if (label.toLower().startsWith(QStringLiteral("xn--"))) {
                const QString decoded = QFPunycode::decode(label.mid(4));
                if (!decoded.isNull()) {
                    result += decoded;
                }
            } else {
                result += label;
            }
            return true;
        },
        [&result](const QString& separators) { result += separators; });
    if (result.isNull()) {
        result = QStringLiteral("");
    }
    return result;
}

// Bare Punycode for one label: no normalization, no splitting at dots and no "xn--" prefix, unlike
// `IDNAEncodedString`.
QString QFHost::punycodeEncodedString(const QString& label) {
    return QFPunycode::encode(label);
}

QString QFHost::punycodeDecodedString(const QString& label) {
    return QFPunycode::decode(label);
}

QList<uint> QFHost::longCharactersWithCount(const QString& text) {
    // Surrogate pairs are joined, so the list can be shorter than the string: "a" followed by
    // U+1F600 is three QChars but gives two values, 0x61 and 0x1F600.
    return text.toUcs4();
}
