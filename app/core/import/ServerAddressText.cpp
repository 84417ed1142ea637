/*
 * Separates a typed server address into a host and its port texts, checks single ports and writes
 * a host back for display. Splitting does not check the ports, so callers pass each one to
 * `isPort`.
 */
#include "app/core/import/ServerAddressText.h"

#include <QHostAddress>

namespace {

bool isIPv6(const QString& text) {
    QHostAddress address;
    return address.setAddress(text) && address.protocol() == QAbstractSocket::IPv6Protocol;
}

} // namespace

std::optional<ServerAddressText::Parts> ServerAddressText::split(const QString& text) {
    Parts parts;
    if (text.startsWith(QLatin1Char('['))) {
        const qsizetype close = text.indexOf(QLatin1Char(']'));
        // Brackets must enclose an IPv6 address: "[::1]:443" gives host "::1" and port "443",
        // while "[]", "[name]" and "[::1]443" give none.
        if (close < 0 || !isIPv6(text.mid(1, close - 1))) {
            return std::nullopt;
        }
        parts.host = text.mid(1, close - 1);
        const QString rest = text.mid(close + 1);
        if (rest.isEmpty()) {
            return parts;
        }
        if (!rest.startsWith(QLatin1Char(':'))) {
            return std::nullopt;
        }
        parts.ports = rest.mid(1).split(QLatin1Char(':'));
        return parts;
    }
    // A bare IPv6 address is taken whole, so "2001:db8::1:443" is all host; a port needs the
    // brackets. "name:443:8443" also has two colons but is no address and is split below.
    if (text.count(QLatin1Char(':')) >= 2 && isIPv6(text)) {
        parts.host = text;
        return parts;
    }
    parts.ports = text.split(QLatin1Char(':'));
    parts.host = parts.ports.takeFirst();
    return parts;
}

bool ServerAddressText::isPort(const QString& text) {
    // Five characters at most keep `toInt` from overflowing, and the digit test refuses signs and
    // spaces. "00080" passes as 80; "0" and "65536" fail the range.
    if (text.isEmpty() || text.size() > 5) {
        return false;
    }
    for (const QChar character : text) {
        if (character < QLatin1Char('0') || character > QLatin1Char('9')) {
            return false;
        }
    }
    const int value = text.toInt();
    return value >= 1 && value <= 65535;
}

QString ServerAddressText::hostForDisplay(const QString& host) {
    // Expects a host without brackets, as `split` returns it; a colon marks it as IPv6.
    return host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
}
