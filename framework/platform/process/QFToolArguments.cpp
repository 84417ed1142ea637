/** @brief Argument lists of ifconfig(8) and route(8) read into the changes they ask for. */
#include "framework/platform/process/QFToolArguments.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>

namespace {

// Argument errors take the same "posix" form as failed system calls, with EINVAL as the code and
// the tool's name before the reason.
QFError usage(const QString& tool, const QString& why) {
    return QFError{QStringLiteral("posix"), EINVAL, tool + QStringLiteral(": ") + why};
}

bool isAddress(const QString& text) {
    return !QFToolArguments::parseAddress(text).isEmpty();
}

// "address/prefix" split into its parts; prefix -1 when there is none.
std::pair<QString, int> splitPrefix(const QString& text, bool* ok) {
    *ok = true;
    const qsizetype slash = text.indexOf(QLatin1Char('/'));
    if (slash < 0) {
        return {text, -1};
    }
    const int prefix = text.mid(slash + 1).toInt(ok);
    return {text.left(slash), prefix};
}

// The full length of an address in bits: the prefix of a route to a single host, and the upper
// limit for a given prefix.
int hostPrefix(int family) {
    return family == AF_INET ? 32 : 128;
}

// Network masks of the address classes, which route(8) assumes for a -net without a mask.
int classfulPrefix(const QByteArray& address) {
    const auto first = static_cast<unsigned char>(address[0]);
    if (address.count('\0') == address.size()) {
        return 0;
    }
    if (first < 128) {
        return 8;
    }
    return first < 192 ? 16 : 24;
}

QByteArray masked(QByteArray address, int prefix) {
    for (int bit = prefix; bit < address.size() * 8; ++bit) {
        address[bit / 8] = static_cast<char>(address[bit / 8] & ~(0x80 >> (bit % 8)));
    }
    return address;
}

} // namespace

// Returns the address in network byte order. The length of the result tells the family throughout
// this code: 4 bytes for IPv4, 16 for IPv6, none for text that is neither. inet_pton wants all
// four decimal parts, so a short form such as "10.1" is refused, and host names are not looked up.
QByteArray QFToolArguments::parseAddress(const QString& text) {
    const QByteArray bytes = text.toLatin1();
    unsigned char buffer[16];
    if (inet_pton(AF_INET, bytes.constData(), buffer) == 1) {
        return QByteArray(reinterpret_cast<const char*>(buffer), 4);
    }
    if (inet_pton(AF_INET6, bytes.constData(), buffer) == 1) {
        return QByteArray(reinterpret_cast<const char*>(buffer), 16);
    }
    return {};
}

std::optional<int> QFToolArguments::prefixFromMask(const QString& text) {
    quint32 mask = 0;
    if (text.startsWith(QStringLiteral("0x"), Qt::CaseInsensitive)) {
        bool ok = false;
        const qulonglong value = text.mid(2).toULongLong(&ok, 16);
        // Ten characters are "0x" and eight digits, the most that a 32-bit mask needs.
        if (!ok || text.size() > 10 || value > 0xffffffffULL) {
            return std::nullopt;
        }
        mask = static_cast<quint32>(value);
    } else {
        const QByteArray bytes = parseAddress(text);
        if (bytes.size() != 4) {
            return std::nullopt;
        }
        // Shifts each byte in from the right, through unsigned char so that a byte such as 255
        // does not spread its sign over the higher bits.
        for (const char byte : bytes) {
            mask = (mask << 8) | static_cast<unsigned char>(byte);
        }
    }
    int prefix = 0;
    while (prefix < 32 && (mask & (0x80000000u >> prefix)) != 0) {
        ++prefix;
    }
    if (prefix < 32 && (mask << prefix) != 0) {
        return std::nullopt; // bits after the first zero
    }
    return prefix;
}

// Returns six bytes, or an empty array for anything else. Each part may have one or two
// hexadecimal digits, so "2:0:0:a:b:c" is read as 02:00:00:0a:0b:0c.
QByteArray QFToolArguments::parseHardwareAddress(const QString& text) {
    const QStringList parts = text.split(QLatin1Char(':'));
    if (parts.size() != 6) {
        return {};
    }
    QByteArray result;
    for (const QString& part : parts) {
        bool ok = false;
        const uint value = part.toUInt(&ok, 16);
        if (!ok || part.isEmpty() || part.size() > 2 || value > 0xff) {
            return {};
        }
        result.append(static_cast<char>(value));
    }
    return result;
}

