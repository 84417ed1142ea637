/** @brief Tests of QFIPAddress: parsing, the hexadecimal IPv4 rule, text forms and socket
 * addresses. */
#include "framework/core/addresses/QFIPAddress.h"

#include "tests/support/TestNames.h"

#include <gtest/gtest.h>

#include <QSet>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

namespace {

// Checks the ways into and out of QFIPAddress: text, raw bytes, socket addresses and a coder map
// going in, canonical text, reverse-lookup names and socket addresses coming out. The parse table
// runs each text through both the factory and the constructor, which report failure differently.
// Later tests pin down what each source leaves in the stored socket address. Equality and hashing
// are then checked against the canonical text.
struct ParseCase {
    const char* text;
    int version;           // 0: not an address
    const char* canonical; // canonical text when valid
};

class QFIPAddressParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(QFIPAddressParseTest, ParsesAndPrintsCanonicalText) {
    const ParseCase& c = GetParam();
    const QString text = QString::fromUtf8(c.text);
    const std::optional<QFIPAddress> address = QFIPAddress::ipAddressWithAddress(text);
    const QFIPAddress constructed(text);
    // The constructor cannot fail, so it leaves an object with version 0 and null text; the
    // factory returns no value for the same input.
    EXPECT_EQ(constructed.ipVersion(), c.version);
    if (c.version == 0) {
        EXPECT_FALSE(address.has_value());
        EXPECT_FALSE(constructed.isValid());
        EXPECT_TRUE(constructed.address().isNull());
        return;
    }
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(address->ipVersion(), c.version);
    EXPECT_EQ(address->address(), QString::fromLatin1(c.canonical));
    EXPECT_EQ(address->description(), address->address());
}

// The hexadecimal form needs exactly eight digits, lower case, with or without a lower-case 0x. A
// purely decimal text of that length qualifies too: 19216801 is split into 19, 21, 68 and 01,
// which gives 25.33.104.1.
INSTANTIATE_TEST_SUITE_P(
    Table, QFIPAddressParseTest,
    ::testing::Values(
        ParseCase{"192.168.1.1", 4, "192.168.1.1"}, ParseCase{"0xc0a80101", 4, "192.168.1.1"},
        ParseCase{"c0a80101", 4, "192.168.1.1"}, ParseCase{"0Xc0a80101", 0, ""}, // upper-case X
        ParseCase{"0xC0A80101", 0, ""},                              // upper-case digits
        ParseCase{"C0A80101", 0, ""}, ParseCase{"0xc0a8010", 0, ""}, // seven digits
        ParseCase{"c0a8010", 0, ""},
        ParseCase{"19216801", 4, "25.33.104.1"}, // decimal digits read as hexadecimal
        ParseCase{"::ffff:1.2.3.4", 6, "::ffff:1.2.3.4"},
        ParseCase{"2001:DB8:0:0:0:0:0:1", 6, "2001:db8::1"}, ParseCase{"::", 6, "::"},
        ParseCase{"0.0.0.0", 4, "0.0.0.0"}, ParseCase{"1.2.3", 0, ""},
        ParseCase{"1.2.3.256", 0, ""}, ParseCase{"01.2.3.4", 0, ""}, ParseCase{" 1.2.3.4", 0, ""},
        ParseCase{"example.com", 0, ""}, ParseCase{"", 0, ""},
        ParseCase{"1.2.3.4\xef\xbc\x8e", 0, ""}, // trailing fullwidth dot
        ParseCase{"fe80::1%eth0", 0, ""}),
    [](const ::testing::TestParamInfo<ParseCase>& info) {
        return testNameFromText(info.param.text, info.index);
    });

TEST(QFIPAddressTest, EmbeddedNulDoesNotHideTrailingText) {
    QString text = QStringLiteral("1.2.3.4");
    text += QChar(0);
    text += QStringLiteral("garbage");
    EXPECT_FALSE(QFIPAddress(text).isValid());
    EXPECT_FALSE(QFIPAddress::isValidAddress(text, 4));
    EXPECT_FALSE(QFIPAddress::isValidAddress(QString(), 4));
}

TEST(QFIPAddressTest, HexFormatToDecimal) {
    // Each pair of digits becomes one decimal number: 0a, 00, 00 and 01 give 10.0.0.1.
    EXPECT_EQ(QFIPAddress::hexFormatToDecimal(QStringLiteral("0x0a000001")),
              QStringLiteral("10.0.0.1"));
    EXPECT_EQ(QFIPAddress::hexFormatToDecimal(QStringLiteral("ffffff00")),
              QStringLiteral("255.255.255.0"));
    // The prefix is dropped from a 10-character text even when the rest is not hexadecimal.
    EXPECT_EQ(QFIPAddress::hexFormatToDecimal(QStringLiteral("0xzzzzzzzz")),
              QStringLiteral("zzzzzzzz"));
    // Text that does not have the shape of a hexadecimal address comes back unchanged.
    EXPECT_EQ(QFIPAddress::hexFormatToDecimal(QStringLiteral("1.2.3.4")),
              QStringLiteral("1.2.3.4"));
}

TEST(QFIPAddressTest, SetAddressWithVersion) {
    QFIPAddress address;
    address.setAddress(QStringLiteral("10.1.2.3"), 4);
    EXPECT_EQ(address.ipVersion(), 4);
    address.setAddress(QStringLiteral("10.1.2.3"), 6);
    EXPECT_EQ(address.ipVersion(), 0);
    address.setAddress(QStringLiteral("fd00::1"), 6);
    EXPECT_EQ(address.address(), QStringLiteral("fd00::1"));
    // The text alone would be valid, but a version other than 4 or 6 matches no family.
    address.setAddress(QStringLiteral("fd00::1"), 5);
    EXPECT_FALSE(address.isValid());
    EXPECT_TRUE(QFIPAddress::isValidAddress(QStringLiteral("0xc0a80101"), 4));
    EXPECT_FALSE(QFIPAddress::isValidAddress(QStringLiteral("::1"), 4));
}

TEST(QFIPAddressTest, TextBuiltSocketAddressHasOnlyFamilyAndBytes) {
    const QFIPAddress v4(QStringLiteral("10.1.2.3"));
    const auto* in = reinterpret_cast<const sockaddr_in*>(v4.getSockAddr());
    EXPECT_EQ(in->sin_family, AF_INET);
    EXPECT_EQ(in->sin_port, 0);
    EXPECT_EQ(ntohl(in->sin_addr.s_addr), 0x0a010203u);
    // The length stays 0 although family and bytes are filled in. Only an address taken from a
    // socket address reports a length, so code that hands this structure to a system call must not
    // rely on it.
    EXPECT_EQ(v4.sockAddrLength(), 0);

    const QFIPAddress v6(QStringLiteral("2001:db8::1"));
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(v6.getSockAddr());
    EXPECT_EQ(in6->sin6_family, AF_INET6);
    EXPECT_EQ(in6->sin6_scope_id, 0u);
    EXPECT_EQ(in6->sin6_addr.s6_addr[15], 1);
}

TEST(QFIPAddressTest, FromSocketAddressCopiesWholeAddress) {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(443);
    in6.sin6_scope_id = 3;
    ASSERT_EQ(inet_pton(AF_INET6, "fe80::2", &in6.sin6_addr), 1);
    const QFIPAddress v6(reinterpret_cast<const sockaddr*>(&in6));
    EXPECT_EQ(v6.ipVersion(), 6);
    // The scope id 3 is kept in the stored structure but does not show in the text, so two
    // link-local addresses that differ only in scope print alike.
    EXPECT_EQ(v6.address(), QStringLiteral("fe80::2"));
    EXPECT_EQ(v6.sockAddrLength(), sizeof(sockaddr_in6));
    const auto* stored = reinterpret_cast<const sockaddr_in6*>(v6.getSockAddr());
    EXPECT_EQ(ntohs(stored->sin6_port), 443);
    EXPECT_EQ(stored->sin6_scope_id, 3u);

    // Family 0 is read as IPv4, with the bytes taken from the IPv4 position of the structure.
    sockaddr_in unspecified{};
    unspecified.sin_family = AF_UNSPEC;
    unspecified.sin_addr.s_addr = htonl(0x01020304);
    const QFIPAddress fromFamilyZero(reinterpret_cast<const sockaddr*>(&unspecified));
    EXPECT_EQ(fromFamilyZero.ipVersion(), 4);
    EXPECT_EQ(fromFamilyZero.address(), QStringLiteral("1.2.3.4"));

    // A family that is not an IP family and a null pointer both end in an invalid object.
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    EXPECT_FALSE(QFIPAddress(reinterpret_cast<const sockaddr*>(&local)).isValid());
    EXPECT_FALSE(QFIPAddress(static_cast<const sockaddr*>(nullptr)).isValid());
}

TEST(QFIPAddressTest, FromAddressBytes) {
    // The first four bytes are used and the fifth, 0xff, is ignored. Too few bytes, such as 15 for
    // version 6, or a version like 5 give no address.
    const auto v4 =
        QFIPAddress::ipAddressWithAddressBytes(QByteArray("\x0a\x00\x00\x01\xff", 5), 4);
    ASSERT_TRUE(v4.has_value());
    EXPECT_EQ(v4->address(), QStringLiteral("10.0.0.1"));
    // As with text, bytes alone leave the socket address length at 0.
    EXPECT_EQ(v4->sockAddrLength(), 0);
    EXPECT_FALSE(QFIPAddress::ipAddressWithAddressBytes(QByteArray(3, '\1'), 4).has_value());
    EXPECT_FALSE(QFIPAddress::ipAddressWithAddressBytes(QByteArray(15, '\1'), 6).has_value());
    EXPECT_FALSE(QFIPAddress::ipAddressWithAddressBytes(QByteArray(16, '\1'), 5).has_value());
    const auto v6 = QFIPAddress::ipAddressWithAddressBytes(QByteArray(16, '\0'), 6);
    ASSERT_TRUE(v6.has_value());
    EXPECT_EQ(v6->address(), QStringLiteral("::"));
}

TEST(QFIPAddressTest, AddressTextOfExactByteCounts) {
    // No version is passed here: the byte count decides it, 4 for IPv4 and 16 for IPv6.
    EXPECT_EQ(QFIPAddress::addressTextWithBytes(QByteArray("\x0a\x00\x00\x01", 4)),
              QStringLiteral("10.0.0.1"));
    EXPECT_EQ(
        QFIPAddress::addressTextWithBytes(QByteArray::fromHex("fe800000000000000000000000000001")),
        QStringLiteral("fe80::1"));
    // Unlike the value constructor, extra bytes are no address at all.
    for (const int size : {0, 3, 5, 15, 17}) {
        EXPECT_TRUE(QFIPAddress::addressTextWithBytes(QByteArray(size, '\1')).isNull()) << size;
    }
}

TEST(QFIPAddressTest, ArpaAddress) {
    // The octets are reversed because DNS names run from the most specific part to the most
    // general.
    EXPECT_EQ(QFIPAddress(QStringLiteral("10.1.2.3")).arpaAddress(),
              QStringLiteral("3.2.1.10.in-addr.arpa"));
    // IPv6 is reversed digit by digit with zeros written out, 32 digits in all: the final 1 comes
    // first and 2001:0db8 ends up as 8.b.d.0.1.0.0.2.
    EXPECT_EQ(
        QFIPAddress(QStringLiteral("2001:db8::1")).arpaAddress(),
        QStringLiteral("1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa"));
    EXPECT_TRUE(QFIPAddress().arpaAddress().isNull());
}

TEST(QFIPAddressTest, EqualityAndHashFollowCanonicalText) {
    const QFIPAddress a(QStringLiteral("2001:0db8::0001"));
    const QFIPAddress b(QStringLiteral("2001:db8::1"));
    EXPECT_TRUE(a == b);
    EXPECT_EQ(qHash(a), qHash(b));
    EXPECT_TRUE(QFIPAddress(QStringLiteral("0xc0a80101")) ==
                QFIPAddress(QStringLiteral("192.168.1.1")));
    EXPECT_FALSE(a == QFIPAddress(QStringLiteral("2001:db8::2")));
    // An invalid address equals nothing, not even another invalid one, so comparing with a default
    // object is no test for validity.
    EXPECT_FALSE(QFIPAddress() == QFIPAddress());
    // The two spellings of one address must share a hash as well as be equal, or the set would
    // hold three entries instead of two.
    QSet<QFIPAddress> set{a, b, QFIPAddress(QStringLiteral("10.0.0.1"))};
    EXPECT_EQ(set.size(), 2);
}

TEST(QFIPAddressTest, CoderRoundTrip) {
    QVariantMap coder;
    QFIPAddress(QStringLiteral("fd00::5")).encodeWithCoder(coder);
    // The map carries the canonical text under this key, and decoding parses it again, so a map
    // without the key gives no address.
    EXPECT_EQ(coder.value(QStringLiteral("address")).toString(), QStringLiteral("fd00::5"));
    const auto decoded = QFIPAddress::initWithCoder(coder);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->address(), QStringLiteral("fd00::5"));
    EXPECT_FALSE(QFIPAddress::initWithCoder(QVariantMap()).has_value());
}

} // namespace
