/** @brief Tests of the link watch: only its own link's going counts, however busy the others. */
#include "framework/platform/netlink/QFLinkWatch.h"

#include "framework/platform/netlink/QFNetworkTools.h"
#include "framework/platform/netlink/QFTunDevice.h"
#include "tests/support/TestText.h"
#include "tests/support/net/NetworkNamespace.h"
#include "tests/support/net/ScratchNamespaces.h"

#include <gtest/gtest.h>

#include <poll.h>

namespace {

/// What the watch says once the kernel's notifications of the changes so far have arrived (a
/// change of the link's own table shows on the socket before the tool that made it returns).
QFLinkWatch::Change changesSoFar(QFLinkWatch& watch) {
    pollfd waiting{watch.fileDescriptor(), POLLIN, 0};
    ::poll(&waiting, 1, 0);
    return watch.readChanges();
}

} // namespace

TEST(QFLinkWatchTest, OnlyTheWatchedLinkGoingDownOrAwayCounts) {
    if (!canUseNetworkNamespaces()) {
        GTEST_SKIP() << "needs root and /dev/net/tun";
    }
    runInNetworkNamespace([] {
        auto opened = QFTunDevice::open(QFTunDevice::Kind::Utun, 10);
        ASSERT_TRUE(opened.ok());
        QFFileDescriptor device = std::move(opened).value().descriptor;
        auto tools = QFNetworkTools::instance();
        ASSERT_EQ(tools->ifconfig({s("utun10"), s("up")}), 0);
        auto watched = QFLinkWatch::watch(s("utun10"));
        ASSERT_TRUE(watched.ok()) << watched.error().message.toStdString();
        QFLinkWatch& watch = *watched.value();
        EXPECT_EQ(changesSoFar(watch), QFLinkWatch::Change::None);

        // Other links come, go up and down and go away; the watched one changes its MTU and
        // addresses: nothing that takes it from its owner.
        ASSERT_EQ(runShell(s("ip link add pmlw0 type veth peer name pmlw1 && ip link set pmlw0 up "
                             "&& ip link set pmlw0 down && ip link set pmlw0 name pmlw2 && "
                             "ip link delete pmlw2 && ip link set utun10 mtu 1300 && "
                             "ip addr add 10.44.0.2/24 dev utun10")),
                  0);
        EXPECT_EQ(changesSoFar(watch), QFLinkWatch::Change::None);

        ASSERT_EQ(runShell(s("ip link set utun10 down")), 0);
        EXPECT_EQ(changesSoFar(watch), QFLinkWatch::Change::Down);
        EXPECT_EQ(watch.describe(QFLinkWatch::Change::Down),
                  s("The tunnel interface utun10 was taken down"));
        ASSERT_EQ(runShell(s("ip link set utun10 up")), 0);
        EXPECT_EQ(changesSoFar(watch), QFLinkWatch::Change::Down) << "a loss is not undone";

        // Watching begins with the link's present state, and a removal is told as such.
        ASSERT_EQ(runShell(s("ip link set utun10 down")), 0);
        auto late = QFLinkWatch::watch(s("utun10"));
        ASSERT_TRUE(late.ok());
        EXPECT_EQ(late.value()->readChanges(), QFLinkWatch::Change::Down);
        ASSERT_EQ(runShell(s("ip link set utun10 up")), 0);
        auto fresh = QFLinkWatch::watch(s("utun10"));
        ASSERT_TRUE(fresh.ok());
        device.reset();
        EXPECT_EQ(changesSoFar(*fresh.value()), QFLinkWatch::Change::Removed);
        EXPECT_FALSE(QFLinkWatch::watch(s("utun10")).ok()) << "no such link";
    });
}
