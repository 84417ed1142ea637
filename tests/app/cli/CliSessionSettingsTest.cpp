// The command-line client's reading of the engine's control lines and the DNS registration it
// sends for a session.
#include "app/cli/CliSessionSettings.h"

#include "framework/config/QFOstrelleConfiguration.h"

#include <gtest/gtest.h>

namespace {

using Mode = CliSessionSettings::DNSMode;

// The text must parse as a profile, because the tests dereference the result straight away. The
// check is an EXPECT because ASSERT can only be used in functions that return void.
std::unique_ptr<QFOstrelleConfiguration> profile(const QString& text) {
    auto result =
        QFVPNConfiguration::configurationWithData<QFOstrelleConfiguration>(text, QString());
    EXPECT_TRUE(result);
    return result;
}

// Feeds the lines one at a time in the order given and stops short of `completeSession`. Each test
// makes that call itself, so the state of an attempt that never came up can be looked at too.
CliSessionSettings sessionFrom(const QStringList& lines) {
    CliSessionSettings settings;
    for (const QString& line : lines) {
        settings.applyControlLine(line);
    }
    return settings;
}

// The lines the engine writes for a full-DNS tunnel, in its order.
const QStringList kFullTunnelLines{
    QStringLiteral("ServExternalIPv4Address, 198.18.7.1"),
    QStringLiteral("IPv4Address, 10.213.0.2"),
    QStringLiteral("IPv4Mask, 255.255.255.255"),
    QStringLiteral("ServerIPv4Address, 10.213.0.1"),
    QStringLiteral("IPv4Route, 10.213.0.0, 255.255.255.0"),
    QStringLiteral("IPv4Route, 0.0.0.0, 0.0.0.0"),
    QStringLiteral("DNS, 10.213.0.53"),
    QStringLiteral("DNS, 10.213.0.54"),
    QStringLiteral("DNS, 10.213.0.53"),
    QStringLiteral("WINS, 10.213.0.60"),
    QStringLiteral("DNSMode, full"),
    QStringLiteral("Interface, utun3"),
};

TEST(CliSessionSettingsTest, FullTunnelRegistersEveryKeyTheHelperReads) {
    const auto config = profile(
        QStringLiteral("remote vpn.example.test\n"
                       "#tolvane dnsdomain corp.example.test\n#tolvane dnsdomain lab.example.test\n"
                       "#tolvane dnsserver 192.0.2.53\n#tolvane dnsserver 10.213.0.54\n"
                       "#tolvane proxy-http proxy.example.test 3128\n"));
    CliSessionSettings settings = sessionFrom(kFullTunnelLines);
    settings.completeSession(*config);
    EXPECT_EQ(settings.dnsMode(), Mode::Full);
    const QVariantMap expected{
        {QStringLiteral("dnsServers"),
         QStringList{QStringLiteral("192.0.2.53"), QStringLiteral("10.213.0.54"),
                     QStringLiteral("10.213.0.53")}},
        {QStringLiteral("winsServers"), QStringList{QStringLiteral("10.213.0.60")}},
        {QStringLiteral("domain"), QStringLiteral("corp.example.test")},
        {QStringLiteral("searchDomains"),
         QStringList{QStringLiteral("corp.example.test"), QStringLiteral("lab.example.test")}},
        {QStringLiteral("ipv4Gateway"), QStringLiteral("10.213.0.1")},
        {QStringLiteral("ipv6Gateway"), QString()},
        {QStringLiteral("fullDNS"), true},
        {QStringLiteral("vpnServer"), QStringLiteral("198.18.7.1")},
        {QStringLiteral("proxies"),
         QVariantMap{{QStringLiteral("proxy-http"),
                      QVariantList{QStringLiteral("proxy.example.test"), qint64(3128)}}}},
        {QStringLiteral("allTraffic"), QStringLiteral("4")},
        {QStringLiteral("interface"), QStringLiteral("utun3")},
    };
    // `registration` returns an optional, and an empty one never equals a map, so this also checks
    // that there is something to register.
    EXPECT_EQ(settings.registration(*config), expected);
    // The interface alone identifies what is to be removed; none of the registered settings is
    // repeated.
    EXPECT_EQ(settings.removal(),
              (QVariantMap{{QStringLiteral("interface"), QStringLiteral("utun3")}}));
}

// The counterpart of the full tunnel: settings that neither the engine nor the profile supplied
// must still appear in the registration, with empty values of their usual types.
TEST(CliSessionSettingsTest, SplitTunnelWithoutProfileSettings) {
    const auto config = profile(QStringLiteral("remote vpn.example.test\n"));
    CliSessionSettings settings = sessionFrom(
        {QStringLiteral("ServerIPv4Address, 10.213.0.1"),
         QStringLiteral("IPv4Route, 10.213.0.0, 255.255.255.0"), QStringLiteral("DNS, 10.213.0.53"),
         QStringLiteral("DNSMode, split"), QStringLiteral("Interface, utun0")});
    settings.completeSession(*config);
    const auto content = settings.registration(*config);
    // An ASSERT, since the lines below dereference the optional.
    ASSERT_TRUE(content);
    // A key left out of the map would yield an invalid QVariant, which is not equal to an empty
    // string or list, so the comparisons with empty values also prove that the keys are there.
    EXPECT_EQ(content->value(QStringLiteral("fullDNS")), QVariant(false));
    EXPECT_EQ(content->value(QStringLiteral("allTraffic")), QVariant(QString()));
    EXPECT_EQ(content->value(QStringLiteral("domain")), QVariant(QString()));
    EXPECT_EQ(content->value(QStringLiteral("searchDomains")), QVariant(QStringList()));
    EXPECT_EQ(content->value(QStringLiteral("vpnServer")), QVariant(QString()));
    EXPECT_EQ(content->value(QStringLiteral("dnsServers")),
              QVariant(QStringList{QStringLiteral("10.213.0.53")}));
    EXPECT_EQ(content->value(QStringLiteral("proxies")), QVariant(QVariantMap()));
}

// A mode the profile names wins over the pushed one: "off" pushed with "full" in the profile gives
// Full. Without a profile mode the pushed one counts, and with neither, or with a pushed word such
// as "sideways", the result is Split.
TEST(CliSessionSettingsTest, DnsModeFromProfileThenEngineThenSplit) {
    struct Case {
        const char* pushedLine;  // nullptr: the engine sent none
        const char* profileMode; // nullptr: the profile has no "dns"
        Mode expected;
    };
    const Case cases[] = {
        {"DNSMode, full", nullptr, Mode::Full},      {"DNSMode, split", nullptr, Mode::Split},
        {"DNSMode, off", nullptr, Mode::Off},        {nullptr, nullptr, Mode::Split},
        {"DNSMode, sideways", nullptr, Mode::Split}, {"DNSMode, off", "full", Mode::Full},
        {"DNSMode, full", "off", Mode::Off},         {"DNSMode, full", "split", Mode::Split},
        {"DNSMode, split", "unknown", Mode::Split},
    };
    for (const Case& c : cases) {
        QString text = QStringLiteral("remote vpn.example.test\n");
        if (c.profileMode) {
            text += QStringLiteral("#tolvane dns %1\n").arg(QString::fromLatin1(c.profileMode));
        }
        // The interface is given in every case, because without one nothing is registered whatever
        // the mode; a missing registration can then only come from Off.
        QStringList lines{QStringLiteral("DNS, 10.213.0.53"), QStringLiteral("Interface, utun1")};
        if (c.pushedLine) {
            lines.append(QString::fromLatin1(c.pushedLine));
        }
        const auto config = profile(text);
        CliSessionSettings settings = sessionFrom(lines);
        settings.completeSession(*config);
        // Both traces last until the end of the iteration, so a failure below names the pushed
        // line and the profile mode of its case.
        SCOPED_TRACE(c.pushedLine ? c.pushedLine : "no DNSMode line");
        SCOPED_TRACE(c.profileMode ? c.profileMode : "no profile dns");
        EXPECT_EQ(settings.dnsMode(), c.expected);
        // Off means the helper is never told of the session, so there is nothing to remove either;
        // the two optionals must agree with the mode.
        EXPECT_EQ(settings.registration(*config).has_value(), c.expected != Mode::Off);
        EXPECT_EQ(settings.removal().has_value(), c.expected != Mode::Off);
    }
}

TEST(CliSessionSettingsTest, NothingIsRegisteredBeforeTheTunnelIsUpOrWithoutAnInterface) {
    const auto config = profile(QStringLiteral("remote vpn.example.test\n#tolvane dns full\n"));
    // Profile and lines both ask for full DNS, and only the call to `completeSession` is left out.
    // The mode must therefore stay Off until that call, whatever has been read before.
    CliSessionSettings notUp = sessionFrom(kFullTunnelLines);
    EXPECT_EQ(notUp.dnsMode(), Mode::Off) << "an attempt that never came up has nothing to remove";
    EXPECT_FALSE(notUp.registration(*config));
    EXPECT_FALSE(notUp.removal());

    // Drops the last element, which is the Interface line. That line has to stay at the end of
    // `kFullTunnelLines` for this to test what it says.
    CliSessionSettings noInterface =
        sessionFrom(kFullTunnelLines.mid(0, kFullTunnelLines.size() - 1));
    noInterface.completeSession(*config);
    EXPECT_FALSE(noInterface.registration(*config));
    EXPECT_FALSE(noInterface.removal());
}

TEST(CliSessionSettingsTest, MalformedAndUnknownLinesChangeNothing) {
    const auto config = profile(QStringLiteral("remote vpn.example.test\n"));
    CliSessionSettings settings = sessionFrom({
        QStringLiteral("DNS"),                // no value
        QStringLiteral("DNS, "),              // empty value
        QStringLiteral("DNS, 10.213.0.300"),  // not an address
        QStringLiteral("DNS,10.213.0.9"),     // not split at ", "
        QStringLiteral("IPv4Route, 0.0.0.0"), // no mask
        QStringLiteral("IPv4Route, 0.0.0.0, 128.0.0.0"),
        QStringLiteral("Gateway, 10.213.0.1"), // unknown key
        QStringLiteral("Interface"),
        QStringLiteral("Interface, utun2"),
        QStringLiteral("DNSMode, full"),
    });
    EXPECT_FALSE(settings.authenticationFailed());
    settings.completeSession(*config);
    const auto content = settings.registration(*config);
    ASSERT_TRUE(content);
    EXPECT_EQ(content->value(QStringLiteral("dnsServers")), QVariant(QStringList()));
    EXPECT_EQ(content->value(QStringLiteral("allTraffic")), QVariant(QString()));
    EXPECT_EQ(content->value(QStringLiteral("interface")), QVariant(QStringLiteral("utun2")));

    // Unlike a bare "DNS", this key is complete without a value. It takes effect at once, even
    // after the session was completed.
    settings.applyControlLine(QStringLiteral("AUTH_FAILED"));
    EXPECT_TRUE(settings.authenticationFailed());
}

TEST(CliSessionSettingsTest, ProxiesFromTheProfileWithPositivePortsAsNumbers) {
    const auto config =
        profile(QStringLiteral("remote vpn.example.test\n"
                               "#tolvane proxy-automatic http://wpad.example.test/proxy.pac 8080\n"
                               "#tolvane proxy-http old.example.test 1\n"
                               "#tolvane proxy-http web.example.test 8080\n"
                               "#tolvane proxy-https secure.example.test 0\n"
                               "#tolvane proxy-socks socks.example.test abc\n"
                               "#tolvane proxy-other other.example.test 1\n"));
    // The later of two `proxy-http` lines wins, so old.example.test is gone, and `proxy-other` is
    // no known kind and is left out. A port becomes a number only when it is positive, so "0" and
    // "abc" stay text. The port of `proxy-automatic` stays text even though 8080 is positive.
    const QVariantMap expected{
        {QStringLiteral("proxy-automatic"),
         QVariantList{QStringLiteral("http://wpad.example.test/proxy.pac"),
                      QStringLiteral("8080")}},
        {QStringLiteral("proxy-http"),
         QVariantList{QStringLiteral("web.example.test"), qint64(8080)}},
        {QStringLiteral("proxy-https"),
         QVariantList{QStringLiteral("secure.example.test"), QStringLiteral("0")}},
        {QStringLiteral("proxy-socks"),
         QVariantList{QStringLiteral("socks.example.test"), QStringLiteral("abc")}},
    };
    EXPECT_EQ(CliSessionSettings::proxies(*config), expected);
    // A proxy key with no values adds no entry at all, not an empty list. The temporary profile
    // lives until the end of the full expression, so it outlasts the call that reads it.
    EXPECT_EQ(
        CliSessionSettings::proxies(*profile(QStringLiteral("remote a\n#tolvane proxy-http\n"))),
        QVariantMap());
}

} // namespace
