// The engine's tunnel against the independent test server: packets both ways, suspend and
// resume, the stream failing, odd frames, and a teardown that gives the name servers up first
// and leaves nothing behind.
#include "framework/platform/netlink/QFKernelRoutes.h"
#include "framework/platform/netlink/QFLinkTable.h"
#include "tests/helper/ostrelle/OstrelleEngineRig.h"
#include "tests/support/fakes/RecordingNetworkTools.h"
#include "tests/support/system/processes/RequireRoot.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

QString clientRoutes(OstrelleEngineRig& rig) {
    QProcess ip;
    ip.start(QStringLiteral("ip"),
             {QStringLiteral("-n"), rig.namespaces.clientNamespace(), QStringLiteral("-4"),
              QStringLiteral("route"), QStringLiteral("show")});
    ip.waitForFinished(10000);
    return QString::fromLocal8Bit(ip.readAllStandardOutput());
}

bool ping(OstrelleEngineRig& rig) {
    QProcess ping;
    // Error output is merged into standard output so that readAll below puts both into the failure
    // message.
    ping.setProcessChannelMode(QProcess::MergedChannels);
    ping.start(QStringLiteral("ip"),
               {QStringLiteral("netns"), QStringLiteral("exec"), rig.namespaces.clientNamespace(),
                QStringLiteral("ping"), QStringLiteral("-c"), QStringLiteral("2"),
                QStringLiteral("-i"), QStringLiteral("0.2"), QStringLiteral("-W"),
                QStringLiteral("2"), QStringLiteral("10.213.0.1")});
    const bool finished = ping.waitForFinished(10000);
    const bool answered = finished && ping.exitCode() == 0;
    if (!answered) {
        ADD_FAILURE() << ping.readAll().toStdString();
    }
    return answered;
}

QStringList serverArguments(const QStringList& more = {}) {
    return QStringList{QStringLiteral("--accept-token"), kToken, QStringLiteral("--route"),
                       QStringLiteral("10.30.0.0/255.255.0.0")} +
           more;
}

/// Sends `count` bytes of a known pattern on `fd` and checks what comes back on `peer`.
bool arrivesIntact(int from, int to, size_t count) {
    // Sending runs on its own thread because socket buffers need not hold the whole transfer. With
    // 8 MiB on a single thread, send would block before anything was read at the other end.
    std::thread sender([from, count] {
        std::vector<unsigned char> block(64 * 1024);
        size_t sent = 0;
        while (sent < count) {
            // The last block is cut to what is left, so exactly `count` bytes go out even when it
            // is no multiple of 64 KiB.
            const size_t n = std::min(block.size(), count - sent);
            for (size_t i = 0; i < n; ++i) {
                // Each byte depends only on its offset in the stream: offset 37 gives 259, stored
                // as 3. The block is refilled from `sent` on every round, so after a partial send
                // the pattern carries on at the right offset. It repeats every 256 bytes.
                block[i] = static_cast<unsigned char>((sent + i) * 7);
            }
            // MSG_NOSIGNAL turns a closed peer into an error return. Without it SIGPIPE would end
            // the whole test process.
            const ssize_t w = ::send(from, block.data(), n, MSG_NOSIGNAL);
            if (w <= 0) {
                return;
            }
            sent += static_cast<size_t>(w);
        }
    });
    std::vector<unsigned char> block(64 * 1024);
    size_t received = 0;
    bool intact = true;
    while (received < count) {
        const ssize_t r = ::recv(to, block.data(), block.size(), 0);
        // An end of stream or an error leaves `received` below `count`, which makes the final
        // result false even if every byte so far matched.
        if (r <= 0) {
            break;
        }
        for (ssize_t i = 0; i < r; ++i) {
            // Receives do not line up with the sender's blocks, so the expected value comes from
            // the running offset. A mismatch is remembered and reading goes on, which keeps the
            // sender from blocking on a full buffer.
            intact &= block[static_cast<size_t>(i)] ==
                      static_cast<unsigned char>((received + static_cast<size_t>(i)) * 7);
        }
        received += static_cast<size_t>(r);
    }
    // The thread must be joined before it goes out of scope, since destroying a joinable
    // std::thread terminates the process.
    sender.join();
    return intact && received == count;
}

