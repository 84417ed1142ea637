/** @brief Tests of TUN devices: header translation, named units, packets too large for a read. */
#include "framework/platform/netlink/QFTunDevice.h"

#include "framework/platform/netlink/QFLinkTable.h"
#include "tests/support/net/NetworkNamespace.h"
#include "tests/support/net/ScratchNamespaces.h"

#include <gtest/gtest.h>

#include "framework/platform/netlink/QFNetworkTools.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// Checks how TUN and TAP devices are opened, read and refused. The first test is pure byte work;
// the others talk to the real kernel, so they skip where network namespaces can't be used and
// otherwise run their bodies through runInNetworkNamespace. There a device stays open while its
// result or descriptor is held, so the scope of those variables decides what a later open meets.
TEST(QFTunDeviceTest, FamilyHeaderAndPacketInformationTranslateBothWays) {
    struct Case {
        unsigned char family[4];
        unsigned char information[4];
    };
    const Case cases[] = {{{0, 0, 0, 2}, {0, 0, 0x08, 0x00}}, {{0, 0, 0, 30}, {0, 0, 0x86, 0xdd}}};
    for (const Case& c : cases) {
        unsigned char header[4];
        std::memcpy(header, c.family, 4);
        // Each call rewrites the four bytes in place, so the second takes the first one's output:
        // 0,0,0,2 becomes 0,0,0x08,0x00 and then 0,0,0,2 again.
        ASSERT_TRUE(QFTunDevice::packetInformationFromFamilyHeader(header));
        EXPECT_EQ(0, std::memcmp(header, c.information, 4));
        ASSERT_TRUE(QFTunDevice::familyHeaderFromPacketInformation(header));
        EXPECT_EQ(0, std::memcmp(header, c.family, 4));
    }
    // A value with no counterpart on the other side is refused with false.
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
        // The first result is still in scope and holds unit 12, so asking again must fail with
        // EBUSY.
        auto second = QFTunDevice::open(QFTunDevice::Kind::Utun, 12);
        ASSERT_FALSE(second.ok());
        EXPECT_EQ(second.error().code, EBUSY);
        auto tap = QFTunDevice::open(QFTunDevice::Kind::Tap, 0);
        ASSERT_TRUE(tap.ok());
        EXPECT_EQ(tap.value().name, QStringLiteral("vtap0"));
    });
}

TEST(QFTunDeviceTest, APacketTooLargeForTheReadIsDroppedNotCut) {
    if (!canUseNetworkNamespaces()) {
        GTEST_SKIP() << "needs root and /dev/net/tun";
    }
    runInNetworkNamespace([] {
        auto opened = QFTunDevice::open(QFTunDevice::Kind::Utun, 10);
        ASSERT_TRUE(opened.ok());
        const QFFileDescriptor device = std::move(opened).value().descriptor;
        auto tools = QFNetworkTools::instance();
        ASSERT_EQ(tools->ifconfig(QString::fromLatin1("utun10 10.8.0.2 10.8.0.1 netmask "
                                                      "255.255.255.0 add up")
                                      .split(QLatin1Char(' '))),
                  0);
        const int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(9);
        inet_pton(AF_INET, "10.8.0.1", &peer.sin_addr);
        // 400 bytes of payload, 20 of IPv4 header and 8 of UDP header make a 428-byte packet, more
        // than twice the 200-byte buffer.
        const QByteArray payload(400, 'x');
        ASSERT_EQ(sendto(sender, payload.constData(), payload.size(), 0,
                         reinterpret_cast<sockaddr*>(&peer), sizeof(peer)),
                  payload.size());
        ::close(sender);
        unsigned char small[200];
        bool sawDrop = false;
        // Other packets of the new link may come first; none may come back cut.
        for (int i = 0; i < 20 && !sawDrop; ++i) {
            pollfd waiting{device.get(), POLLIN, 0};
            // The five-second limit turns a packet that never comes into a failure instead of a
            // hang.
            ASSERT_EQ(poll(&waiting, 1, 5000), 1);
            const ssize_t count = QFTunDevice::readPacket(device.get(), small, sizeof(small));
            // A cut packet would fill the buffer and return exactly 200. A drop returns 0, which
            // ends the loop; a smaller packet returns its own length and the loop reads on.
            EXPECT_NE(count, static_cast<ssize_t>(sizeof(small)));
            sawDrop = count == 0;
        }
        EXPECT_TRUE(sawDrop);
    });
}

TEST(QFTunDeviceTest, ANameHeldByALinkOfAnotherKindIsTaken) {
    if (!canUseNetworkNamespaces()) {
        GTEST_SKIP() << "needs root and /dev/net/tun";
    }
    runInNetworkNamespace([] {
        // A veth and a TAP device (a TUN is asked for) under utun names.
        ASSERT_EQ(runShell(QStringLiteral("ip link add utun13 type veth peer name foreign13")), 0);
        ASSERT_EQ(runShell(QStringLiteral("ip tuntap add dev utun14 mode tap")), 0);
        for (int unit : {13, 14}) {
            auto opened = QFTunDevice::open(QFTunDevice::Kind::Utun, unit);
            ASSERT_FALSE(opened.ok()) << unit;
            EXPECT_EQ(opened.error().code, EBUSY) << unit;
        }
        // A free unit opens in the same namespace, so the two refusals come from the names and not
        // from the setup.
        auto free = QFTunDevice::open(QFTunDevice::Kind::Utun, 15);
        ASSERT_TRUE(free.ok()) << free.error().message.toStdString();
        EXPECT_FALSE(QFLinkTable::deleteLink(QStringLiteral("utun14")).failed());
    });
}

TEST(QFTunDeviceTest, APersistentDeviceOfAnotherProgramIsNeverTakenOver) {
    if (!canUseNetworkNamespaces()) {
        GTEST_SKIP() << "needs root and /dev/net/tun";
    }
    runInNetworkNamespace([] {
        // Idle and persistent: nothing has it open, so only an exclusive open refuses it.
        ASSERT_EQ(runShell(QStringLiteral("ip tuntap add dev utun16 mode tun pi")), 0);
        // This one is in TUN mode, so the wrong mode that utun14 had above can't be the reason for
        // the refusal.
        auto opened = QFTunDevice::open(QFTunDevice::Kind::Utun, 16);
        ASSERT_FALSE(opened.ok());
        EXPECT_EQ(opened.error().code, EBUSY);
        // The refused open must also leave the link in place: a nonzero index shows that it still
        // exists.
        EXPECT_NE(QFLinkTable::indexOfName(QStringLiteral("utun16")), 0);
        EXPECT_FALSE(QFLinkTable::deleteLink(QStringLiteral("utun16")).failed());
    });
}