QFResult<QFToolArguments::Ifconfig> QFToolArguments::ifconfig(const QStringList& arguments) {
    const QString tool = QStringLiteral("ifconfig");
    if (arguments.isEmpty() || arguments.first().isEmpty()) {
        return usage(tool, QStringLiteral("no interface named"));
    }
    Ifconfig command;
    command.name = arguments.first();
    QFAddressRecord address;
    bool haveAddress = false;
    bool havePeer = false;
    int maskPrefix = -1;
    int family = 0;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& word = arguments[i];
        // A keyword that needs a value but stands last matches none of its branches. It falls
        // through to the address branch or the final one and is reported as an unsupported
        // argument, so `arguments[i + 1]` is never read past the end.
        const bool hasNext = i + 1 < arguments.size();
        if (word == QStringLiteral("up") || word == QStringLiteral("down")) {
            command.up = word == QStringLiteral("up");
        } else if (word == QStringLiteral("mtu") && hasNext) {
            bool ok = false;
            const int mtu = arguments[++i].toInt(&ok);
            if (!ok || mtu <= 0 || mtu > 65535) {
                return usage(tool, QStringLiteral("invalid mtu ") + arguments[i]);
            }
            command.mtu = static_cast<quint32>(mtu);
        } else if ((word == QStringLiteral("ether") || word == QStringLiteral("lladdr")) &&
                   hasNext) {
            const QByteArray hardware = parseHardwareAddress(arguments[++i]);
            if (hardware.isEmpty()) {
                return usage(tool, QStringLiteral("invalid link address ") + arguments[i]);
            }
            command.hardwareAddress = hardware;
        } else if (word == QStringLiteral("inet")) {
            family = AF_INET;
        } else if (word == QStringLiteral("inet6")) {
            family = AF_INET6;
        } else if ((word == QStringLiteral("netmask") || word == QStringLiteral("prefixlen")) &&
                   hasNext) {
            // Starts as true because only the prefixlen case sets it; a bad netmask shows as an
            // empty `prefix` instead.
            bool ok = true;
            const std::optional<int> prefix = word == QStringLiteral("netmask")
                                                  ? prefixFromMask(arguments[i + 1])
                                                  : std::optional<int>(arguments[i + 1].toInt(&ok));
            if (!prefix || !ok) {
                return usage(tool, QStringLiteral("invalid ") + word + QLatin1Char(' ') +
                                       arguments[i + 1]);
            }
            maskPrefix = *prefix;
            ++i;
        } else if (word == QStringLiteral("add") || word == QStringLiteral("alias")) {
            command.removeAddress = false;
        } else if (word == QStringLiteral("delete") || word == QStringLiteral("-alias")) {
            command.removeAddress = true;
        } else if (word == QStringLiteral("broadcast") && hasNext) {
            ++i; // the kernel derives the broadcast address itself
        } else if (!haveAddress || !havePeer) {
            // A word that is no keyword must be an address: the first is the local one, the second
            // the peer. Once both are set, a further such word is an error.
            bool ok = true;
            const auto [text, prefix] = splitPrefix(word, &ok);
            const QByteArray bytes = parseAddress(text);
            if (!ok || bytes.isEmpty()) {
                return usage(tool, QStringLiteral("unsupported argument ") + word);
            }
            if (!haveAddress) {
                address.local = bytes;
                address.family = bytes.size() == 4 ? AF_INET : AF_INET6;
                // Shares `maskPrefix` with netmask and prefixlen, so the one that comes last in
                // the list wins.
                if (prefix >= 0) {
                    maskPrefix = prefix;
                }
                haveAddress = true;
            } else {
                address.peer = bytes;
                havePeer = true;
            }
        } else {
            return usage(tool, QStringLiteral("unsupported argument ") + word);
        }
    }
    if (haveAddress) {
        // Checked after the loop, as "inet" or "inet6" may stand before or after the address.
        if (family != 0 && family != address.family) {
            return usage(tool, QStringLiteral("address of the wrong family"));
        }
        if (!address.peer.isEmpty() && address.peer.size() != address.local.size()) {
            return usage(tool, QStringLiteral("peer of the wrong family"));
        }
        const int bits = static_cast<int>(address.local.size()) * 8;
        // Without a mask an IPv6 address gets the usual /64 (as ifconfig(8) gives it); an IPv4
        // address covers only itself, or only its peer on a point-to-point link.
        address.prefixLength = maskPrefix >= 0              ? maskPrefix
                               : address.family == AF_INET6 ? 64
                                                            : bits;
        // Catches, for example, "prefixlen 64" given with an IPv4 address, which has only 32 bits.
        if (address.prefixLength > bits) {
            return usage(tool, QStringLiteral("prefix too long"));
        }
        command.address = address;
    } else if (family != 0 || maskPrefix >= 0) {
        // A family or a mask means nothing without an address, while a list such as "utun3 up" is
        // complete without one.
        return usage(tool, QStringLiteral("no address given"));
    }
    return command;
}

