// The OpenVPN program's log lines as Debian's openvpn writes them with --machine-readable-output:
// the level each needs, the routes it says it adds, and the note that one was in place already.
#include "helper/openvpn/routes/QFOpenVPNLogLine.h"

#include "framework/core/addresses/QFIPAddress.h"
#include "tests/support/TestText.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

namespace {

// The flags are read as hexadecimal and only their last digit counts: 22000003 gives 3, 801 gives
// 1, 1f gives 15. A line has a level only if it starts with a time with a fraction, then flags of
// at most eight digits, then some text; the rows that break one of these expect none.
TEST(QFOpenVPNLogLineTest, TheLevelIsTheLowestFourBitsOfTheFlags) {
    const struct {
        const char* line;
        // No value differs from level 0: flags of 40 are a valid prefix whose low four bits are
        // zero.
        std::optional<int> level;
    } cases[] = {
        {"1797256817.803893 3 net_route_v4_add: 0.0.0.0/1 via 10.8.0.1 dev [NULL] table 0 metric "
         "-1",
         3},
        {"1797256570.148770 22000003 PUSH: Received control message: 'PUSH_REPLY'", 3},
        {"1797256817.803967 40 sitnl_send: rtnl: generic error (-17): File exists", 0},
        {"1797256817.804762 801 NOTE: --mute triggered...", 1},
        {"1797256570.151464 14000002 Data Channel: cipher 'AES-256-GCM', peer-id: 3", 2},
        {"1797256570.151464 1f x", 15},
        // Not machine-readable: a continuation, a date-stamped line, a bare message.
        {"    a continued message", std::nullopt},
        {"2026-12-14 13:58:26 Initialization Sequence Completed", std::nullopt},
        {"Initialization Sequence Completed", std::nullopt},
        {"1797256817 3 no fraction", std::nullopt},
        {"1797256817.5 zz not hexadecimal", std::nullopt},
        {"1797256817.5 123456789 too many flags", std::nullopt},
        {"1797256817.5 3", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QFOpenVPNLogLine::level(s(c.line)), c.level) << c.line;
    }
}

TEST(QFOpenVPNLogLineTest, RouteAdditionsAreReadAsTheProgramNamesThem) {
    const struct {
        const char* line;
        const char* network; ///< null: not an addition of the main table
        int prefix;
        const char* gateway; ///< empty: none
        // The program's "[NULL]" stands for no device named and is read as an empty name.
        const char* device;
        // A metric of -1 means that none was given: it becomes 0 for IPv4 and 1024 for IPv6, the
        // kernel's own default there. Others, such as 5 and 7, are kept.
        quint32 metric;
    } cases[] = {
        {"1.5 3 net_route_v4_add: 0.0.0.0/1 via 10.8.0.1 dev [NULL] table 0 metric -1", "0.0.0.0",
         1, "10.8.0.1", "", 0},
        {"1.5 3 net_route_v4_add: 198.18.9.1/32 via 198.18.9.1 dev eth0 table 0 metric -1",
         "198.18.9.1", 32, "198.18.9.1", "eth0", 0},
        {"1.5 3 net_route_v4_add: 203.0.113.0/24 via 198.18.9.1 dev [NULL] table 0 metric 5",
         "203.0.113.0", 24, "198.18.9.1", "", 5},
        {"net_route_v4_add: 10.8.0.0/24 via 0.0.0.0 dev tun0 table 0 metric -1", "10.8.0.0", 24, "",
         "tun0", 0},
        {"1.5 3 net_route_v6_add: 2000::/4 via :: dev tun1 table 0 metric -1", "2000::", 4, "",
         "tun1", 1024},
        {"1.5 3 net_route_v6_add: 2001:db8::/32 via fd00::1 dev tun1 table 0 metric 7",
         "2001:db8::", 32, "fd00::1", "tun1", 7},
        // Another table, deletions, and what does not read as a route.
        {"1.5 3 net_route_v4_add: 0.0.0.0/1 via 10.8.0.1 dev [NULL] table 100 metric -1", nullptr,
         0, "", "", 0},
        {"1.5 3 net_route_v4_del: 0.0.0.0/1 via 10.8.0.1 dev [NULL] table 0 metric -1", nullptr, 0,
         "", "", 0},
        {"1.5 3 net_route_v4_add: 0.0.0.0/33 via 10.8.0.1 dev [NULL] table 0 metric -1", nullptr, 0,
         "", "", 0},
        {"1.5 3 net_route_v4_add: 0.0.0.0/1 via fd00::1 dev [NULL] table 0 metric -1", nullptr, 0,
         "", "", 0},
        {"1.5 3 net_route_v4_add: 0.0.0.0 via 10.8.0.1 dev [NULL] table 0 metric -1", nullptr, 0,
         "", "", 0},
        {"1.5 3 net_route_v4_add: 0.0.0.0/1 via 10.8.0.1 dev [NULL] table 0 metric -2", nullptr, 0,
         "", "", 0},
        {"1.5 3 net_route_v4_add: 0.0.0.0/1 via 10.8.0.1 dev [NULL] table 0", nullptr, 0, "", "",
         0},
        {"1.5 3 net_route_v4_add: 0.0.0.0/1 to 10.8.0.1 dev [NULL] table 0 metric -1", nullptr, 0,
         "", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto addition = QFOpenVPNLogLine::routeAddition(s(c.line));
        // This must end the test on a mismatch: with a mere expectation, a route that was not
        // recognised would slip through the skip below.
        ASSERT_EQ(addition.has_value(), c.network != nullptr);
        if (!addition) {
            continue;
        }
        // The expected family follows from the row's network: a colon, as in 2000::, means IPv6.
        EXPECT_EQ(addition->route.family,
                  QString::fromLatin1(c.network).contains(QLatin1Char(':')) ? AF_INET6 : AF_INET);
        EXPECT_EQ(QFIPAddress::addressTextWithBytes(addition->route.destination), s(c.network));
        EXPECT_EQ(addition->route.prefixLength, c.prefix);
        // No gateway is held as empty bytes, which are compared as an empty text and not converted
        // to an address.
        EXPECT_EQ(addition->route.gateway.isEmpty()
                      ? QString()
                      : QFIPAddress::addressTextWithBytes(addition->route.gateway),
                  s(c.gateway));
        EXPECT_EQ(addition->device, s(c.device));
        EXPECT_EQ(addition->route.metric, c.metric);
    }
}

TEST(QFOpenVPNLogLineTest, TheNoteSaysTheRouteWasInPlace) {
    EXPECT_TRUE(QFOpenVPNLogLine::foundInPlace(
        s("1797256817.803976 3 NOTE: Linux route add command failed because route exists")));
    // Error -17 is EEXIST, but this line does not count; only the program's own note does.
    EXPECT_FALSE(QFOpenVPNLogLine::foundInPlace(
        s("1797256817.803967 40 sitnl_send: rtnl: generic error (-17): File exists")));
    // A failure without the reason does not show that the route was there.
    EXPECT_FALSE(QFOpenVPNLogLine::foundInPlace(s("ERROR: Linux route add command failed")));
}

} // namespace
