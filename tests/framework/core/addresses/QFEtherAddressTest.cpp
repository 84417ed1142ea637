/** @brief Tests of QFEtherAddress: parsing, printing, random local addresses, interface lookup. */
#include "framework/core/addresses/QFEtherAddress.h"

#include "tests/support/TestNames.h"
#include "tests/support/net/ScratchNamespaces.h"
#include "tests/support/system/processes/RequireRoot.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

// Checks how QFEtherAddress reads, prints, generates and looks up hardware addresses. A table
// drives the parser with one text per row, and the printed form must be two lower-case digits per
// octet. The interface test builds its own devices in a scratch network namespace, gathers every
// answer there and judges them afterwards. That way its result does not depend on the machine's
// own interfaces.
struct EtherParseCase {
    const char* text;
    const char* canonical; // nullptr: does not parse
};

class QFEtherAddressParseTest : public ::testing::TestWithParam<EtherParseCase> {};

TEST_P(QFEtherAddressParseTest, ParsesAndPrints) {
    const EtherParseCase& c = GetParam();
    const auto address = QFEtherAddress::etherAddressWithAddress(QString::fromUtf8(c.text));
    // A row without canonical text ends here, because an empty optional has no address to print.
    if (c.canonical == nullptr) {
        EXPECT_FALSE(address.has_value()) << c.text;
        return;
    }
    ASSERT_TRUE(address.has_value()) << c.text;
    EXPECT_EQ(address->address(), QString::fromLatin1(c.canonical));
}

INSTANTIATE_TEST_SUITE_P(
    Table, QFEtherAddressParseTest,
    ::testing::Values(EtherParseCase{"0:1:2:3:4:5", "00:01:02:03:04:05"},
                      EtherParseCase{"02:AB:cd:EF:10:ff", "02:ab:cd:ef:10:ff"},
                      EtherParseCase{"00:00:00:00:00:00", "00:00:00:00:00:00"},
                      EtherParseCase{"0:1:2:3:4", nullptr}, // five numbers
                      EtherParseCase{"0:1:2:3:4:5:6", nullptr},
                      EtherParseCase{"00:01:02:03:04:05 ", nullptr},
                      EtherParseCase{"000:01:02:03:04:05", nullptr}, // three digits
                      EtherParseCase{"0g:01:02:03:04:05", nullptr},
                      EtherParseCase{"00-01-02-03-04-05", nullptr},
                      EtherParseCase{"0:1:2:3:4:", nullptr}, EtherParseCase{"", nullptr}),
    [](const ::testing::TestParamInfo<EtherParseCase>& info) {
        // GoogleTest accepts only letters, digits and underscores in a test name, so the colons of
        // the text cannot be used as they are.
        return testNameFromText(info.param.text, info.index);
    });

// A failed set returns false and leaves the former octets whole: after five numbers and then a
// null text, the address still ends in 07.
TEST(QFEtherAddressTest, SetAddressKeepsOctetsOnFailure) {
    QFEtherAddress address;
    ASSERT_TRUE(address.setAddress(QStringLiteral("02:00:00:00:00:07")));
    EXPECT_FALSE(address.setAddress(QStringLiteral("1:2:3:4:5")));
    EXPECT_FALSE(address.setAddress(QString()));
    EXPECT_EQ(address.address(), QStringLiteral("02:00:00:00:00:07"));
    // The length 6 is given because the zero octets would otherwise end the C string after its
    // first byte.
    EXPECT_EQ(address.addressAsData(), QByteArray("\x02\x00\x00\x00\x00\x07", 6));
}

// The two lowest bits of the first octet decide the kind: bit 0 clear means unicast, bit 1 set
// means locally administered. The remainder by 4 must therefore be 2, as for 0x02 or 0x06, while
// 0x03 gives 3 and would be multicast.
TEST(QFEtherAddressTest, RandomLocalAddressesAreLocalUnicastAndVary) {
    QStringList seen;
    for (int i = 0; i < 64; ++i) {
        const QFEtherAddress address = QFEtherAddress::etherAddressWithRandomLocalAddress();
        EXPECT_EQ(static_cast<unsigned char>(address.addressAsData()[0]) % 4, 2);
        seen.append(address.address());
    }
    seen.removeDuplicates();
    // A few repeats among the 64 draws are tolerated; a generator that is stuck or varies little
    // fails.
    EXPECT_GT(seen.size(), 60);
}

TEST(QFEtherAddressTest, InterfacesInsideNamespace) {
    REQUIRE_ROOT() << "needs root for a network namespace";
    bool rigBuilt = false;
    std::optional<QFEtherAddress> first;
    std::optional<QFEtherAddress> loopback;
    std::optional<QFEtherAddress> tunnel;
    std::optional<QFEtherAddress> missing;
    QList<QFEtherAddress> all;
    // An ASSERT inside the closure would leave only the closure, so the answers go into outer
    // variables and are checked once it has returned.
    const bool ran = runInScratchNamespaces(false, [&] {
        rigBuilt = runShell(QStringLiteral(
                       "ip link add pm0 address 02:11:22:33:44:55 type veth peer name pm1 "
                       "address 02:66:77:88:99:aa && ip tuntap add mode tun name pmtun0")) == 0;
        first = QFEtherAddress::etherAddressForInterface(QStringLiteral("pm0"));
        loopback = QFEtherAddress::etherAddressForInterface(QStringLiteral("lo"));
        tunnel = QFEtherAddress::etherAddressForInterface(QStringLiteral("pmtun0"));
        missing = QFEtherAddress::etherAddressForInterface(QStringLiteral("pm-none"));
        // Loopback and the tunnel exist here too, yet the list expected below holds just the two
        // veth ends.
        all = QFEtherAddress::systemEtherAddresses();
    });
    ASSERT_TRUE(ran);
    ASSERT_TRUE(rigBuilt);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->address(), QStringLiteral("02:11:22:33:44:55"));
    EXPECT_FALSE(loopback.has_value()); // all-zero address
    EXPECT_FALSE(tunnel.has_value());   // no hardware address at all
    EXPECT_FALSE(missing.has_value());
    QStringList texts;
    for (const QFEtherAddress& address : all) {
        texts.append(address.address());
    }
    // The veth peer is created first, so it has the lower index.
    EXPECT_EQ(texts, (QStringList{QStringLiteral("02:66:77:88:99:aa"),
                                  QStringLiteral("02:11:22:33:44:55")}));
}

} // namespace