TEST(QFOstrelleTunnelTest, PingAndTcpCrossTheTunnelBothWaysAndTeardownLeavesNothing) {
    OstrelleEngineRig rig(serverArguments());
    OSTRELLE_RIG_OR_SKIP(rig);
    rig.start(tokenAnswers());
    ASSERT_TRUE(rig.waitForState(QFVPNConnection::Connected));
    // The name is taken while the tunnel is up and kept for the check after teardown that no such
    // link is left.
    const QString name = rig.connection->interfaceName();
    EXPECT_TRUE(
        clientRoutes(rig).contains(QStringLiteral("10.30.0.0/16 via 10.213.0.1 dev ") + name));
    EXPECT_TRUE(ping(rig));

    int client = -1;
    int accepted = -1;
    ASSERT_TRUE(rig.connectThroughTunnel(5201, client, accepted));
    // Both directions use the same pair of sockets, one after the other, so each message says
    // which way a failure went.
    EXPECT_TRUE(arrivesIntact(client, accepted, 8 * 1024 * 1024)) << "client to server";
    EXPECT_TRUE(arrivesIntact(accepted, client, 8 * 1024 * 1024)) << "server to client";
    for (const int fd : {client, accepted}) {
        ::close(fd);
    }

    rig.inClient([&] { rig.connection->disconnect(); });
    ASSERT_TRUE(rig.waitForEnd());
    // The command exits with a non-zero code when no link has that name, so this expects the
    // interface to be gone.
    EXPECT_NE(rig.inClientTool(
                  {QStringLiteral("ip"), QStringLiteral("link"), QStringLiteral("show"), name}),
              0);
    const QString routes = clientRoutes(rig);
    EXPECT_FALSE(routes.contains(QStringLiteral("10.30.0.0"))) << routes.toStdString();
    // 10.213. is the tunnel's own network, checked apart from the pushed one because its routes
    // could be left behind separately.
    EXPECT_FALSE(routes.contains(QStringLiteral("10.213."))) << routes.toStdString();
    const auto counters = rig.connection->lastPumpCounters();
    // At 1380 bytes a packet, 8 MiB needs at least 6079 packets, so 1000 is passed with a wide
    // margin by the data going each way.
    EXPECT_GT(counters.packetsFromInterface, 1000U);
    EXPECT_GT(counters.framesToInterface, 1000U);
    // Writes are gathered: fewer TLS writes than packets under a bulk transfer.
    EXPECT_LT(counters.tlsWrites, counters.packetsFromInterface);
    // Every length the engine wrote framed a packet it had read: the server cut exactly as many
    // frames, none of them empty, and its interface took every one.
    ASSERT_TRUE(rig.server->waitForEvent(QStringLiteral("TUNNEL_DOWN")));
    const QString down = rig.server->eventLine(QStringLiteral("TUNNEL_DOWN"));
    // The spaces around the field matter. The leading one keeps zero_frames_from_client from
    // matching, and the trailing one keeps a count of 1234 from matching 12345.
    EXPECT_TRUE(
        down.contains(QStringLiteral(" frames_from_client=%1 ").arg(counters.packetsFromInterface)))
        << down.toStdString();
    EXPECT_TRUE(down.contains(QStringLiteral(" zero_frames_from_client=0 ")));
    EXPECT_TRUE(down.contains(QStringLiteral(" tun_write_errors=0 ")));
}

