#include "framework/ipc/QFTolvaneIPCConnection.h"

#include "framework/core/propertylists/QFPropertyList.h"
#include "framework/ipc/QFDecodingBudget.h"
#include "framework/ipc/QFIPCFrame.h"
#include "framework/ipc/QFIPCStream.h"
#include "tests/support/Eventually.h"
#include "tests/support/HandWrittenPropertyList.h"
#include "tests/support/fakes/RecordingDelegate.h"

#include <QDateTime>
#include <QDir>
#include <QTimeZone>
#include <QtEndian>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace {

using namespace std::chrono_literals;
using Connection = std::shared_ptr<QFTolvaneIPCConnection>;

const QString kStatus = QStringLiteral("status");

std::pair<QFFileDescriptor, QFFileDescriptor> socketPair() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    return {QFFileDescriptor(fds[0]), QFFileDescriptor(fds[1])};
}

// Two channels joined by a socket pair, each with its own delegate (either may be left out).
struct ChannelPair {
    std::shared_ptr<RecordingDelegate> clientDelegate = std::make_shared<RecordingDelegate>();
    std::shared_ptr<RecordingDelegate> serverDelegate = std::make_shared<RecordingDelegate>();
    Connection client;
    Connection server;

    explicit ChannelPair(bool serverHasDelegate = true) {
        auto [a, b] = socketPair();
        client = QFTolvaneIPCConnection::ipcConnectionWithConnection(std::move(a), clientDelegate);
        server = QFTolvaneIPCConnection::ipcConnectionWithConnection(
            std::move(b), serverHasDelegate ? std::weak_ptr<QFTolvaneIPCDelegate>(serverDelegate)
                                            : std::weak_ptr<QFTolvaneIPCDelegate>());
    }
    ~ChannelPair() {
        client->disconnect();
        server->disconnect();
        eventually([&] { return client->invalidated() && server->invalidated(); });
    }
};

TEST(QFTolvaneIPCConnectionTest, RequestWithoutContentArrivesWithAnEmptyDictionaryAndGetsOK) {
    ChannelPair pair;
    QVariant seenContent;
    pair.serverDelegate->validate = [&](const QVariant&, const QVariant& content) {
        seenContent = content;
        return true;
    };
    const auto reply = pair.client->sendMessage(QStringLiteral("anything"));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, (QVariantMap{{kStatus, QStringLiteral("OK")}}));
    EXPECT_EQ(seenContent.typeId(), QMetaType::QVariantMap);
    EXPECT_TRUE(seenContent.toMap().isEmpty());
}

TEST(QFTolvaneIPCConnectionTest, RefusedRequestsComeBackWholeWithTheirValueKinds) {
    ChannelPair pair;
    pair.serverDelegate->validate = [](const QVariant&, const QVariant&) { return false; };
    const QVariantMap content{
        {QStringLiteral("flag"), true},
        {QStringLiteral("count"), 7},
        {QStringLiteral("ratio"), 0.5},
        {QStringLiteral("text"), QStringLiteral("ä")},
        {QStringLiteral("bytes"), QByteArray("\0x", 2)},
        {QStringLiteral("when"), QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5), QTimeZone::utc())},
        {QStringLiteral("list"), QVariantList{1, QStringLiteral("1")}},
        {QStringLiteral("map"), QVariantMap{{QStringLiteral("k"), false}}},
    };
    const auto reply = pair.client->sendMessage(QStringLiteral("setMTU"), content);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->value(kStatus), QStringLiteral("INVALID"));
    const QVariantMap message = reply->value(QStringLiteral("message")).toMap();
    EXPECT_EQ(message.value(QStringLiteral("command")), QStringLiteral("setMTU"));
    const QVariantMap echoed = message.value(QStringLiteral("content")).toMap();
    ASSERT_EQ(echoed.keys(), content.keys());
    EXPECT_EQ(echoed.value(QStringLiteral("flag")).typeId(), QMetaType::Bool);
    EXPECT_EQ(echoed.value(QStringLiteral("count")).typeId(), QMetaType::LongLong);
    EXPECT_EQ(echoed.value(QStringLiteral("count")).toLongLong(), 7);
    EXPECT_EQ(echoed.value(QStringLiteral("ratio")).typeId(), QMetaType::Double);
    EXPECT_EQ(echoed.value(QStringLiteral("bytes")), content.value(QStringLiteral("bytes")));
    EXPECT_EQ(echoed.value(QStringLiteral("bytes")).typeId(), QMetaType::QByteArray);
    EXPECT_EQ(echoed.value(QStringLiteral("when")), content.value(QStringLiteral("when")));
    EXPECT_EQ(echoed.value(QStringLiteral("text")), content.value(QStringLiteral("text")));
    EXPECT_EQ(echoed.value(QStringLiteral("list")).toList().at(1).typeId(), QMetaType::QString);
    EXPECT_EQ(echoed.value(QStringLiteral("map")).toMap().value(QStringLiteral("k")).typeId(),
              QMetaType::Bool);
}

