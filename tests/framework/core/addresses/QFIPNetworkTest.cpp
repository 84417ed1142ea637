/** @brief Tests of QFIPNetwork: masks and prefixes, text forms, membership and the default test. */
#include "framework/core/addresses/QFIPNetwork.h"

#include "tests/support/TestNames.h"
#include "tests/support/TestText.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

// Checks QFIPNetwork, which pairs an address with a mask, a prefix or neither, depending on how it
// was built. Tables cover the text forms, membership and the test for a default network. Single
// tests cover the setters, where mask and prefix can come apart: a prefix may be set without a
// mask, and a new mask may leave no prefix. The socket address tests show the same for networks
// built from system structures.
struct NetworkTextCase {
    const char* text; // input of setAddressAndMask
    int version;      // 0: invalid
    qint64 prefix;
    const char* mask;      // nullptr: null
    const char* longForm;  // addressAndMask
    const char* shortForm; // shortAddressAndMask
};

class QFIPNetworkTextTest : public ::testing::TestWithParam<NetworkTextCase> {};

TEST_P(QFIPNetworkTextTest, ParsesAndPrints) {
    const NetworkTextCase& c = GetParam();
    const QFIPNetwork network(s(c.text));
    EXPECT_EQ(network.ipVersion(), c.version) << c.text;
    EXPECT_EQ(network.prefix(), c.prefix) << c.text;
    // An invalid network has no text form at all, so the remaining columns of the row are not
    // looked at.
    if (c.version == 0) {
        EXPECT_TRUE(network.addressAndMask().isNull());
        EXPECT_TRUE(network.shortAddressAndMask().isNull());
        return;
    }
    EXPECT_EQ(network.mask(), c.mask ? s(c.mask) : QString()) << c.text;
    EXPECT_EQ(network.addressAndMask(), s(c.longForm)) << c.text;
    EXPECT_EQ(network.description(), s(c.longForm)) << c.text;
    EXPECT_EQ(network.shortAddressAndMask(), s(c.shortForm)) << c.text;
}

// An IPv4 mask may be dotted, hexadecimal or a prefix length, and all three print alike. For IPv6
// only a prefix length is accepted, and the mask is that number as text, so the long and short
// forms agree. Spaces and line ends around the text are ignored.
INSTANTIATE_TEST_SUITE_P(
    Table, QFIPNetworkTextTest,
    ::testing::Values(NetworkTextCase{"10.8.0.0/255.255.0.0", 4, 16, "255.255.0.0",
                                      "10.8.0.0/255.255.0.0", "10.8.0.0/16"},
                      NetworkTextCase{"10.0.0.0/0xffffff00", 4, 24, "255.255.255.0",
                                      "10.0.0.0/255.255.255.0", "10.0.0.0/24"},
                      NetworkTextCase{"  10.0.0.0/24 \n", 4, 24, "255.255.255.0",
                                      "10.0.0.0/255.255.255.0", "10.0.0.0/24"},
                      NetworkTextCase{"10.1.2.3/32", 4, 32, "255.255.255.255",
                                      "10.1.2.3/255.255.255.255", "10.1.2.3/32"},
                      NetworkTextCase{"0.0.0.0/0", 4, 0, "0.0.0.0", "0.0.0.0/0.0.0.0", "0.0.0.0/0"},
                      // A non-contiguous mask is kept as given, with no prefix.
                      NetworkTextCase{"10.0.0.0/255.0.255.0", 4, -1, "255.0.255.0",
                                      "10.0.0.0/255.0.255.0", "10.0.0.0/255.0.255.0"},
                      NetworkTextCase{"fd00::/64", 6, 64, "64", "fd00::/64", "fd00::/64"},
                      NetworkTextCase{"::/0", 6, 0, "0", "::/0", "::/0"},
                      NetworkTextCase{"fd00::/129", 0, -1, nullptr, "", ""},
                      NetworkTextCase{"fd00::/ffff::", 0, -1, nullptr, "", ""},
                      NetworkTextCase{"10.0.0.0", 0, -1, nullptr, "", ""},
                      NetworkTextCase{"10.0.0.0/24/1", 0, -1, nullptr, "", ""},
                      NetworkTextCase{"10.0.0.0/abc", 0, -1, nullptr, "", ""},
                      NetworkTextCase{"fd00::/255.255.0.0", 0, -1, nullptr, "", ""},
                      NetworkTextCase{"example.com/24", 0, -1, nullptr, "", ""}),
    [](const ::testing::TestParamInfo<NetworkTextCase>& info) {
        return testNameFromText(info.param.text, info.index);
    });

