/*
 * Checks how the gateway's configuration document becomes control lines for the tunnel. Parsing
 * needs a configuration element with a valid node and drops unusable entries around it. An area
 * covering all addresses sets a flag instead of joining the routes. That flag and the presence of
 * a DNS server together decide the DNS mode: split, full or off.
 */
#include "framework/vpn/QFOstrelleTunnelConfiguration.h"

#include <gtest/gtest.h>

namespace {

// Joins the parts without a line break, because the parser does not match the configuration
// element across one.
QString document(const QString& inner) {
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"utf-8\"?><configuration>") + inner +
           QStringLiteral("</configuration>");
}

const QString kNode = QStringLiteral(
    "<node><ip>10.213.0.2</ip><mask>255.255.255.255</mask><localip>10.213.0.1</localip></node>");

TEST(QFOstrelleTunnelConfigurationTest, ReadsAddressesServersAndRoutesInDocumentOrder) {
    const auto parsed = QFOstrelleTunnelConfiguration::parse(
        document(kNode + QStringLiteral("<dns>10.213.0.53</dns><dns>0.0.0.0</dns><dns>bogus</dns>"
                                        "<wins>10.213.0.54</wins>"
                                        "<area><ip>10.30.0.0</ip><mask>255.255.0.0</mask></area>"
                                        "<area><ip>10.0.0.0</ip><mask>255.0.0.0</mask></area>"
                                        "<area><ip>10.x</ip><mask>255.0.0.0</mask></area>")));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->controlLines(),
              (QStringList{QStringLiteral("IPv4Address, 10.213.0.2"),
                           QStringLiteral("IPv4Mask, 255.255.255.255"),
                           QStringLiteral("ServerIPv4Address, 10.213.0.1"),
                           QStringLiteral("IPv4Route, 10.30.0.0, 255.255.0.0"),
                           QStringLiteral("IPv4Route, 10.0.0.0, 255.0.0.0"),
                           QStringLiteral("DNS, 10.213.0.53"), QStringLiteral("WINS, 10.213.0.54"),
                           QStringLiteral("DNSMode, split")}));
    EXPECT_FALSE(parsed->allTraffic);
    EXPECT_EQ(parsed->dnsMode(), QFOstrelleTunnelConfiguration::Split);
}

TEST(QFOstrelleTunnelConfigurationTest, AllTrafficAreaGivesItsLineLastAndFullDNS) {
    const auto parsed = QFOstrelleTunnelConfiguration::parse(
        document(kNode + QStringLiteral("<area><ip>0.0.0.0</ip><mask>0.0.0.0</mask></area>"
                                        "<area><ip>10.30.0.0</ip><mask>255.255.0.0</mask></area>"
                                        "<dns>10.213.0.53</dns>")));
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->allTraffic);
    ASSERT_EQ(parsed->ipv4Routes.size(), 1);
    const QStringList lines = parsed->controlLines();
    // mid(3) skips the address, mask and server lines. The all-traffic area stands first in the
    // document, yet its line follows the other route.
    EXPECT_EQ(lines.mid(3),
              (QStringList{QStringLiteral("IPv4Route, 10.30.0.0, 255.255.0.0"),
                           QStringLiteral("IPv4Route, 0.0.0.0, 0.0.0.0"),
                           QStringLiteral("DNS, 10.213.0.53"), QStringLiteral("DNSMode, full")}));
}

TEST(QFOstrelleTunnelConfigurationTest, NoDNSServerMeansDNSModeOff) {
    const auto parsed = QFOstrelleTunnelConfiguration::parse(
        document(kNode + QStringLiteral("<area><ip>0.0.0.0</ip><mask>0.0.0.0</mask></area>")));
    ASSERT_TRUE(parsed);
    // The missing server outweighs the all-traffic area, which would otherwise give the full mode.
    EXPECT_EQ(parsed->controlLines().last(), QStringLiteral("DNSMode, off"));
}

TEST(QFOstrelleTunnelConfigurationTest, RefusesDocumentsWithoutAValidNode) {
    // The entries fail for different reasons: a wrong opening tag, no node, a node without
    // localip, an octet of 300, line breaks in two places, and an empty text. Unlike a bad DNS
    // server or area, a bad node refuses the whole document.
    const QString invalid[] = {
        QStringLiteral("<config>") + kNode + QStringLiteral("</configuration>"),
        document(QStringLiteral("<dns>10.213.0.53</dns>")),
        document(QStringLiteral("<node><ip>10.213.0.2</ip><mask>255.255.255.255</mask></node>")),
        document(QStringLiteral("<node><ip>10.213.0.300</ip><mask>255.255.255.255</mask>"
                                "<localip>10.213.0.1</localip></node>")),
        // A line break inside the element: "." does not cross it.
        QStringLiteral("<configuration>\n") + kNode + QStringLiteral("</configuration>"),
        QStringLiteral("<configuration><node><ip>10.213.0.2</ip>\n<mask>255.255.255.255</mask>"
                       "<localip>10.213.0.1</localip></node></configuration>"),
        QString(),
    };
    for (const QString& text : invalid) {
        SCOPED_TRACE(text.toStdString());
        EXPECT_FALSE(QFOstrelleTunnelConfiguration::parse(text));
    }
}

} // namespace