TEST(QFTolvaneIPCConnectionTest, ChannelWithoutDelegateRefusesEverythingYetCountsAsEstablished) {
    ChannelPair pair(/*serverHasDelegate=*/false);
    const auto reply = pair.client->sendMessage(QStringLiteral("ping"));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->value(kStatus), QStringLiteral("INVALID"));
    EXPECT_EQ(reply->value(QStringLiteral("message")).toMap().value(QStringLiteral("command")),
              QStringLiteral("ping"));
    EXPECT_TRUE(pair.client->isEstablished());
}

TEST(QFTolvaneIPCConnectionTest, PingAnsweredTooLateIsNotEstablishedAndItsReplyIsIgnored) {
    ChannelPair pair;
    pair.serverDelegate->process = [](const QString& command, const QVariantMap&) {
        if (command == QStringLiteral("ping")) {
            std::this_thread::sleep_for(300ms);
        }
        return std::optional<QVariantMap>(QVariantMap{{kStatus, command}});
    };
    pair.client->setPingLimit(50ms);
    EXPECT_FALSE(pair.client->isEstablished());
    // The late "ping" reply must not be taken for the answer to the next request.
    const auto reply = pair.client->sendMessage(QStringLiteral("next"));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->value(kStatus), QStringLiteral("next"));
}

TEST(QFTolvaneIPCConnectionTest, RepliesFindTheirRequestsAmongConcurrentAndUnawaitedOnes) {
    ChannelPair pair;
    pair.serverDelegate->process = [](const QString&, const QVariantMap& content) {
        return std::optional<QVariantMap>(content);
    };
    std::vector<std::thread> senders;
    std::atomic<int> mismatches{0};
    for (int thread = 0; thread < 4; ++thread) {
        senders.emplace_back([&, thread] {
            for (int i = 0; i < 100; ++i) {
                pair.client->sendMessageAndDontWait(QStringLiteral("noise"),
                                                    {{QStringLiteral("n"), -1}});
                const QVariantMap content{{QStringLiteral("n"), thread * 1000 + i}};
                const auto reply = pair.client->sendMessage(QStringLiteral("echo"), content);
                if (!reply || reply->value(QStringLiteral("n")).toLongLong() != thread * 1000 + i) {
                    mismatches.fetch_add(1);
                }
            }
        });
    }
    for (auto& sender : senders) {
        sender.join();
    }
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_TRUE(eventually([&] { return pair.serverDelegate->requests().size() == 800; }));
}

TEST(QFTolvaneIPCConnectionTest, BothEndsMaySendAtTheSameTime) {
    ChannelPair pair;
    std::thread fromServer([&] {
        for (int i = 0; i < 200; ++i) {
            ASSERT_TRUE(pair.server->sendMessage(QStringLiteral("event")).has_value());
        }
    });
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(pair.client->sendMessage(QStringLiteral("request")).has_value());
    }
    fromServer.join();
}

TEST(QFTolvaneIPCConnectionTest, EndIsReportedOnceOnEachSideHoweverItIsAskedFor) {
    ChannelPair pair;
    pair.client->disconnect();
    pair.client->disconnect();
    pair.server->disconnect();
    ASSERT_TRUE(eventually([&] {
        return pair.clientDelegate->disconnected.load() == 1 &&
               pair.serverDelegate->disconnected.load() == 1;
    }));
    pair.client->disconnect();
    std::this_thread::sleep_for(50ms); // give a wrong second report the chance to show
    EXPECT_EQ(pair.clientDelegate->disconnected.load(), 1);
    EXPECT_EQ(pair.serverDelegate->disconnected.load(), 1);
    EXPECT_TRUE(pair.client->invalidated());

    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(pair.client->sendMessage(QStringLiteral("late")).has_value());
    EXPECT_FALSE(pair.client->isEstablished());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(QFTolvaneIPCConnectionTest, PeerGoingAwayReleasesAWaitingSender) {
    ChannelPair pair;
    std::atomic<bool> release{false};
    pair.serverDelegate->process = [&](const QString&, const QVariantMap&) {
        eventually([&] { return release.load(); });
        return std::optional<QVariantMap>();
    };
    std::optional<QFTolvaneIPCConnection::Reply> result;
    std::thread sender([&] { result = pair.client->sendMessage(QStringLiteral("slow")); });
    ASSERT_TRUE(eventually([&] { return pair.serverDelegate->requests().size() == 1; }));
    pair.server->disconnect();
    sender.join();
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->has_value());
    release = true;
    EXPECT_TRUE(eventually([&] { return pair.clientDelegate->disconnected.load() == 1; }));
}

