/** @brief Tests of the ifconfig and route argument readers: masks, forms the host code uses,
 * refusals. */
#include "framework/platform/process/QFToolArguments.h"
#include "tests/support/TestText.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

namespace {

// Expected addresses pass through the parser under test, so the comparisons are of parsed bytes
// and not of spelling.
QByteArray v4(const char* text) {
    return QFToolArguments::parseAddress(QString::fromLatin1(text));
}

} // namespace

TEST(QFToolArgumentsTest, MasksBecomePrefixesOnlyWhenContiguous) {
    const std::vector<std::pair<const char*, int>> cases = {
        {"255.255.255.0", 24}, {"0xffffff00", 24},  {"0.0.0.0", 0},    {"255.255.255.255", 32},
        {"128.0.0.0", 1},      {"255.0.255.0", -1}, {"0xfffffff", -1}, {"garbage", -1}};
    for (const auto& [mask, prefix] : cases) {
        const auto result = QFToolArguments::prefixFromMask(QString::fromLatin1(mask));
        if (prefix < 0) {
            EXPECT_FALSE(result.has_value()) << mask;
        } else {
            // An assertion, because the next line reads the optional.
            ASSERT_TRUE(result.has_value()) << mask;
            EXPECT_EQ(*result, prefix) << mask;
        }
    }
}

TEST(QFToolArgumentsTest, IfconfigListsOfTheInterfaceCode) {
    auto peer =
        QFToolArguments::ifconfig(words("utun10 10.8.0.2 10.8.0.1 netmask 255.255.255.0 add"));
    ASSERT_TRUE(peer.ok()) << peer.error().message.toStdString();
    ASSERT_TRUE(peer.value().address.has_value());
    EXPECT_EQ(peer.value().address->local, v4("10.8.0.2"));
    EXPECT_EQ(peer.value().address->peer, v4("10.8.0.1"));
    EXPECT_EQ(peer.value().address->prefixLength, 24);
    EXPECT_FALSE(peer.value().removeAddress);

    auto layer2 = QFToolArguments::ifconfig(words("vtap0 inet 10.1.0.5 netmask 0xffff0000 add"));
    ASSERT_TRUE(layer2.ok());
    // With a single address the peer stays empty. The hexadecimal mask 0xffff0000 has 16 leading
    // ones and gives the same kind of prefix length as a dotted one.
    EXPECT_TRUE(layer2.value().address->peer.isEmpty());
    EXPECT_EQ(layer2.value().address->prefixLength, 16);

    auto ipv6 = QFToolArguments::ifconfig(words("utun10 inet6 fd00::2/64"));
    ASSERT_TRUE(ipv6.ok());
    EXPECT_EQ(ipv6.value().address->family, AF_INET6);
    EXPECT_EQ(ipv6.value().address->prefixLength, 64);

    // One list may carry several settings, and no address is needed for them; the address then
    // stays unset, so a caller has to test it before use.
    auto combined = QFToolArguments::ifconfig(words("feth1 mtu 1400 up"));
    ASSERT_TRUE(combined.ok());
    EXPECT_EQ(combined.value().mtu, 1400u);
    EXPECT_EQ(combined.value().up, true);
    EXPECT_FALSE(combined.value().address.has_value());

    auto ether = QFToolArguments::ifconfig(words("vtap0 ether 02:00:5e:10:00:01"));
    ASSERT_TRUE(ether.ok());
    // The hardware address is kept as six raw bytes, without the colons of its text form.
    EXPECT_EQ(ether.value().hardwareAddress->toHex(), QByteArray("02005e100001"));

    auto plain6 = QFToolArguments::ifconfig(words("utun10 inet6 fd00::9 prefixlen 96 alias"));
    ASSERT_TRUE(plain6.ok());
    EXPECT_EQ(plain6.value().address->prefixLength, 96);
    // An IPv6 address given without a length gets 64, whereas the explicit "prefixlen 96" above is
    // kept.
    EXPECT_EQ(
        QFToolArguments::ifconfig(words("utun10 inet6 fd00::9")).value().address->prefixLength, 64);

    auto removal = QFToolArguments::ifconfig(words("utun10 inet 10.8.0.2 delete"));
    ASSERT_TRUE(removal.ok());
    EXPECT_TRUE(removal.value().removeAddress);
    // No mask was given, so the IPv4 address counts as a single host, with a prefix length of 32.
    EXPECT_EQ(removal.value().address->prefixLength, 32);
}

