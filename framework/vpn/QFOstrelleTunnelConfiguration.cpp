/*
 * Turns the server's configuration reply into typed settings and those settings into text lines.
 * parse narrows the text step by step, from the configuration element to its first node to that
 * node's address triple, and gives up at the first of these that fails; servers and areas are
 * optional and are filtered entry by entry. controlLines then writes out what parse kept, with the
 * DNS mode worked out by dnsMode from the server list and the all-traffic flag.
 */
#include "framework/vpn/QFOstrelleTunnelConfiguration.h"

#include <QRegularExpression>

namespace {

const QString kAnyIPv4 = QStringLiteral("0.0.0.0");

/// Valid addresses of every match of `pattern`, skipping the unspecified address.
QList<QFIPAddress> serverAddresses(const QRegularExpression& pattern, const QString& text) {
    // Document order and duplicates are kept, so controlLines writes one line for each entry that
    // passes.
    QList<QFIPAddress> kept;
    QRegularExpressionMatchIterator matches = pattern.globalMatch(text);
    while (matches.hasNext()) {
        const QString value = matches.next().captured(1);
        const QFIPAddress address(value);
        if (address.isValid() && value != kAnyIPv4) {
            kept.append(address);
        }
    }
    return kept;
}

} // namespace

std::optional<QFOstrelleTunnelConfiguration>
QFOstrelleTunnelConfiguration::parse(const QString& reply) {
    // The patterns are static so that they are compiled once. Their lazy groups end at the first
    // closing tag; a greedy group would run on to the last one and merge neighbouring elements.
    static const QRegularExpression configurationPattern(
        QStringLiteral("<configuration>(.+?)</configuration>"));
    static const QRegularExpression nodePattern(QStringLiteral("<node>(.+?)</node>"));
    // The three elements must come in this order, though others may stand between them.
    static const QRegularExpression triplePattern(
        QStringLiteral("<ip>(.+?)</ip>.*?<mask>(.+?)</mask>.*?<localip>(.+?)</localip>"));
    static const QRegularExpression dnsPattern(QStringLiteral("<dns>(.+?)</dns>"));
    static const QRegularExpression winsPattern(QStringLiteral("<wins>(.+?)</wins>"));
    static const QRegularExpression areaPattern(
        QStringLiteral("<area>.*?<ip>(.+?)</ip>.*?<mask>(.+?)</mask>.*?</area>"));

    const QRegularExpressionMatch configurationMatch = configurationPattern.match(reply);
    if (!configurationMatch.hasMatch()) {
        return std::nullopt;
    }
    const QString configuration = configurationMatch.captured(1);
    // The triple is searched for only inside the first node, so that the ip and mask of an area
    // elsewhere in the configuration are not taken for the tunnel's own.
    const QRegularExpressionMatch nodeMatch = nodePattern.match(configuration);
    if (!nodeMatch.hasMatch()) {
        return std::nullopt;
    }
    const QRegularExpressionMatch triple = triplePattern.match(nodeMatch.captured(1));
    if (!triple.hasMatch()) {
        return std::nullopt;
    }

    QFOstrelleTunnelConfiguration result;
    result.ipv4Address = QFIPAddress(triple.captured(1));
    result.mask = QFIPAddress(triple.captured(2));
    result.serverInternalIPv4Address = QFIPAddress(triple.captured(3));
    if (!result.ipv4Address.isValid() || !result.mask.isValid() ||
        !result.serverInternalIPv4Address.isValid()) {
        return std::nullopt;
    }
    // Servers are collected from the whole configuration element, inside or outside the node.
    result.dnsServers = serverAddresses(dnsPattern, configuration);
    result.winsServers = serverAddresses(winsPattern, configuration);

    QRegularExpressionMatchIterator areas = areaPattern.globalMatch(configuration);
    while (areas.hasNext()) {
        const QRegularExpressionMatch area = areas.next();
        const QString addressText = area.captured(1);
        const QString maskText = area.captured(2);
        if (addressText == kAnyIPv4 && maskText == kAnyIPv4) {
            result.allTraffic = true;
            continue;
        }
        const QFIPAddress address(addressText);
        const QFIPAddress mask(maskText);
        if (address.isValid() && mask.isValid()) {
            result.ipv4Routes.append({address, mask});
        }
    }
    return result;
}

QFOstrelleTunnelConfiguration::DNSMode QFOstrelleTunnelConfiguration::dnsMode() const {
    if (dnsServers.isEmpty()) {
        return Off;
    }
    return allTraffic ? Full : Split;
}

QStringList QFOstrelleTunnelConfiguration::controlLines() const {
    const QString separator = QStringLiteral(", ");
    QStringList lines;
    lines.append(QStringLiteral("IPv4Address, ") + ipv4Address.address());
    lines.append(QStringLiteral("IPv4Mask, ") + mask.address());
    lines.append(QStringLiteral("ServerIPv4Address, ") + serverInternalIPv4Address.address());
    for (const auto& [network, networkMask] : ipv4Routes) {
        lines.append(QStringLiteral("IPv4Route, ") + network.address() + separator +
                     networkMask.address());
    }
    // Written from the flag, because parse leaves this route out of ipv4Routes.
    if (allTraffic) {
        lines.append(QStringLiteral("IPv4Route, 0.0.0.0, 0.0.0.0"));
    }
    for (const QFIPAddress& server : dnsServers) {
        lines.append(QStringLiteral("DNS, ") + server.address());
    }
    for (const QFIPAddress& server : winsServers) {
        lines.append(QStringLiteral("WINS, ") + server.address());
    }
    switch (dnsMode()) {
    case Full:
        lines.append(QStringLiteral("DNSMode, full"));
        break;
    case Split:
        lines.append(QStringLiteral("DNSMode, split"));
        break;
    case Off:
        lines.append(QStringLiteral("DNSMode, off"));
        break;
    }
    return lines;
}