TEST(QFTolvaneIPCConnectionTest, ChannelKeepsItselfAliveUntilItsEndIsReported) {
    auto delegate = std::make_shared<RecordingDelegate>();
    auto [a, b] = socketPair();
    QFTolvaneIPCConnection::ipcConnectionWithConnection(std::move(a), delegate); // dropped at once
    b.reset(); // the peer goes away
    EXPECT_TRUE(eventually([&] { return delegate->disconnected.load() == 1; }));
}

TEST(QFTolvaneIPCConnectionTest, ClientWithNobodyListeningEndsAtOnce) {
    auto delegate = std::make_shared<RecordingDelegate>();
    const auto channel = QFTolvaneIPCConnection::ipcConnectionWithDelegate(
        delegate, QStringLiteral("/nonexistent/helper.socket"));
    EXPECT_FALSE(channel->sendMessage(QStringLiteral("ping")).has_value());
    EXPECT_FALSE(channel->isEstablished());
    EXPECT_TRUE(eventually([&] { return delegate->disconnected.load() == 1; }));
}

// An owner that closes a channel may exit at once: the channel's reader and both of its queues
// have returned by then, with the request under way served and the end told once. The peer is a
// plain socket, so every thread that comes and goes is the channel's.
TEST(QFTolvaneIPCConnectionTest, CloseReturnsWhenNoThreadOfTheChannelRunsAnyMore) {
    const auto threadCount = [] {
        return QDir(QStringLiteral("/proc/self/task"))
            .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
            .size();
    };
    const qsizetype before = threadCount();
    auto [ours, peer] = socketPair();
    auto delegate = std::make_shared<RecordingDelegate>();
    std::atomic<bool> served{false};
    delegate->process = [&](const QString&, const QVariantMap&) {
        served = true;
        return std::optional<QVariantMap>();
    };
    const auto channel =
        QFTolvaneIPCConnection::ipcConnectionWithConnection(std::move(ours), delegate);
    const QFResult<QByteArray> request = QFIPCFrame::encode(
        {7, QFIPCFrame::Kind::Request, {{QStringLiteral("command"), QStringLiteral("hello")}}});
    ASSERT_TRUE(request);
    ASSERT_TRUE(QFIPCStream::writeAll(peer.get(), request.value()).ok());
    ASSERT_TRUE(eventually([&] { return served.load(); }));

    EXPECT_TRUE(channel->close(5s));
    EXPECT_EQ(delegate->disconnected.load(), 1);
    EXPECT_LE(threadCount(), before);
    EXPECT_TRUE(channel->close(5s)); // a second close finds nothing left to end
}

// A peer that sends its last messages and goes at once (the helper's engine after a refused
// login: its rejection line, its failure and its final state, then the end of its channel): the
// delegate hears every one of them before it hears the end, however slowly it serves them.
TEST(QFTolvaneIPCConnectionTest, TheEndIsHeardAfterEveryRequestSentBeforeIt) {
    auto [ours, peer] = socketPair();
    auto delegate = std::make_shared<RecordingDelegate>();
    const auto channel =
        QFTolvaneIPCConnection::ipcConnectionWithConnection(std::move(ours), delegate);
    std::atomic<int> served{0};
    std::atomic<int> servedBeforeEnd{-1};
    delegate->process = [&](const QString& command, const QVariantMap&) {
        if (command == QStringLiteral("first")) {
            // Served slowly: the end of the stream is read meanwhile.
            eventually([&] { return delegate->disconnected.load() > 0; }, 1s);
        }
        served.fetch_add(1);
        return std::optional<QVariantMap>();
    };
    delegate->ended = [&] { servedBeforeEnd = served.load(); };
    QByteArray frames;
    for (const char* command : {"first", "second", "third"}) {
        const QFResult<QByteArray> request =
            QFIPCFrame::encode({1,
                                QFIPCFrame::Kind::Request,
                                {{QStringLiteral("command"), QString::fromLatin1(command)}}});
        ASSERT_TRUE(request);
        frames += request.value();
    }
    ASSERT_TRUE(QFIPCStream::writeAll(peer.get(), frames).ok());
    peer.reset();
    ASSERT_TRUE(eventually([&] { return delegate->disconnected.load() == 1; }, 10s));
    EXPECT_EQ(servedBeforeEnd.load(), 3);
    EXPECT_TRUE(eventually([&] { return served.load() == 3; }, 10s));
}

