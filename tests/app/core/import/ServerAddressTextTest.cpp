// Server addresses as typed: hosts, ports, and IPv6 literals that are never cut at their colons.
#include "app/core/import/ServerAddressText.h"

#include <gtest/gtest.h>

namespace {

// The tests feed address texts through splitting, port checking and display. Splitting only
// separates the parts and does not judge the ports: "a:b:c:d" passes with the ports b, c and d,
// which the port check would refuse. An IPv6 literal stays whole with or without brackets, but a
// port can follow only the bracketed form, after a colon.
TEST(ServerAddressTextTest, SplitsHostAndPortsAndKeepsIPv6LiteralsWhole) {
    struct Case {
        QString text;
        bool valid;
        QString host;
        QStringList ports;
    } const cases[] = {
        {QStringLiteral("192.0.2.10"), true, QStringLiteral("192.0.2.10"), {}},
        {QStringLiteral("vpn.test:8443:20000"),
         true,
         QStringLiteral("vpn.test"),
         {QStringLiteral("8443"), QStringLiteral("20000")}},
        {QStringLiteral("a:b:c:d"),
         true,
         QStringLiteral("a"),
         {QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d")}},
        {QStringLiteral("[2001:db8::1]"), true, QStringLiteral("2001:db8::1"), {}},
        {QStringLiteral("[2001:db8::1]:8443"),
         true,
         QStringLiteral("2001:db8::1"),
         {QStringLiteral("8443")}},
        {QStringLiteral("2001:db8::1"), true, QStringLiteral("2001:db8::1"), {}},
        {QStringLiteral("[2001:db8::1"), false, {}, {}},
        {QStringLiteral("[2001:db8::1]8443"), false, {}, {}},
        {QStringLiteral("[vpn.test]"), false, {}, {}},
    };
    for (const Case& c : cases) {
        const auto parts = ServerAddressText::split(c.text);
        // A wrong verdict ends the test here, so the condition below skips only rows that are
        // meant to be invalid.
        ASSERT_EQ(parts.has_value(), c.valid) << c.text.toStdString();
        if (parts) {
            EXPECT_EQ(parts->host, c.host) << c.text.toStdString();
            EXPECT_EQ(parts->ports, c.ports) << c.text.toStdString();
        }
    }
}

TEST(ServerAddressTextTest, PortsAreOneTo65535InDigits) {
    for (const char* port : {"1", "443", "65535"}) {
        EXPECT_TRUE(ServerAddressText::isPort(QString::fromLatin1(port))) << port;
    }
    // 65536 is one past the top, and the eleven-digit number must not wrap into range. Signs and
    // spaces, which number parsers often accept, are refused.
    for (const char* port : {"", "0", "65536", "-1", "+80", "8o", "99999999999", " 80"}) {
        EXPECT_FALSE(ServerAddressText::isPort(QString::fromLatin1(port))) << port;
    }
    EXPECT_EQ(ServerAddressText::hostForDisplay(QStringLiteral("2001:db8::1")),
              QStringLiteral("[2001:db8::1]"));
    EXPECT_EQ(ServerAddressText::hostForDisplay(QStringLiteral("vpn.test")),
              QStringLiteral("vpn.test"));
}

} // namespace