TEST(QFIPNetworkTest, MaskConversions) {
    EXPECT_EQ(QFIPNetwork::ipv4CIDRToMask(0), s("0.0.0.0"));
    EXPECT_EQ(QFIPNetwork::ipv4CIDRToMask(1), s("128.0.0.0"));
    // 23 leading ones make 0xfffffe00, so the third octet is 254.
    EXPECT_EQ(QFIPNetwork::ipv4CIDRToMask(23), s("255.255.254.0"));
    EXPECT_EQ(QFIPNetwork::ipv4CIDRToMask(32), s("255.255.255.255"));
    EXPECT_TRUE(QFIPNetwork::ipv4CIDRToMask(33).isNull());
    EXPECT_TRUE(QFIPNetwork::ipv4CIDRToMask(-1).isNull());
    // All 33 lengths must survive the round trip, including 0, whose mask has no ones and is
    // easily lost to a shift by 32 bits.
    for (qint64 prefix = 0; prefix <= 32; ++prefix) {
        EXPECT_EQ(QFIPNetwork::ipv4MaskToCIDR(QFIPNetwork::ipv4CIDRToMask(prefix)), prefix);
    }
    EXPECT_EQ(QFIPNetwork::ipv4MaskToCIDR(s("0xffff0000")), 16);
    // The ones must be contiguous from the left; a hole in the mask has no prefix length and gives
    // -1, the same answer as unreadable text.
    EXPECT_EQ(QFIPNetwork::ipv4MaskToCIDR(s("255.0.255.0")), -1);
    EXPECT_EQ(QFIPNetwork::ipv4MaskToCIDR(s("junk")), -1);
}

TEST(QFIPNetworkTest, PrefixConstructorAndSetter) {
    // The cast selects the constructor that takes a prefix. Out of range, it yields an invalid
    // network, whereas the setter below refuses the same 33 and keeps its old state.
    const QFIPNetwork tooLong(s("10.1.0.0"), qint64(33));
    EXPECT_EQ(tooLong.ipVersion(), 0);
    EXPECT_EQ(tooLong.prefix(), -1);

    QFIPNetwork network(s("10.1.0.0"), qint64(16));
    ASSERT_EQ(network.ipVersion(), 4);
    network.setAddressPrefix(s("10.2.0.0"), 33); // out of range: nothing changes
    EXPECT_EQ(network.address(), s("10.1.0.0"));
    EXPECT_EQ(network.prefix(), 16);
    EXPECT_EQ(network.mask(), s("255.255.0.0"));

    network.setAddressPrefix(s("fd00::"), 48);
    EXPECT_EQ(network.shortAddressAndMask(), s("fd00::/48"));
    // Here the prefix is fine but the address is not, and the setter does not keep fd00::/48: the
    // network becomes invalid.
    network.setAddressPrefix(s("nonsense"), 8);
    EXPECT_EQ(network.ipVersion(), 0);
    EXPECT_EQ(network.prefix(), -1);

    QFIPNetwork mask(s("10.0.0.0"), s("255.255.0.0"));
    // Setting a mask does not derive a prefix, even from a contiguous mask like this one, which
    // would be 24. The printed form follows the new mask.
    mask.setMask(QFIPAddress(s("255.255.255.0")));
    EXPECT_EQ(mask.prefix(), -1);
    EXPECT_EQ(mask.addressAndMask(), s("10.0.0.0/255.255.255.0"));
    EXPECT_EQ(QFIPNetwork(s("10.0.0.0"), QString()).ipVersion(), 0);
}

TEST(QFIPNetworkTest, EqualityUsesAddressOnly) {
    EXPECT_TRUE(QFIPNetwork(s("10.0.0.0/8")) == QFIPNetwork(s("10.0.0.0/16")));
    EXPECT_EQ(qHash(QFIPNetwork(s("10.0.0.0/8"))), qHash(QFIPNetwork(s("10.0.0.0/16"))));
    const QFIPAddress plain(s("10.0.0.0"));
    EXPECT_TRUE(QFIPNetwork(s("10.0.0.0/8")) == plain);
    EXPECT_TRUE(plain == QFIPNetwork(s("10.0.0.0/8")));
    EXPECT_FALSE(QFIPNetwork() == QFIPNetwork());
}