// A hostile or broken peer that writes raw bytes must end the channel, never crash it or make it
// allocate what the header claims.
TEST(QFTolvaneIPCConnectionTest, OversizedOrMalformedFramesEndTheChannel) {
    const auto header = [](quint32 length) {
        QByteArray bytes(4, Qt::Uninitialized);
        qToBigEndian(length, bytes.data());
        return bytes;
    };
    const std::vector<std::pair<const char*, QByteArray>> cases = {
        {"length above the limit", header(QFIPCFrame::kMaxPayloadSize + 1)},
        {"largest length", header(0xffffffffu)},
        {"garbage payload", header(5) + QByteArray("hello")},
        {"payload that is not a frame",
         header(0) + QByteArray()}, // a zero-length payload is not a property list
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        auto delegate = std::make_shared<RecordingDelegate>();
        auto [raw, wrapped] = socketPair();
        const auto channel =
            QFTolvaneIPCConnection::ipcConnectionWithConnection(std::move(wrapped), delegate);
        ASSERT_EQ(::write(raw.get(), bytes.constData(), static_cast<size_t>(bytes.size())),
                  bytes.size());
        EXPECT_TRUE(eventually([&] { return delegate->disconnected.load() == 1; }));
        EXPECT_TRUE(delegate->requests().empty());
        char byte = 0;
        EXPECT_EQ(::read(raw.get(), &byte, 1), 0) << "the peer must see the end of the stream";
    }
}

