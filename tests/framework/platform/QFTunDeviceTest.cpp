/*
 * Checks how the four bytes in front of a tunnel packet are translated between a family number and
 * Linux packet information, and how tunnel units are named and claimed. The translation runs on
 * plain arrays, while real devices are opened only inside a network namespace.
 */
#include "framework/platform/QFTunDevice.h"

#include "tests/support/NetworkNamespace.h"

#include <gtest/gtest.h>

#include <linux/if_ether.h>

TEST(QFTunDeviceTest, FamilyHeaderAndPacketInformationTranslateBothWays) {
    struct Case {
        unsigned char family[4];
        unsigned char information[4];
    };
    // The last two bytes are a big-endian EtherType: family 2 becomes 0x0800 for IPv4, family 30
    // becomes 0x86dd for IPv6.
    const Case cases[] = {{{0, 0, 0, 2}, {0, 0, 0x08, 0x00}}, {{0, 0, 0, 30}, {0, 0, 0x86, 0xdd}}};
    for (const Case& c : cases) {
        unsigned char header[4];
        std::memcpy(header, c.family, 4);
        ASSERT_TRUE(QFTunDevice::packetInformationFromFamilyHeader(header));
        EXPECT_EQ(0, std::memcmp(header, c.information, 4));
        // Both calls rewrite the buffer in place, so this one starts from the output of the first.
        ASSERT_TRUE(QFTunDevice::familyHeaderFromPacketInformation(header));
        EXPECT_EQ(0, std::memcmp(header, c.family, 4));
    }
    // EtherType 0x0806 is ARP, which has no family to map to.
    unsigned char arp[4] = {0, 0, 0x08, 0x06};
    EXPECT_FALSE(QFTunDevice::familyHeaderFromPacketInformation(arp));
    unsigned char unknown[4] = {0, 0, 0, 7};
    EXPECT_FALSE(QFTunDevice::packetInformationFromFamilyHeader(unknown));
}

TEST(QFTunDeviceTest, OpensNamedDevicesAndRefusesAUnitInUse) {
    if (!canUseNetworkNamespaces()) {
        GTEST_SKIP() << "needs root and /dev/net/tun";
    }
    runInNetworkNamespace([] {
        auto first = QFTunDevice::open(QFTunDevice::Kind::Utun, 12);
        ASSERT_TRUE(first.ok()) << first.error().message.toStdString();
        EXPECT_EQ(first.value().name, QStringLiteral("utun12"));
        // The first result is still in scope and keeps unit 12 busy.
        auto second = QFTunDevice::open(QFTunDevice::Kind::Utun, 12);
        ASSERT_FALSE(second.ok());
        EXPECT_EQ(second.error().code, EBUSY);
        auto tap = QFTunDevice::open(QFTunDevice::Kind::Tap, 0);
        ASSERT_TRUE(tap.ok());
        EXPECT_EQ(tap.value().name, QStringLiteral("vtap0"));
    });
}
