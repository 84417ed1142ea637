/** @brief Tests of the user-space stack's interface settings: clamps, refusals, framing. */
#include "helper/webrequest/virtualnet/QFVirtualNetworkInterface.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

namespace {

// Pins down how an interface of the user-space network stack turns its settings into working
// values. The table sends each MTU and segment size through three static functions in a chain,
// while the fixture builds real interfaces on one end of a datagram socket pair and keeps the
// other end as the peer. An interface that gets built takes over its descriptor, so the fixture
// closes that end only when building was refused. The last test uses the peer end to make the
// interface shut itself.
struct ClampCase {
    const char* label;
    int mtu;
    int mss;
    int wantedMTU;
    int wantedMSS;
    int wantedStackSegment;
};

class InterfaceClampTest : public ::testing::TestWithParam<ClampCase> {};

TEST_P(InterfaceClampTest, ClampsMTUAndSegmentSize) {
    const ClampCase& row = GetParam();
    const int mtu = QFVirtualNetworkInterface::clampedMTU(row.mtu);
    // Takes the MTU already clamped, not the row's own: 500 with no segment size gives 576, then
    // 576 - 40 = 536.
    const int mss = QFVirtualNetworkInterface::clampedMSS(mtu, row.mss);
    EXPECT_EQ(mtu, row.wantedMTU);
    EXPECT_EQ(mss, row.wantedMSS);
    EXPECT_EQ(QFVirtualNetworkInterface::stackSegmentSize(mss), row.wantedStackSegment);
}

// An MTU of 9001 falls back to 1500, not to the 9000 that is still accepted. A segment size of
// zero or less means the MTU minus 40, and a larger one is cut to that, as 1461 is to 1460. The
// stack's own size is held between 536 and 1460, so 400 is raised and 8960 lowered for the stack
// alone.
INSTANTIATE_TEST_SUITE_P(Cases, InterfaceClampTest,
                         ::testing::Values(ClampCase{"Mtu500", 500, 0, 576, 536, 536},
                                           ClampCase{"Mtu9000", 9000, 0, 9000, 8960, 1460},
                                           ClampCase{"Mtu9001", 9001, 0, 1500, 1460, 1460},
                                           ClampCase{"Mss0", 1500, 0, 1500, 1460, 1460},
                                           ClampCase{"MssNegative", 1500, -5, 1500, 1460, 1460},
                                           ClampCase{"Mss1200", 1500, 1200, 1500, 1200, 1200},
                                           ClampCase{"Mss1461", 1500, 1461, 1500, 1460, 1460},
                                           ClampCase{"Mss400", 1500, 400, 1500, 400, 536},
                                           ClampCase{"Mss1400", 1500, 1400, 1500, 1400, 1400},
                                           ClampCase{"Mss8960", 9000, 8960, 9000, 8960, 1460}),
                         [](const ::testing::TestParamInfo<ClampCase>& info) {
                             return info.param.label;
                         });

class InterfaceSettingsTest : public ::testing::Test {
protected:
    // Datagram sockets keep packet boundaries, one packet per read, as a TUN device does.
    void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, m_pair), 0); }
    void TearDown() override {
        ::close(m_pair[1]);
        // Closing a number the interface has already closed could hit an unrelated descriptor that
        // has since reused it.
        if (!m_taken) {
            ::close(m_pair[0]);
        }
    }
    std::unique_ptr<QFVirtualNetworkInterface>
    make(const std::optional<QFIPNetwork>& address, const std::optional<QFIPAddress>& gateway,
         const std::optional<QFEtherAddress>& ether = std::nullopt) {
        // IPv6 settings are passed each time, so that a test can see them being dropped.
        auto interface = QFVirtualNetworkInterface::virtualNetworkInterfaceWithFileDescriptor(
            m_pair[0], address, gateway, QFIPNetwork(QStringLiteral("fd00::2/64")),
            QFIPAddress(QStringLiteral("fd00::1")), ether, 1500, 0);
        m_taken = interface != nullptr;
        return interface;
    }

    int m_pair[2] = {-1, -1};
    bool m_taken = false;
};

TEST_F(InterfaceSettingsTest, RefusesWithoutAUsableIPv4AddressAndGateway) {
    const QFIPNetwork address(QStringLiteral("10.1.0.2/24"));
    EXPECT_EQ(make(std::nullopt, QFIPAddress(QStringLiteral("10.1.0.1"))), nullptr);
    EXPECT_EQ(make(address, std::nullopt), nullptr);
    // A gateway that is present but default-constructed is refused like a missing one.
    EXPECT_EQ(make(address, QFIPAddress()), nullptr);
    // IPv6 values in the IPv4 places are no substitute.
    EXPECT_EQ(
        make(QFIPNetwork(QStringLiteral("fd00::2/64")), QFIPAddress(QStringLiteral("fd00::1"))),
        nullptr);
    // Called directly, since `make` passes a real descriptor and this case needs -1.
    EXPECT_EQ(QFVirtualNetworkInterface::virtualNetworkInterfaceWithFileDescriptor(
                  -1, address, QFIPAddress(QStringLiteral("10.1.0.1")), std::nullopt, std::nullopt,
                  std::nullopt, 1500, 0),
              nullptr);
}

TEST_F(InterfaceSettingsTest, DropsIPv6AndFramesByTheEthernetAddress) {
    const auto tun =
        make(QFIPNetwork(QStringLiteral("10.1.0.2/24")), QFIPAddress(QStringLiteral("10.1.0.1")));
    ASSERT_NE(tun, nullptr);
    EXPECT_FALSE(tun->isTap());
    EXPECT_FALSE(tun->ipv6Address().has_value());
    // No Ethernet address was given, yet the interface has one. In its first octet the locally
    // administered bit (0x02) is set and the multicast bit (0x01) clear.
    EXPECT_EQ(tun->etherAddress().addressAsData().at(0) & 0x03, 0x02);
    EXPECT_EQ(tun->ipv4Gateway().address(), QStringLiteral("10.1.0.1"));
}

// The Ethernet address alone switches the mode; the IPv4 settings equal those of the test above.
TEST_F(InterfaceSettingsTest, AnEthernetAddressMeansEthernetFrames) {
    const auto tap =
        make(QFIPNetwork(QStringLiteral("10.1.0.2/24")), QFIPAddress(QStringLiteral("10.1.0.1")),
             QFEtherAddress::etherAddressWithAddress(QStringLiteral("02:11:22:33:44:55")));
    ASSERT_NE(tap, nullptr);
    EXPECT_TRUE(tap->isTap());
    EXPECT_EQ(tap->etherAddress().address(), QStringLiteral("02:11:22:33:44:55"));
}

TEST_F(InterfaceSettingsTest, EndOfStreamOnTheDescriptorClosesTheInterface) {
    const auto tun =
        make(QFIPNetwork(QStringLiteral("10.1.0.2/24")), QFIPAddress(QStringLiteral("10.1.0.1")));
    ASSERT_NE(tun, nullptr);
    ASSERT_TRUE(tun->start());
    // A datagram of no bytes is what a read of 0 bytes sees.
    ASSERT_EQ(::send(m_pair[1], "", 0, 0), 0);
    // The loop dispatches no Qt events, so the closing has to come from another thread. The
    // deadline turns a closing that never happens into a failure instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (tun->vpnFd() >= 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_EQ(tun->vpnFd(), -1);
}

} // namespace