// Decoding a frame that holds up the channel for longer than its limit ends the channel, and the
// request is not served: the same frame within the limit is.
TEST(QFTolvaneIPCConnectionTest, AFrameWhoseDecodingRunsOutOfTimeEndsTheChannel) {
    // As costly as the decoding bounds let a frame be: tens of milliseconds to decode.
    HandWrittenPropertyList document(1);
    const quint32 number = document.integer(7);
    const quint32 references = document.array(std::vector<quint32>(600'000, number));
    const quint32 padding = document.data(QByteArray(15'000'000, 'd'));
    const QByteArray payload = document.commandFrame(document.array({references, padding}));
    QByteArray frame(QFIPCFrame::kHeaderSize, Qt::Uninitialized);
    qToBigEndian(static_cast<quint32>(payload.size()), frame.data());
    frame += payload;

    for (const auto limit : {1ms, QFIPCChannelLimits::kDecodeLimit}) {
        SCOPED_TRACE(limit.count());
        QFIPCChannelLimits limits;
        limits.decodeLimit = limit;
        auto delegate = std::make_shared<RecordingDelegate>();
        auto [raw, wrapped] = socketPair();
        const auto channel = QFTolvaneIPCConnection::ipcConnectionWithConnection(
            std::move(wrapped), delegate, false, limits);
        ASSERT_TRUE(QFIPCStream::writeAll(raw.get(), frame).ok());
        if (limit == 1ms) {
            EXPECT_TRUE(eventually([&] { return delegate->disconnected.load() == 1; }, 20s));
            EXPECT_TRUE(delegate->requests().empty());
        } else {
            EXPECT_TRUE(eventually([&] { return delegate->requests().size() == 1; }, 20s));
            EXPECT_EQ(delegate->disconnected.load(), 0);
            channel->disconnect();
        }
    }
}

// A request "ping" whose content holds `references` references to one short string: about 200
// bytes of decoding each, in a frame of a byte each.
QByteArray referencesFrame(int references) {
    HandWrittenPropertyList document(1);
    const quint32 value = document.text("0123456789");
    const QByteArray payload =
        document.commandFrame(document.array(std::vector<quint32>(references, value)));
    QByteArray frame(QFIPCFrame::kHeaderSize, Qt::Uninitialized);
    qToBigEndian(static_cast<quint32>(payload.size()), frame.data());
    return frame + payload;
}

// Channels whose decodings share a budget: a frame that fits beside those in flight is decoded at
// once, a large one that does not waits for room (while small ones go on) or for the end of its
// decode limit, one that could never fit is refused, and a large request holds its part of the
// budget until it has been served.
TEST(QFTolvaneIPCConnectionTest, ChannelsSharingADecodingBudgetTakeTurnsWithinIt) {
    // 8 MiB in all, of which frames' bytes have 1 and large decodings may hold 6.
    const auto budget = std::make_shared<QFDecodingBudget>(
        QFDecodingBudget::Sizes{8 << 20, 1 << 20, 64 << 10, 1 << 20});
    const QByteArray large = referencesFrame(20'000); // about 4 MiB
    const QByteArray tooLarge = referencesFrame(40'000);
    const QFResult<QByteArray> small = QFIPCFrame::encode(
        {1, QFIPCFrame::Kind::Request, {{QStringLiteral("command"), QStringLiteral("ping")}}});
    ASSERT_TRUE(small);
    struct Channel {
        std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
        QFFileDescriptor raw;
        Connection channel;
    };
    const auto open = [&](std::chrono::milliseconds decodeLimit) {
        QFIPCChannelLimits limits;
        limits.decodeLimit = decodeLimit;
        limits.decodingBudget = budget;
        Channel made;
        auto [raw, wrapped] = socketPair();
        made.raw = std::move(raw);
        made.channel = QFTolvaneIPCConnection::ipcConnectionWithConnection(
            std::move(wrapped), made.delegate, false, limits);
        return made;
    };
    const auto send = [](const Channel& to, const QByteArray& bytes) {
        ASSERT_TRUE(QFIPCStream::writeAll(to.raw.get(), bytes).ok());
    };

    {
        SCOPED_TRACE("waits for room; small frames go on meanwhile");
        QFDecodingBudget::Reservation elsewhere =
            budget->reserve(QFDecodingBudget::Use::Decoding, 4 << 20).value();
        Channel waiting = open(QFIPCChannelLimits::kDecodeLimit);
        Channel pinging = open(QFIPCChannelLimits::kDecodeLimit);
        send(waiting, large);
        send(pinging, small.value());
        EXPECT_TRUE(eventually([&] { return pinging.delegate->requests().size() == 1; }));
        EXPECT_TRUE(waiting.delegate->requests().empty());
        elsewhere = QFDecodingBudget::Reservation();
        EXPECT_TRUE(eventually([&] { return waiting.delegate->requests().size() == 1; }, 10s));
        EXPECT_EQ(waiting.delegate->disconnected.load(), 0);
        waiting.channel->disconnect();
        pinging.channel->disconnect();
    }
    {
        SCOPED_TRACE("a request holds its part until it has been served, however small");
        Channel served = open(QFIPCChannelLimits::kDecodeLimit);
        std::atomic<bool> release{false};
        std::atomic<int> serving{0};
        served.delegate->process = [&](const QString&, const QVariantMap&) {
            ++serving;
            eventually([&] { return release.load(); }, 20s);
            return std::optional<QVariantMap>();
        };
        for (const QByteArray& frame : {small.value(), large}) {
            const int before = serving.load();
            release = false;
            send(served, frame);
            ASSERT_TRUE(eventually([&] { return serving.load() == before + 1; }));
            EXPECT_GE(budget->inFlight(), static_cast<quint64>(frame.size()));
            EXPECT_EQ(budget->frameBytesInFlight(), 0u) << "the frame's bytes are given back";
            release = true;
            EXPECT_TRUE(eventually([&] { return budget->inFlight() == 0; }));
        }
        served.channel->disconnect();
    }
    {
        SCOPED_TRACE("could never fit");
        Channel refused = open(QFIPCChannelLimits::kDecodeLimit);
        send(refused, tooLarge);
        EXPECT_TRUE(eventually([&] { return refused.delegate->disconnected.load() == 1; }));
        EXPECT_TRUE(refused.delegate->requests().empty());
        EXPECT_TRUE(eventually([&] { return budget->inFlight() == 0; })) << "it took nothing";
    }
}

// A frame's bytes are memory the peer makes this side hold as much as what they decode to: they
// count against the shared budget from the moment the frame's length is known until its decoding
// is over, and while there is no room for them the frame waits unread, its peer's time not
// running. A request's part is kept until its reply has been written, also while the reply waits
// for a peer that does not read.
TEST(QFTolvaneIPCConnectionTest, AFrameHoldsItsBytesAndItsRequestHoldsItsReplyInTheSharedBudget) {
    const auto budget = std::make_shared<QFDecodingBudget>(QFDecodingBudget::Sizes{
        QFIPCChannelLimits::kDecodingBudget, QFIPCChannelLimits::kFrameBytesBudget,
        QFIPCChannelLimits::kSmallDecodingCost, QFIPCChannelLimits::kSmallDecodingShare});
    QFIPCChannelLimits limits;
    limits.decodingBudget = budget;
    limits.frameLimit = 300ms;
    HandWrittenPropertyList document;
    const QByteArray payload =
        document.commandFrame(document.data(QByteArray(3 << 20, 'd'))); // 3 MiB of data
    QByteArray frame(QFIPCFrame::kHeaderSize, Qt::Uninitialized);
    qToBigEndian(static_cast<quint32>(payload.size()), frame.data());
    frame += payload;
    struct Channel {
        std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
        QFFileDescriptor raw;
        Connection channel;
    };
    const auto open = [&] {
        Channel made;
        auto [raw, wrapped] = socketPair();
        made.raw = std::move(raw);
        made.channel = QFTolvaneIPCConnection::ipcConnectionWithConnection(
            std::move(wrapped), made.delegate, false, limits);
        return made;
    };
    {
        SCOPED_TRACE("held while it is read");
        Channel reading = open();
        // The first half, then the rest once the test has looked.
        ASSERT_TRUE(QFIPCStream::writeAll(reading.raw.get(), frame.left(frame.size() / 2)).ok());
        EXPECT_TRUE(eventually([&] {
            return budget->frameBytesInFlight() >= static_cast<quint64>(payload.size());
        })) << "held "
            << budget->frameBytesInFlight() << " bytes while reading " << payload.size();
        ASSERT_TRUE(QFIPCStream::writeAll(reading.raw.get(), frame.mid(frame.size() / 2)).ok());
        EXPECT_TRUE(eventually([&] { return reading.delegate->requests().size() == 1; }));
        EXPECT_TRUE(eventually([&] { return budget->inFlight() == 0; }))
            << "all given back once served";
        reading.channel->disconnect();
    }
    {
        SCOPED_TRACE("unread while there is no room, for longer than the frame limit");
        Channel waiting = open();
        std::optional<QFDecodingBudget::Reservation> elsewhere =
            budget
                ->reserve(QFDecodingBudget::Use::FrameBytes,
                          QFIPCChannelLimits::kFrameBytesBudget -
                              QFIPCChannelLimits::kSmallDecodingCost)
                .value();
        std::optional<QFDecodingBudget::Reservation> elsewhereSmall =
            budget->reserve(QFDecodingBudget::Use::FrameBytes, 2 << 20).value();
        std::thread writer(
            [&] { EXPECT_TRUE(QFIPCStream::writeAll(waiting.raw.get(), frame).ok()); });
        EXPECT_FALSE(eventually([&] { return !waiting.delegate->requests().empty(); }, 1s));
        EXPECT_EQ(waiting.delegate->disconnected.load(), 0) << "the wait was not the peer's";
        elsewhere.reset();
        elsewhereSmall.reset();
        EXPECT_TRUE(eventually([&] { return waiting.delegate->requests().size() == 1; }));
        writer.join();
        waiting.channel->disconnect();
    }
    {
        SCOPED_TRACE("a reply kept for a peer that does not read");
        Channel unread = open();
        unread.delegate->validate = [](const QVariant&, const QVariant&) { return false; };
        // Refused, the request comes back whole in its reply, which the peer does not read.
        ASSERT_TRUE(QFIPCStream::writeAll(unread.raw.get(), frame).ok());
        EXPECT_TRUE(eventually([&] { return unread.channel->queuedOutputBytes() > 0; }));
        EXPECT_GE(budget->inFlight(), quint64{3} << 20);
        EXPECT_EQ(budget->frameBytesInFlight(), 0u);
        std::thread reader([&] {
            QByteArray sink(1 << 20, Qt::Uninitialized);
            while (::read(unread.raw.get(), sink.data(), static_cast<size_t>(sink.size())) > 0) {
            }
        });
        EXPECT_TRUE(eventually([&] { return budget->inFlight() == 0; }))
            << "given back once written";
        unread.channel->disconnect();
        reader.join();
    }
}

// A frame the application could send is answered whatever other channels hold: when no room is
// made for its decoding within its decode limit, it is refused with an error reply that says the
// helper is busy, and its channel serves on.
TEST(QFTolvaneIPCConnectionTest, AFrameThatFindsNoRoomIsAnsweredBusyAndTheChannelServesOn) {
    const auto budget = std::make_shared<QFDecodingBudget>(
        QFDecodingBudget::Sizes{8 << 20, 1 << 20, 64 << 10, 1 << 20});
    // Other channels' requests fill the decodings' part and keep it.
    std::vector<QFDecodingBudget::Reservation> elsewhere;
    while (budget->inFlight() < (quint64{7} << 20)) {
        elsewhere.push_back(budget->reserve(QFDecodingBudget::Use::Decoding, 64 << 10).value());
    }
    QFIPCChannelLimits limits;
    limits.decodeLimit = 300ms;
    limits.decodingBudget = budget;
    auto serverDelegate = std::make_shared<RecordingDelegate>();
    auto [a, b] = socketPair();
    const auto client = QFTolvaneIPCConnection::ipcConnectionWithConnection(
        std::move(a), std::make_shared<RecordingDelegate>());
    const auto server = QFTolvaneIPCConnection::ipcConnectionWithConnection(
        std::move(b), serverDelegate, false, limits);

    const auto busy = client->sendMessage(QStringLiteral("ping"));
    ASSERT_TRUE(busy.has_value()) << "left without an answer";
    EXPECT_EQ(busy->value(kStatus).toString(), QStringLiteral("ERROR"));
    EXPECT_EQ(busy->value(QStringLiteral("output")).toStringList(),
              QStringList{QStringLiteral("The helper is busy")});
    EXPECT_TRUE(serverDelegate->requests().empty());
    EXPECT_EQ(serverDelegate->disconnected.load(), 0);

    elsewhere.clear();
    const auto served = client->sendMessage(QStringLiteral("ping"));
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->value(kStatus).toString(), QStringLiteral("OK"));
    client->disconnect();
}

/// The reply to `command` sent on `client`, or nothing when none came within `limit` (the client is
/// then disconnected, which releases the send).
QFTolvaneIPCConnection::Reply replyWithin(const Connection& client, const QString& command,
                                          const QVariantMap& content,
                                          std::chrono::milliseconds limit) {
    std::atomic<bool> answered{false};
    QFTolvaneIPCConnection::Reply reply;
    std::thread sender([&] {
        reply = client->sendMessage(command, content);
        answered = true;
    });
    if (!eventually([&] { return answered.load(); }, limit)) {
        client->disconnect();
    }
    sender.join();
    return reply;
}

// A frame that finds no room for its bytes is answered as one that finds none for its decoding:
// read past (only its ends are kept, so a frame larger than those is answered too), answered
// that the helper is busy, and its channel serves on. One whose ends show no request to answer
// ends its channel, as a malformed frame does.
TEST(QFTolvaneIPCConnectionTest, AFrameThatFindsNoRoomForItsBytesIsReadPastAndAnsweredBusy) {
    const auto budget = std::make_shared<QFDecodingBudget>(
        QFDecodingBudget::Sizes{8 << 20, 1 << 20, 64 << 10, 1 << 20});
    QFIPCChannelLimits limits;
    limits.decodeLimit = 300ms;
    limits.decodingBudget = budget;
    const auto header = [](qsizetype length) {
        QByteArray bytes(QFIPCFrame::kHeaderSize, Qt::Uninitialized);
        qToBigEndian(static_cast<quint32>(length), bytes.data());
        return bytes;
    };
    // Far more than what is kept of a frame read past.
    const QByteArray beyondItsEnds(200'000, 'd');
    struct Case {
        const char* name;
        QVariantMap content; // sent as a request "ping" by the client's end
        QByteArray raw;      // or these bytes written as they are
        bool answered;
    };
    const Case cases[] = {
        {"a ping", {}, {}, true},
        {"a request far larger than its ends", {{QStringLiteral("x"), beyondItsEnds}}, {}, true},
        {"no request in its ends", {}, header(beyondItsEnds.size()) + beyondItsEnds, false},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Other channels' frames fill the frames' part and keep it.
        std::vector<QFDecodingBudget::Reservation> elsewhere;
        for (int i = 0; i < 16; ++i) {
            elsewhere.push_back(
                budget->reserve(QFDecodingBudget::Use::FrameBytes, 64 << 10).value());
        }
        auto serverDelegate = std::make_shared<RecordingDelegate>();
        auto [a, b] = socketPair();
        const int rawClient = a.get();
        const auto client = QFTolvaneIPCConnection::ipcConnectionWithConnection(
            std::move(a), std::make_shared<RecordingDelegate>());
        const auto server = QFTolvaneIPCConnection::ipcConnectionWithConnection(
            std::move(b), serverDelegate, false, limits);
        if (testCase.raw.isEmpty()) {
            const auto busy = replyWithin(client, QStringLiteral("ping"), testCase.content, 5s);
            ASSERT_TRUE(busy.has_value()) << "left without an answer";
            EXPECT_EQ(busy->value(kStatus).toString(), QStringLiteral("ERROR"));
            EXPECT_EQ(busy->value(QStringLiteral("output")).toStringList(),
                      QStringList{QStringLiteral("The helper is busy")});
        } else {
            ASSERT_TRUE(QFIPCStream::writeAll(rawClient, testCase.raw).ok());
            EXPECT_TRUE(eventually([&] { return serverDelegate->disconnected.load() == 1; }));
        }
        EXPECT_TRUE(serverDelegate->requests().empty());
        EXPECT_EQ(budget->frameBytesInFlight(), quint64{1} << 20) << "it took no room";

        elsewhere.clear();
        const auto served = client->sendMessage(QStringLiteral("ping"));
        EXPECT_EQ(served.has_value(), testCase.answered) << "the channel serves on";
        EXPECT_EQ(serverDelegate->disconnected.load(), testCase.answered ? 0 : 1);
        client->disconnect();
        EXPECT_TRUE(eventually([&] { return budget->inFlight() == 0; }));
    }
}

// However long a frame waits for room, and for which part, its wait ends within the room limit of
// the arrival of its length, and its peer is answered by then.
TEST(QFTolvaneIPCConnectionTest, AFramesWaitsForRoomEndWithinTheRoomLimitOfItsLength) {
    constexpr auto kRoomLimit = 2000ms;
    const auto budget = std::make_shared<QFDecodingBudget>(
        QFDecodingBudget::Sizes{8 << 20, 1 << 20, 64 << 10, 1 << 20});
    QFIPCChannelLimits limits;
    limits.decodingBudget = budget;
    limits.roomWaitLimit = kRoomLimit;
    struct Case {
        const char* name;
        // When the frames' part is given back, if it is: the frame then waits for its decoding,
        // whose part stays full.
        std::optional<std::chrono::milliseconds> frameRoomAfter;
    };
    for (const Case& testCase : {Case{"no room for its bytes", std::nullopt},
                                 Case{"then none for its decoding", 1500ms}}) {
        SCOPED_TRACE(testCase.name);
        std::optional<QFDecodingBudget::Reservation> frames =
            budget->reserve(QFDecodingBudget::Use::FrameBytes, (1 << 20) - (64 << 10)).value();
        std::optional<QFDecodingBudget::Reservation> framesSmall =
            budget->reserve(QFDecodingBudget::Use::FrameBytes, 64 << 10).value();
        std::vector<QFDecodingBudget::Reservation> decodings;
        while (budget->inFlight() < (quint64{8} << 20)) {
            decodings.push_back(budget->reserve(QFDecodingBudget::Use::Decoding, 64 << 10).value());
        }
        auto serverDelegate = std::make_shared<RecordingDelegate>();
        auto [a, b] = socketPair();
        const auto client = QFTolvaneIPCConnection::ipcConnectionWithConnection(
            std::move(a), std::make_shared<RecordingDelegate>());
        const auto server = QFTolvaneIPCConnection::ipcConnectionWithConnection(
            std::move(b), serverDelegate, false, limits);
        std::thread giveBack([&] {
            if (testCase.frameRoomAfter) {
                std::this_thread::sleep_for(*testCase.frameRoomAfter);
                frames.reset();
            }
        });
        // The limit and a margin for a busy machine: less than the room limit counted again from
        // the moment the frame's bytes found room.
        client->setPingLimit(kRoomLimit + 1000ms);
        EXPECT_TRUE(client->isEstablished()) << "not answered in time";
        giveBack.join();
        EXPECT_TRUE(serverDelegate->requests().empty());
        client->disconnect();
    }
}

} // namespace
