// The fake-Ethernet pair on veth: names, frames both ways through the pump, and its teardown
// from either side, also while frames flow.
#include "framework/host/QFNetworkInterface.h"

#include "framework/host/QFFethPair.h"
#include "framework/host/QFFethPump.h"
#include "framework/platform/netlink/QFLinkTable.h"
#include "framework/platform/store/QFDynamicStore.h"
#include "tests/support/Eventually.h"
#include "tests/support/net/ArpExchange.h"
#include "tests/support/net/ScratchNamespaces.h"
#include "tests/support/system/files/TemporaryRoot.h"
#include "tests/support/system/processes/RequireRoot.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace {

using namespace std::chrono_literals;

const QByteArray kHostAddress = QByteArray::fromHex("0a370001"); // 10.55.0.1
const QByteArray kClientAddress = QByteArray::fromHex("0a370002");
// The first octet, 02, marks a locally administered unicast address, so it cannot clash with a
// manufacturer's.
const QByteArray kClientMac = QByteArray::fromHex("020000000002");

// Index 0 is never a real interface, so it stands for "no such link".
bool exists(const QString& name) {
    return QFLinkTable::indexOfName(name) != 0;
}

class QFFethPairTest : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_ROOT() << "needs root for a network namespace"; }
    // Whether the dynamic store names an owner for the interface. A missing key reads as an empty
    // map and then an empty string, so it counts as unmarked.
    bool marked(const QString& name) const {
        return QFDynamicStore(QStringLiteral("test"))
                   .value(QStringLiteral("State:/Network/Interface/%1/VPN").arg(name))
                   .toMap()
                   .value(QStringLiteral("Owner"))
                   .toString() == QStringLiteral("Tolvane");
    }
    /// Opens a pair whose tunnel interface has 10.55.0.1/24.
    void openAddressed(QFNetworkInterface& interface) {
        // -1 asks for the first free unit, where a number asks for that unit alone.
        ASSERT_GE(interface.openFeth(-1), 0);
        ASSERT_EQ(runShell(QStringLiteral("ip addr add 10.55.0.1/24 dev ") +
                           interface.getInterfaceName()),
                  0);
    }

    TemporaryRoot m_root;
};

// With feth1020 and feth3 already taken, the expected pair is feth20 with feth1021: the peer's
// name moves on to the next free number while the adapter keeps the first of its own range, so the
// two numbers need not match.
TEST_F(QFFethPairTest, NamesAreTheFirstFreePairAndAUnitIsTriedAlone) {
    ASSERT_TRUE(runInScratchNamespaces(false, [&] {
        ASSERT_EQ(runShell(QStringLiteral("ip link add feth1020 type veth peer name other0 && "
                                          "ip link add feth3 type veth peer name other1")),
                  0);
        QFNetworkInterface interface;
        EXPECT_EQ(interface.openFeth(3), -1) << "feth3 is taken and no other unit is tried";
        ASSERT_GE(interface.openFeth(-1), 0);
        EXPECT_EQ(interface.fethAdapterName(), QStringLiteral("feth20"));
        EXPECT_EQ(interface.fethPairedAdapterName(), QStringLiteral("feth1021"));
        EXPECT_EQ(interface.getInterfaceName(), QStringLiteral("feth20"));
        const auto peer = QFLinkTable::link(QStringLiteral("feth1021"));
        ASSERT_TRUE(peer);
        EXPECT_EQ(peer.value().mtu, quint32(QFFethPair::kPeerMTU));
        EXPECT_TRUE(peer.value().up);
        const auto first = QFLinkTable::link(QStringLiteral("feth20"));
        ASSERT_TRUE(first);
        // The address the interface reports must be the one the kernel has on the adapter, not on
        // its peer.
        EXPECT_EQ(first.value().hardwareAddress, interface.getEthernetAddress()->addressAsData());
        EXPECT_TRUE(marked(QStringLiteral("feth20")) && marked(QStringLiteral("feth1021")));
    }));
}