TEST(QFOstrelleTunnelTest, SuspendTakesRoutesAwayResumePutsThemBackAndTheEndKeepsThemGone) {
    REQUIRE_ROOT() << "needs root for network namespaces and TUN devices";
    // The recorder is installed before the rig starts, so the calls made during the connection are
    // in its list.
    const auto tools = RecordingNetworkTools::install(true);
    // The threshold of a million frames keeps the server from dropping the tunnel by itself during
    // this short test. The signal sent further down decides the moment.
    OstrelleEngineRig rig(
        serverArguments({QStringLiteral("--misbehave"), QStringLiteral("drop-tunnel"),
                         QStringLiteral("--trigger-after-frames"), QStringLiteral("1000000")}));
    ASSERT_TRUE(rig.ready());
    rig.start(tokenAnswers());
    ASSERT_TRUE(rig.waitForState(QFVPNConnection::Connected));
    const QString route = QStringLiteral("10.30.0.0/16");

    rig.inClient([&] { rig.connection->resume(); }); // not suspended: nothing
    EXPECT_FALSE(rig.delegate->lines().contains(QStringLiteral("Connection resumed")));
    rig.inClient([&] { rig.connection->suspend(); });
    EXPECT_FALSE(clientRoutes(rig).contains(route));
    EXPECT_EQ(rig.delegate->lines().last(), QStringLiteral("Connection suspended"));
    EXPECT_TRUE(ping(rig)) << "the pump keeps running while suspended";
    rig.inClient([&] { rig.connection->resume(); });
    EXPECT_TRUE(clientRoutes(rig).contains(route));
    EXPECT_EQ(rig.delegate->lines().last(), QStringLiteral("Connection resumed"));

    // Suspending again makes the tunnel end while its routes are already taken away, which is the
    // case the rest of the test is about.
    rig.inClient([&] { rig.connection->suspend(); });
    // The count is taken after the suspend, so that suspend's own calls are left out and only
    // those made from here to the end are examined.
    const qsizetype callsBeforeEnd = tools->calls().size();
    rig.server->signal(SIGUSR1); // the server drops the stream
    ASSERT_TRUE(rig.waitForEnd());
    // The list holds only the states of connecting and ending: suspend and resume log lines but
    // add no state.
    EXPECT_EQ(rig.delegate->states(), (QList<qint64>{1, 0, 3, 2}));
    // The routes went with the suspend, so the end has none to delete and must not issue a second
    // delete.
    for (const QString& call : tools->calls().mid(callsBeforeEnd)) {
        EXPECT_FALSE(call.startsWith(QStringLiteral("route -n delete"))) << call.toStdString();
    }
    EXPECT_FALSE(clientRoutes(rig).contains(route));
    EXPECT_NE(rig.inClientTool({QStringLiteral("ip"), QStringLiteral("link"),
                                QStringLiteral("show"), rig.connection->interfaceName()}),
              0);
    // Clears the static tools instance, so that later tests in this process do not run against
    // this recorder.
    QFNetworkTools::setInstance({});
}

TEST(QFOstrelleTunnelTest, ServerDroppingTheStreamEndsTheTunnel) {
    // No frame threshold and no signal here: the server drops the stream on its own. The test
    // therefore waits straight for the end and reads the Connected state from the recorded list.
    OstrelleEngineRig rig(
        serverArguments({QStringLiteral("--misbehave"), QStringLiteral("drop-tunnel")}));
    OSTRELLE_RIG_OR_SKIP(rig);
    rig.start(tokenAnswers());
    ASSERT_TRUE(rig.waitForEnd());
    EXPECT_EQ(rig.delegate->states(), (QList<qint64>{1, 0, 3, 2}));
    EXPECT_EQ(rig.delegate->lines().last(), QStringLiteral("VPN connection disconnected"));
    EXPECT_FALSE(clientRoutes(rig).contains(QStringLiteral("10.30.0.0")));
    // The application is told that the server, not the user, ended it.
    EXPECT_TRUE(rig.delegate->lines(QFVPNConnection::kLogControlLine)
                    .contains(QStringLiteral("EndReason, server")));
}

TEST(QFOstrelleTunnelTest, EmptyFramesAndPacketsOfTheMTUAreCarriedAndTheTunnelGoesOn) {
    REQUIRE_ROOT() << "needs root for network namespaces and TUN devices";
    // An empty frame is consumed; a packet of exactly the MTU (1380 bytes, an echo request from
    // the server) is a packet like any other.
    const QStringList cases[] = {
        {QStringLiteral("--misbehave"), QStringLiteral("zero-frame")},
        {QStringLiteral("--misbehave"), QStringLiteral("oversized-frame"),
         QStringLiteral("--oversized-length"), QStringLiteral("1380")},
    };
    for (const QStringList& misbehaviour : cases) {
        SCOPED_TRACE(misbehaviour.join(QLatin1Char(' ')).toStdString());
        OstrelleEngineRig rig(serverArguments(misbehaviour));
        ASSERT_TRUE(rig.ready());
        rig.start(tokenAnswers());
        ASSERT_TRUE(rig.waitForState(QFVPNConnection::Connected));
        // Waiting for the server's event makes sure the odd frame has been sent before the ping,
        // so an answer shows that the stream stayed in step after it.
        ASSERT_TRUE(rig.server->waitForEvent(QStringLiteral("MISBEHAVE")));
        EXPECT_TRUE(ping(rig));
        rig.inClient([&] { rig.connection->disconnect(); });
        ASSERT_TRUE(rig.waitForEnd());
        EXPECT_EQ(rig.delegate->lines(QFVPNConnection::kLogError), QStringList{});
        // Neither frame counts as dropped, the empty one included.
        EXPECT_EQ(rig.connection->lastPumpCounters().framesDropped, 0U);
    }
}