TEST(QFIPNetworkTest, MaskAsIntGrowsWithPrefix) {
    EXPECT_EQ(QFIPNetwork(s("10.0.0.0/24")).maskAsInt(), 0xffffff00u);
    EXPECT_EQ(QFIPNetwork(s("0.0.0.0/0")).maskAsInt(), 0u);
    // For IPv4 the number is the mask itself, for IPv6 merely the prefix length, so values are
    // comparable only within one family.
    EXPECT_EQ(QFIPNetwork(s("fd00::/64")).maskAsInt(), 64u);
    quint64 previous = 0;
    // Starts at 1 because a prefix of 0 gives 0, which is not greater than the starting value.
    // Each further bit must raise the number, so a larger value means a more specific network.
    for (qint64 prefix = 1; prefix <= 32; ++prefix) {
        const quint64 value = QFIPNetwork(s("10.0.0.0"), prefix).maskAsInt();
        EXPECT_GT(value, previous);
        previous = value;
    }
    QFIPNetwork maskOnly(s("10.0.0.0/24"));
    maskOnly.setMask(QFIPAddress(s("255.255.0.0")));
    // The value comes from the mask just set, not from the 24 the network was built with.
    EXPECT_EQ(maskOnly.maskAsInt(), 0xffff0000u);
    EXPECT_EQ(QFIPNetwork().maskAsInt(), 0u);
}

// One row of the membership table: a network text, a plain address and whether the first holds the
// second.
struct MembershipCase {
    const char* network;
    const char* address;
    bool contained;
};

class QFIPNetworkMembershipTest : public ::testing::TestWithParam<MembershipCase> {};

TEST_P(QFIPNetworkMembershipTest, Contains) {
    const MembershipCase& c = GetParam();
    EXPECT_EQ(QFIPNetwork(s(c.network)).networkContainsIPAddress(QFIPAddress(s(c.address))),
              c.contained)
        << c.network << " ∋ " << c.address;
}

INSTANTIATE_TEST_SUITE_P(
    Table, QFIPNetworkMembershipTest,
    ::testing::Values(MembershipCase{"10.1.0.0/16", "10.1.255.1", true},
                      MembershipCase{"10.1.0.0/16", "10.2.0.1", false},
                      MembershipCase{"10.1.2.3/16", "10.1.2.3", false}, // host bits set
                      MembershipCase{"0.0.0.0/0", "203.0.113.9", true},
                      MembershipCase{"10.0.0.0/255.0.255.0", "10.9.0.9", true},
                      MembershipCase{"10.0.0.0/255.0.255.0", "10.9.1.9", false},
                      MembershipCase{"::/0", "2001:db8::1", true},
                      MembershipCase{"2001:db8::/32", "2001:db8:1::1", true},
                      MembershipCase{"2001:db8::/32", "2001:db9::1", false},
                      MembershipCase{"2001:db8::/33", "2001:db8:8000::1", false},
                      MembershipCase{"2001:db8::1/128", "2001:db8::1", true},
                      MembershipCase{"10.0.0.0/8", "::ffff:10.0.0.1", false},
                      MembershipCase{"fd00::/8", "10.0.0.1", false}),
    [](const ::testing::TestParamInfo<MembershipCase>& info) {
        // The first operand must be a std::string, because two C strings cannot be joined with a
        // plus sign.
        return testNameFromText(std::string(info.param.network) + " in " + info.param.address,
                                info.index);
    });

TEST(QFIPNetworkTest, PrefixOnlyNetworksFromSocketAddresses) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    ASSERT_EQ(inet_pton(AF_INET, "10.0.0.5", &in.sin_addr), 1);
    QFIPNetwork host(reinterpret_cast<const sockaddr*>(&in));
    // A socket address carries no mask, so the prefix is unknown, -1, until it is set.
    EXPECT_EQ(host.prefix(), -1);
    host.setPrefix(32);
    // The prefix alone suffices for membership; no mask text was ever given to this network.
    EXPECT_TRUE(host.networkContainsIPAddress(QFIPAddress(s("10.0.0.5"))));
    EXPECT_FALSE(host.networkContainsIPAddress(QFIPAddress(s("10.0.0.6"))));

    // Prefix-only 0.0.0.0/1 holds the lower half of the address space, not all of it.
    in.sin_addr.s_addr = 0;
    QFIPNetwork lowerHalf(reinterpret_cast<const sockaddr*>(&in));
    lowerHalf.setPrefix(1);
    EXPECT_TRUE(lowerHalf.networkContainsIPAddress(QFIPAddress(s("100.0.0.1"))));
    EXPECT_FALSE(lowerHalf.networkContainsIPAddress(QFIPAddress(s("200.0.0.1"))));
    EXPECT_FALSE(lowerHalf.isDefault());

    QFIPNetwork kernelDefault(reinterpret_cast<const sockaddr*>(&in));
    EXPECT_TRUE(kernelDefault.isDefault()); // no mask, no prefix: the kernel's default route
}