// One ARP exchange covers both directions: the request has to reach the host through the pair, and
// the host's reply has to come back to the descriptor. Afterwards closing must remove both links
// and both marks in the store.
TEST_F(QFFethPairTest, FramesPassBothWaysAndCloseLeavesNothing) {
    ASSERT_TRUE(runInScratchNamespaces(false, [&] {
        QFNetworkInterface interface;
        openAddressed(interface);
        const int fd = interface.fileDescriptor();
        const QByteArray arp = ArpExchange::request(kClientMac, kClientAddress, kHostAddress);
        ASSERT_EQ(::send(fd, arp.constData(), size_t(arp.size()), 0), arp.size());
        EXPECT_TRUE(ArpExchange::waitForReply(fd, kHostAddress, 5s))
            << "the host answered through the tunnel interface";

        interface.close();
        EXPECT_EQ(interface.fileDescriptor(), -1) << "a closed interface forgets its descriptor";
        EXPECT_FALSE(exists(QStringLiteral("feth20")));
        EXPECT_FALSE(exists(QStringLiteral("feth1020")));
        // The marks live in the store, apart from the links, so links that are gone do not prove
        // the marks are gone too.
        EXPECT_FALSE(marked(QStringLiteral("feth20")) || marked(QStringLiteral("feth1020")));
        interface.close(); // a second close finds nothing left to do
    }));
}

// One thread floods ARP requests and another drains the replies while the main thread closes the
// interface. Closing has to end within its limit although frames are still arriving from both
// sides.
TEST_F(QFFethPairTest, ClosingWhileFramesFlowBothWaysStopsThePumpCleanly) {
    ASSERT_TRUE(runInScratchNamespaces(false, [&] {
        QFNetworkInterface interface;
        openAddressed(interface);
        // The flood runs on descriptors of its own, so closing the interface's cannot pull one
        // from under it.
        const int client = ::dup(interface.fileDescriptor());
        std::atomic<bool> stop{false};
        std::atomic<quint64> replies{0};
        std::thread writer([&] {
            const QByteArray arp = ArpExchange::request(kClientMac, kClientAddress, kHostAddress);
            while (!stop.load()) {
                // MSG_NOSIGNAL turns a vanished far end into an error instead of a SIGPIPE that
                // would kill the test. EAGAIN and ENOBUFS only mean the queues are full, so the
                // flood goes on; any other error ends it.
                if (::send(client, arp.constData(), size_t(arp.size()), MSG_NOSIGNAL) < 0 &&
                    errno != EAGAIN && errno != ENOBUFS) {
                    return;
                }
            }
        });
        std::thread reader([&] {
            char buffer[2048];
            while (!stop.load()) {
                // A blocking read could sleep through `stop` once the replies cease, and the join
                // below would then hang.
                const ssize_t count = ::recv(client, buffer, sizeof buffer, MSG_DONTWAIT);
                if (count > 0 &&
                    ArpExchange::isReplyFor(QByteArray(buffer, int(count)), kHostAddress)) {
                    ++replies;
                } else if (count == 0) {
                    // A count of 0 means the far end has closed; -1, as when nothing is waiting,
                    // falls through and tries again.
                    return;
                }
            }
        });
        // More than 20 replies show that traffic really flows both ways before the close is tried;
        // otherwise the test might close an idle pump.
        EXPECT_TRUE(eventually([&] { return replies.load() > 20; }, 10s));

        const auto started = std::chrono::steady_clock::now();
        interface.close();
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        // Set only after the close has returned, so that both threads keep up their load
        // throughout it.
        stop = true;
        // Both threads use this scope's variables by reference and the duplicated descriptor, so
        // they are joined before either goes away.
        writer.join();
        reader.join();
        ::close(client);
        EXPECT_FALSE(exists(QStringLiteral("feth20")));
        EXPECT_FALSE(marked(QStringLiteral("feth20")));
    }));
}

// Here the owner does not close the pair first: one end goes away, and the links and marks must
// disappear without a call to close().
TEST_F(QFFethPairTest, ThePumpTearsThePairDownWhenEitherEndGoes) {
    struct Case {
        const char* name;
        std::function<void(QFNetworkInterface&)> end;
    };
    const Case cases[] = {
        {"the OpenVPN side closes its end",
         [](QFNetworkInterface& interface) { interface.closeFileDescriptor(); }},
        {"the peer is destroyed under it",
         [](QFNetworkInterface& interface) {
             // Deleting one end of a veth pair makes the kernel remove the other as well, so the
             // link check alone would pass here; the mark in the store is what shows that the
             // teardown ran.
             ASSERT_TRUE(QFLinkTable::deleteLink(interface.fethPairedAdapterName()).ok());
         }},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        ASSERT_TRUE(runInScratchNamespaces(false, [&] {
            QFNetworkInterface interface;
            ASSERT_GE(interface.openFeth(-1), 0);
            // Taken before the end is cut, since the checks below need the name after the pair has
            // gone.
            const QString first = interface.fethAdapterName();
            testCase.end(interface);
            // The teardown happens on its own time, not inside the call above, so it is waited
            // for.
            EXPECT_TRUE(eventually([&] { return !exists(first) && !marked(first); }, 5s));
            // Closing after the pair has already gone must do no harm.
            interface.close();
        }));
    }
}

} // namespace
