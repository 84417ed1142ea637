/** @brief Reads the lines the OpenVPN program logs on its standard output: their level, and the
 *  routes it adds. */
#include "helper/openvpn/routes/QFOpenVPNLogLine.h"

#include "framework/platform/process/QFToolArguments.h"

#include <QStringList>

#include <sys/socket.h>

namespace {

/// The kernel's metric for a route added without one: IPv6 routes get the user default.
constexpr quint32 kIPv6DefaultMetric = 1024;

bool allDigits(QStringView text) {
    if (text.isEmpty()) {
        return false;
    }
    for (const QChar character : text) {
        if (!character.isDigit()) {
            return false;
        }
    }
    return true;
}

} // namespace

std::optional<int> QFOpenVPNLogLine::level(const QString& line) {
    // "<seconds>.<microseconds> <flags in hexadecimal> <message>"
    const qsizetype firstSpace = line.indexOf(QLatin1Char(' '));
    const qsizetype secondSpace =
        firstSpace < 0 ? -1 : line.indexOf(QLatin1Char(' '), firstSpace + 1);
    if (secondSpace < 0) {
        return std::nullopt;
    }
    const QStringView time = QStringView(line).left(firstSpace);
    const qsizetype dot = time.indexOf(QLatin1Char('.'));
    if (dot < 0 || !allDigits(time.left(dot)) || !allDigits(time.mid(dot + 1))) {
        return std::nullopt;
    }
    bool ok = false;
    const QStringView flags = QStringView(line).mid(firstSpace + 1, secondSpace - firstSpace - 1);
    const qulonglong value = flags.size() <= 8 ? flags.toULongLong(&ok, 16) : 0;
    if (!ok) {
        return std::nullopt;
    }
    return static_cast<int>(value & 0x0FU);
}

std::optional<QFOpenVPNLogLine::RouteAddition>
QFOpenVPNLogLine::routeAddition(const QString& line) {
    // "net_route_v4_add: <network>/<prefix> via <gateway> dev <device|[NULL]> table <t> metric <m>"
    static const QString kIPv4 = QStringLiteral("net_route_v4_add: ");
    static const QString kIPv6 = QStringLiteral("net_route_v6_add: ");
    qsizetype start = line.indexOf(kIPv4);
    const int family = start >= 0 ? AF_INET : AF_INET6;
    if (start < 0) {
        start = line.indexOf(kIPv6);
    }
    if (start < 0) {
        return std::nullopt;
    }
    const QStringList words = line.mid(start + kIPv4.size()).split(QLatin1Char(' '));
    if (words.size() != 9 || words[1] != QStringLiteral("via") ||
        words[3] != QStringLiteral("dev") || words[5] != QStringLiteral("table") ||
        words[7] != QStringLiteral("metric")) {
        return std::nullopt;
    }
    const qsizetype slash = words[0].indexOf(QLatin1Char('/'));
    bool prefixOk = false;
    bool tableOk = false;
    bool metricOk = false;
    const int prefix = slash < 0 ? -1 : words[0].mid(slash + 1).toInt(&prefixOk);
    const int table = words[6].toInt(&tableOk);
    const int metric = words[8].toInt(&metricOk);
    const QByteArray network = QFToolArguments::parseAddress(words[0].left(slash));
    const QByteArray gateway = QFToolArguments::parseAddress(words[2]);
    const int size = family == AF_INET ? 4 : 16;
    // Table 0 is the program's word for the main table; another table is none of the host's
    // everyday routing.
    if (!prefixOk || !tableOk || !metricOk || table != 0 || metric < -1 || network.size() != size ||
        gateway.size() != size || prefix < 0 || prefix > size * 8) {
        return std::nullopt;
    }
    RouteAddition addition;
    addition.route.family = family;
    addition.route.destination = network;
    addition.route.prefixLength = prefix;
    // A gateway of zeros is none: the route reaches its network on the device.
    if (gateway.count('\0') != gateway.size()) {
        addition.route.gateway = gateway;
    }
    addition.route.metric = metric >= 0          ? static_cast<quint32>(metric)
                            : family == AF_INET6 ? kIPv6DefaultMetric
                                                 : 0;
    if (words[4] != QStringLiteral("[NULL]")) {
        addition.device = words[4];
    }
    return addition;
}

bool QFOpenVPNLogLine::foundInPlace(const QString& line) {
    return line.contains(
        QStringLiteral("NOTE: Linux route add command failed because route exists"));
}
