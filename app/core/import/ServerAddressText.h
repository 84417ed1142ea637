/** @brief A server address as the user types it: a host, then ports after ":", with an IPv6
 *  literal in brackets. */
#pragma once

#include <QString>
#include <QStringList>

#include <optional>

/// "host", "host:p1", "host:p1:p2"; an IPv6 literal is written "[2001:db8::1]:p1" and is never
/// cut at its own colons. A bare IPv6 literal is taken whole, with no ports.
///
/// Thread contract: pure functions; any thread.
class ServerAddressText {
public:
    struct Parts {
        QString host;      ///< without brackets
        QStringList ports; ///< the texts after the host, as typed
    };

    /// None for a bracket that is not closed, does not hold an IPv6 address, or is followed by
    /// anything but ":" and ports.
    static std::optional<Parts> split(const QString& text);
    /// Whether `text` is a port: decimal digits only, 1 to 65535.
    static bool isPort(const QString& text);
    /// The host as a URL or address field writes it: an IPv6 literal in brackets.
    static QString hostForDisplay(const QString& host);
};