// Works in two stages. The loop takes the options before the verb, then the modifiers, and gathers
// the other words in `positional` as destination, gateway and mask. The destination is worked out
// after that, because its prefix and family depend on modifiers that may come anywhere after the
// verb.
QFResult<QFToolArguments::Route> QFToolArguments::route(const QStringList& arguments) {
    const QString tool = QStringLiteral("route");
    Route command;
    bool haveVerb = false;
    bool isNet = false;
    bool isHost = false;
    int family = 0;
    int prefix = -1;
    QStringList positional;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& word = arguments[i];
        const bool hasNext = i + 1 < arguments.size();
        if (!haveVerb) {
            // These options are taken only before the verb; after it they are refused as
            // unsupported modifiers. "-q" and "-v" are accepted without effect.
            if (word == QStringLiteral("-n") || word == QStringLiteral("-q") ||
                word == QStringLiteral("-v")) {
                command.numeric = command.numeric || word == QStringLiteral("-n");
                continue;
            }
            if (word == QStringLiteral("add")) {
                command.verb = RouteVerb::Add;
            } else if (word == QStringLiteral("delete")) {
                command.verb = RouteVerb::Delete;
            } else if (word == QStringLiteral("get")) {
                command.verb = RouteVerb::Get;
            } else {
                return usage(tool, QStringLiteral("unsupported command ") + word);
            }
            haveVerb = true;
        } else if (word == QStringLiteral("-net")) {
            isNet = true;
        } else if (word == QStringLiteral("-host")) {
            isHost = true;
        } else if (word == QStringLiteral("-inet")) {
            family = AF_INET;
        } else if (word == QStringLiteral("-inet6")) {
            family = AF_INET6;
        } else if (word == QStringLiteral("-netmask") && hasNext) {
            const std::optional<int> value = prefixFromMask(arguments[++i]);
            if (!value) {
                return usage(tool, QStringLiteral("invalid netmask ") + arguments[i]);
            }
            prefix = *value;
        } else if (word == QStringLiteral("-prefixlen") && hasNext) {
            bool ok = false;
            prefix = arguments[++i].toInt(&ok);
            if (!ok || prefix < 0) {
                return usage(tool, QStringLiteral("invalid prefix length ") + arguments[i]);
            }
        } else if ((word == QStringLiteral("-interface") || word == QStringLiteral("-iface")) &&
                   hasNext) {
            command.interfaceName = arguments[++i];
        } else if (word == QStringLiteral("-ifscope") && hasNext) {
            // Names the interface as "-interface" does and also marks the route as scoped, which
            // lets a discarding route keep its interface at the end.
            command.interfaceName = arguments[++i];
            command.route.interfaceScoped = true;
        } else if (word == QStringLiteral("-static")) {
            command.route.isStatic = true;
        } else if (word == QStringLiteral("-nostatic")) {
            command.route.isStatic = false;
        } else if (word == QStringLiteral("-reject")) {
            command.route.reject = true;
        } else if (word == QStringLiteral("-blackhole")) {
            command.route.blackhole = true;
        } else if (word == QStringLiteral("-metric") && hasNext) {
            // Not route(8)'s: a route of a higher metric gives way to one of the same network with
            // a lower metric, and takes over when that one goes.
            bool ok = false;
            command.route.metric = arguments[++i].toUInt(&ok);
            if (!ok) {
                return usage(tool, QStringLiteral("invalid metric ") + arguments[i]);
            }
        } else if (word == QStringLiteral("-onlink")) {
            // Not route(8)'s either: the gateway is on the link named by -interface, though no
            // route of that link covers it.
            command.route.onlink = true;
        } else if (word.startsWith(QLatin1Char('-'))) {
            // Also reached by a modifier that needs a value but stands last, such as a closing
            // "-netmask".
            return usage(tool, QStringLiteral("unsupported modifier ") + word);
        } else {
            positional.append(word);
        }
    }
    if (!haveVerb || positional.isEmpty() || positional.size() > 3) {
        return usage(tool, QStringLiteral("a command and a destination are required"));
    }
    // Destination: "default", an address, or an address with "/prefix".
    QString destination = positional[0];
    if (destination == QStringLiteral("default")) {
        // "default" has no family of its own: it is IPv4 unless "-inet6" was given.
        destination = family == AF_INET6 ? QStringLiteral("::") : QStringLiteral("0.0.0.0");
        prefix = 0;
    }
    bool ok = true;
    const auto [destinationText, destinationPrefix] = splitPrefix(destination, &ok);
    QByteArray destinationBytes = parseAddress(destinationText);
    if (!ok || destinationBytes.isEmpty()) {
        return usage(tool, QStringLiteral("bad destination ") + positional[0]);
    }
    const int destinationFamily = destinationBytes.size() == 4 ? AF_INET : AF_INET6;
    if (family != 0 && family != destinationFamily) {
        return usage(tool, QStringLiteral("destination of the wrong family"));
    }
    // A prefix written with the destination overrides "-netmask" and "-prefixlen", wherever they
    // stood.
    if (destinationPrefix >= 0) {
        prefix = destinationPrefix;
    }
    if (isHost) {
        prefix = hostPrefix(destinationFamily);
    } else if (prefix < 0) {
        prefix = !isNet                         ? hostPrefix(destinationFamily)
                 : destinationFamily == AF_INET ? classfulPrefix(destinationBytes)
                                                : 64;
    }
    if (prefix > hostPrefix(destinationFamily)) {
        return usage(tool, QStringLiteral("prefix too long"));
    }
    command.route.family = destinationFamily;
    command.route.prefixLength = prefix;
    command.route.destination = masked(destinationBytes, prefix);
    if (positional.size() >= 2) {
        // The gateway; an IPv6 one may carry its link's name as a zone ("fe80::1%utun3").
        QString gateway = positional[1];
        const qsizetype zone = gateway.indexOf(QLatin1Char('%'));
        if (zone >= 0) {
            // An interface named by a modifier takes precedence over the zone. The zone is cut off
            // in either case, as inet_pton does not accept one.
            if (command.interfaceName.isEmpty()) {
                command.interfaceName = gateway.mid(zone + 1);
            }
            gateway.truncate(zone);
        }
        const QByteArray gatewayBytes = parseAddress(gateway);
        if (gatewayBytes.isEmpty() && command.verb != RouteVerb::Get && !isAddress(gateway) &&
            command.interfaceName.isEmpty()) {
            // route(8) also takes an interface name in the gateway's place with -interface.
            command.interfaceName = gateway;
        } else if (gatewayBytes.size() != destinationBytes.size()) {
            // Also the result for a gateway that is no address when the interface is already
            // known: its bytes are empty, and the destination's never are.
            return usage(tool, QStringLiteral("gateway of the wrong family ") + positional[1]);
        } else {
            command.route.gateway = gatewayBytes;
        }
    }
    if (positional.size() == 3) {
        // A trailing mask in the old positional form.
        const std::optional<int> value = prefixFromMask(positional[2]);
        // The old form exists for IPv4 only; an IPv6 destination with a third word is refused.
        if (!value || destinationFamily != AF_INET) {
            return usage(tool, QStringLiteral("invalid netmask ") + positional[2]);
        }
        command.route.prefixLength = *value;
        command.route.destination = masked(destinationBytes, *value);
    }
    if (command.route.reject || command.route.blackhole) {
        // The kernel refuses a gateway or an interface on routes that only discard; a scoped one
        // keeps its interface, which names its table.
        command.route.gateway.clear();
        if (!command.route.interfaceScoped) {
            command.interfaceName.clear();
        }
    }
    return command;
}