// A stream that lost its framing or whose TLS broke carries nothing more: the connection ends
// (states 3 and 2) with an error line that says what happened, and takes its routes and
// interface with it, so the application can connect again.
TEST(QFOstrelleTunnelTest, ABrokenStreamEndsTheConnectionWithAnErrorLine) {
    REQUIRE_ROOT() << "needs root for network namespaces and TUN devices";
    // Pairs what the server is told to do with the start of the one error line expected. Only a
    // prefix is compared, since the rest can vary, as with a garbage stream or the text of a TLS
    // error.
    struct Case {
        QStringList misbehaviour;
        QString errorStartsWith;
    };
    const QString lostFraming = QStringLiteral("The tunnel stream lost its framing: the server "
                                               "sent a frame of ");
    // The first case is one byte over the limit: 1381 must end the connection, where 1380 is
    // carried as an ordinary packet in the test above. With no length given, the server's
    // oversized frame is 1500 bytes.
    const Case cases[] = {
        {{QStringLiteral("--misbehave"), QStringLiteral("oversized-frame"),
          QStringLiteral("--oversized-length"), QStringLiteral("1381")},
         lostFraming + QStringLiteral("1381 bytes, beyond the tunnel MTU of 1380 bytes")},
        {{QStringLiteral("--misbehave"), QStringLiteral("oversized-frame")},
         lostFraming + QStringLiteral("1500 bytes")},
        {{QStringLiteral("--misbehave"), QStringLiteral("garbage-stream")}, lostFraming},
        {{QStringLiteral("--misbehave"), QStringLiteral("bad-record")},
         QStringLiteral("SSL/TLS tunnel failed: TLS read: ")},
        // Cut off without a close notification (or, when the client's next packet meets the
        // closed socket first, reset).
        {{QStringLiteral("--misbehave"), QStringLiteral("drop-tunnel")},
         QStringLiteral("SSL/TLS tunnel failed: ")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.misbehaviour.join(QLatin1Char(' ')).toStdString());
        OstrelleEngineRig rig(serverArguments(c.misbehaviour));
        ASSERT_TRUE(rig.ready());
        rig.start(tokenAnswers());
        ASSERT_TRUE(rig.waitForEnd());
        EXPECT_EQ(rig.delegate->states(), (QList<qint64>{1, 0, 3, 2}));
        const QStringList errors = rig.delegate->lines(QFVPNConnection::kLogError);
        // The size is asserted first because first() needs a list that is not empty. It also
        // requires that one failure is reported once.
        ASSERT_EQ(errors.size(), 1) << errors.join(QLatin1Char('|')).toStdString();
        EXPECT_TRUE(errors.first().startsWith(c.errorStartsWith)) << errors.first().toStdString();
        EXPECT_EQ(rig.delegate->lines().last(), QStringLiteral("VPN connection disconnected"));
        const QString routes = clientRoutes(rig);
        EXPECT_FALSE(routes.contains(QStringLiteral("10.30.0.0"))) << routes.toStdString();
        EXPECT_FALSE(routes.contains(QStringLiteral("10.213."))) << routes.toStdString();
        EXPECT_NE(rig.inClientTool({QStringLiteral("ip"), QStringLiteral("link"),
                                    QStringLiteral("show"), rig.connection->interfaceName()}),
                  0);
    }
}