// One row of the default table: a network text and whether it counts as the default network.
struct DefaultCase {
    const char* network;
    bool isDefault;
};

class QFIPNetworkDefaultTest : public ::testing::TestWithParam<DefaultCase> {};

TEST_P(QFIPNetworkDefaultTest, IsDefault) {
    EXPECT_EQ(QFIPNetwork(s(GetParam().network)).isDefault(), GetParam().isDefault)
        << GetParam().network;
}

INSTANTIATE_TEST_SUITE_P(
    Table, QFIPNetworkDefaultTest,
    ::testing::Values(DefaultCase{"0.0.0.0/0.0.0.0", true}, DefaultCase{"0.0.0.0/0", true},
                      DefaultCase{"0.0.0.0/1", false}, DefaultCase{"0.0.0.0/128.0.0.0", false},
                      DefaultCase{"0.0.0.0/255.0.255.0", false}, DefaultCase{"128.0.0.0/1", false},
                      DefaultCase{"10.0.0.0/0", false}, DefaultCase{"::/0", true},
                      DefaultCase{"::/1", false}, DefaultCase{"::1/0", false},
                      DefaultCase{"garbage", false}),
    [](const ::testing::TestParamInfo<DefaultCase>& info) {
        return testNameFromText(info.param.network, info.index);
    });

TEST(QFIPNetworkTest, PrefixFromIPv6Netmask) {
    sockaddr_in6 mask{};
    mask.sin6_family = AF_INET6;
    // Three bytes of 0xff are 24 leading ones, the prefix expected below.
    mask.sin6_addr.s6_addr[0] = 0xff;
    mask.sin6_addr.s6_addr[1] = 0xff;
    mask.sin6_addr.s6_addr[2] = 0xff;
    QFIPNetwork network;
    network.setPrefixAsSockAddr(reinterpret_cast<const sockaddr*>(&mask), sizeof mask);
    EXPECT_EQ(network.prefix(), -1); // invalid network answers −1 …
    // The network needs a valid address first, since the prefix getter answers -1 without one; the
    // 8 given here is replaced by the next call.
    network.setAddressPrefix(s("fd00::"), 8);
    network.setPrefixAsSockAddr(reinterpret_cast<const sockaddr*>(&mask), sizeof mask);
    EXPECT_EQ(network.prefix(), 24); // … a valid one its stored prefix
    // 0x81 is 10000001 in binary: a one after zeros breaks the run, so the mask has no prefix
    // length.
    mask.sin6_addr.s6_addr[3] = 0x81;
    network.setPrefixAsSockAddr(reinterpret_cast<const sockaddr*>(&mask), sizeof mask);
    EXPECT_EQ(network.prefix(), -1);
    // A length of 0 means that no mask bytes are present, which counts as an empty mask with
    // prefix 0, not as an error.
    network.setPrefixAsSockAddr(reinterpret_cast<const sockaddr*>(&mask), 0);
    EXPECT_EQ(network.prefix(), 0);
    // Bytes past the given length are not read.
    network.setPrefixAsSockAddr(reinterpret_cast<const sockaddr*>(&mask), 8 + 2);
    // The IPv6 address starts at byte 8 of the structure, so a length of 10 covers two address
    // bytes, 0xff and 0xff, or 16 ones. The 0x81 further on would have given -1.
    EXPECT_EQ(network.prefix(), 16);
    // A missing mask differs from an empty one: the null pointer gives -1, although a length of 0
    // gave 0.
    network.setPrefixAsSockAddr(nullptr, sizeof mask);
    EXPECT_EQ(network.prefix(), -1);
}

} // namespace