TEST(QFToolArgumentsTest, IfconfigRefusesWhatItCannotPerform) {
    // A list is refused as a whole when a part of it is unusable: an MTU of 0 or 70000, a mask
    // with a gap, an address that does not fit the inet6 keyword, two address families in one
    // list, a hardware address of two bytes, a third address, or a prefix length above 128.
    for (const char* list : {"", "utun10 mtu 0", "utun10 mtu 70000", "utun10 mtu x",
                             "utun10 10.0.0.1 netmask 255.0.255.0", "utun10 inet6 10.0.0.1",
                             "utun10 10.0.0.1 fd00::1", "utun10 ether 02:00", "feth0 create",
                             "utun10 10.0.0.1 10.0.0.2 10.0.0.3", "utun10 inet6 fd00::1/129"}) {
        EXPECT_FALSE(QFToolArguments::ifconfig(words(list)).ok()) << list;
    }
}

TEST(QFToolArgumentsTest, RouteListsOfTheRoutingCode) {
    struct Case {
        const char* list;
        QFToolArguments::RouteVerb verb;
        const char* destination;
        int prefix;
        const char* gateway; // "" for none
        const char* interface;
        bool scoped;
        bool isStatic;
        bool reject;
    };
    using V = QFToolArguments::RouteVerb;
    const std::vector<Case> cases = {
        {"add 10.0.0.0 192.168.100.1 -netmask 255.0.0.0", V::Add, "10.0.0.0", 8, "192.168.100.1",
         "", false, true, false},
        {"-n add -net 10.0.0.0 192.168.100.1 -netmask 255.0.0.0", V::Add, "10.0.0.0", 8,
         "192.168.100.1", "", false, true, false},
        {"add 10.9.0.0 10.0.0.1 -netmask 255.255.0.0 -ifscope utun10 -nostatic", V::Add, "10.9.0.0",
         16, "10.0.0.1", "utun10", true, false, false},
        {"delete 10.9.0.0 -netmask 255.255.0.0 -interface utun10", V::Delete, "10.9.0.0", 16, "",
         "utun10", false, true, false},
        {"-n delete 0.0.0.0 -netmask 0.0.0.0 -ifscope utun3", V::Delete, "0.0.0.0", 0, "", "utun3",
         true, true, false},
        {"delete default", V::Delete, "0.0.0.0", 0, "", "", false, true, false},
        {"add -inet6 fd00:1:: fe80::1%utun10 -prefixlen 48", V::Add, "fd00:1::", 48, "fe80::1",
         "utun10", false, true, false},
        {"add -inet6 2001:db8::1 ::1 -prefixlen 32 -reject", V::Add, "2001:db8::", 32, "", "",
         false, true, true},
        {"add -host 203.0.113.7 10.0.0.1", V::Add, "203.0.113.7", 32, "10.0.0.1", "", false, true,
         false},
        {"-n get 203.0.113.7", V::Get, "203.0.113.7", 32, "", "", false, true, false},
        {"add 10.1.2.3/16 utun10", V::Add, "10.1.0.0", 16, "", "utun10", false, true, false},
    };
    for (const Case& c : cases) {
        auto parsed = QFToolArguments::route(words(c.list));
        // Stops the whole test at the first list that is refused, since the result is read right
        // after; the message names the list and the reason.
        ASSERT_TRUE(parsed.ok()) << c.list << ": " << parsed.error().message.toStdString();
        const auto& route = parsed.value();
        EXPECT_EQ(route.verb, c.verb) << c.list;
        EXPECT_EQ(route.route.destination,
                  QFToolArguments::parseAddress(QString::fromLatin1(c.destination)))
            << c.list;
        EXPECT_EQ(route.route.prefixLength, c.prefix) << c.list;
        EXPECT_EQ(route.route.gateway,
                  QFToolArguments::parseAddress(QString::fromLatin1(c.gateway)))
            << c.list;
        EXPECT_EQ(route.interfaceName, QString::fromLatin1(c.interface)) << c.list;
        EXPECT_EQ(route.route.interfaceScoped, c.scoped) << c.list;
        EXPECT_EQ(route.route.isStatic, c.isStatic) << c.list;
        EXPECT_EQ(route.route.reject, c.reject) << c.list;
    }
}

TEST(QFToolArgumentsTest, RouteRefusesMalformedLists) {
    // An option that is not known is an error and is not skipped, so a route is not made with part
    // of the request ignored. The length 40 is beyond the 32 bits of an IPv4 address, and
    // destination and gateway have to be of the same family.
    for (const char* list :
         {"", "add", "flush", "add 10.0.0.0 -netmask 255.0.255.0", "add 10.0.0.0 fd00::1",
          "add -inet6 10.0.0.0 10.0.0.1", "add 10.0.0.0/40 10.0.0.1",
          "add 10.0.0.0 10.0.0.1 -frobnicate", "add -inet6 fd00:: fd00::1 -prefixlen x"}) {
        EXPECT_FALSE(QFToolArguments::route(words(list)).ok()) << list;
    }
}