/// The routes of 10.30.0.0/16 in the calling thread's namespace: "route" through `interface`,
/// "twin" for a blackhole.
QStringList routesOfThePushedNetwork(const QString& interface) {
    QStringList kinds;
    // An index of 0 stands for an interface that is not there. In that case no route can count as
    // "route", while twins are still found.
    const int index = QFLinkTable::indexOfName(interface);
    const auto routes = QFKernelRoutes::dump(AF_INET);
    // A dump that fails is read as an empty list, so the result is then empty too.
    for (const QFKernelRoute& route : routes ? routes.value() : QList<QFKernelRoute>()) {
        // The destination is compared as raw bytes in network order: 0a is 10 and 1e is 30, giving
        // 10.30.0.0. The prefix length is checked as well, so a narrower or wider route at the
        // same address does not count.
        if (route.prefixLength == 16 &&
            route.destination == QByteArray::fromHex(QByteArrayLiteral("0a1e0000"))) {
            if (route.blackhole) {
                kinds.append(QStringLiteral("twin"));
            } else if (index != 0 && route.interfaceIndex == index) {
                kinds.append(QStringLiteral("route"));
            }
        }
    }
    // The kinds stay in the order of the dump, with one entry per route. Callers compare whole
    // lists, so a duplicate or a swapped order would fail them.
    return kinds;
}

// However a tunnel ends, its owner is told (and gives the tunnel's name servers up) while what
// its routes carried still goes into it, or is dropped by their twins; the twins go last.
TEST(QFOstrelleTunnelTest, EveryEndGivesTheNameServersUpWhileTheRoutesStillHoldTheirTraffic) {
    REQUIRE_ROOT() << "needs root for network namespaces and TUN devices";
    struct Case {
        const char* name;
        std::function<void(OstrelleEngineRig&)> end;
        // What the routing table must hold at the moment the owner is told of the end, not after
        // it.
        QStringList routesAtTheEnd;
    };
    const QStringList both{QStringLiteral("route"), QStringLiteral("twin")};
    const Case cases[] = {
        {"disconnect",
         [](OstrelleEngineRig& rig) { rig.inClient([&] { rig.connection->disconnect(); }); }, both},
        {"server drops the stream", [](OstrelleEngineRig& rig) { rig.server->signal(SIGUSR1); },
         both},
        // The kernel dropped the route with the link; its twin holds the traffic.
        {"link down",
         [](OstrelleEngineRig& rig) {
             // Taking the link down from outside ends the tunnel without any request to the
             // connection or the server.
             rig.inClientTool({QStringLiteral("ip"), QStringLiteral("link"), QStringLiteral("set"),
                               rig.connection->interfaceName(), QStringLiteral("down")});
         },
         {QStringLiteral("twin")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OstrelleEngineRig rig(
            serverArguments({QStringLiteral("--misbehave"), QStringLiteral("drop-tunnel"),
                             QStringLiteral("--trigger-after-frames"), QStringLiteral("1000000")}));
        ASSERT_TRUE(rig.ready());
        QStringList atTheEnd;
        // The routes are read inside the callback because they exist only until teardown goes on;
        // once waitForEnd returns they are gone. The observer is set before the start so that no
        // ending can be missed.
        rig.delegate->setTunnelEndingObserver(
            [&](const QString& interface) { atTheEnd = routesOfThePushedNetwork(interface); });
        rig.start(tokenAnswers());
        ASSERT_TRUE(rig.waitForState(QFVPNConnection::Connected));
        const QString name = rig.connection->interfaceName();
        QStringList whileUp;
        rig.inClient([&] { whileUp = routesOfThePushedNetwork(name); });
        // Route and twin exist side by side while the tunnel is up, so the twin is already in
        // place when the route disappears.
        EXPECT_EQ(whileUp, both);

        c.end(rig);
        ASSERT_TRUE(rig.waitForEnd());
        // The owner is told exactly once for each tunnel, with the interface's name.
        EXPECT_EQ(rig.delegate->tunnelEndings(), QStringList{name});
        EXPECT_EQ(atTheEnd, c.routesAtTheEnd);
        QStringList afterTheEnd;
        rig.inClient([&] { afterTheEnd = routesOfThePushedNetwork(name); });
        EXPECT_EQ(afterTheEnd, QStringList{});
    }
}

} // namespace
