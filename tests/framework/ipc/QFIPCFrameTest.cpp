/*
 * Checks how a frame is turned into bytes and back, and how a request's id can be found without a
 * full decode. Encoding yields a length header followed by a binary property list; decoding takes
 * the list alone, so the tests strip the header before handing bytes over. Payloads come from
 * three sources: the encoder itself, a serializer fed with envelopes the encoder's typed fields
 * could not express, and a hand-written property list for shapes a map cannot hold. The id reader
 * is compared with the decoder, then with itself when it is given only the two ends of a payload.
 * The last tests cover the limits on decoded values and on encoded size.
 */
#include "framework/ipc/QFIPCFrame.h"

#include "framework/core/propertylists/QFPropertyList.h"
#include "tests/support/HandWrittenPropertyList.h"

#include <gtest/gtest.h>

namespace {

// Gives a payload without its length header, the form decode() and requestId() take. The result is
// unwrapped unchecked, so pass only values a binary property list can hold.
QByteArray payloadOf(const QVariant& envelope) {
    return QFPropertyList::serialize(envelope, QFPropertyList::Format::Binary).value();
}

TEST(QFIPCFrameTest, EncodesALengthPrefixAndDecodesBack) {
    QFIPCFrame frame;
    frame.id = 42;
    frame.kind = QFIPCFrame::Kind::Reply;
    frame.body = {{QStringLiteral("status"), QStringLiteral("OK")}};
    const QByteArray bytes = QFIPCFrame::encode(frame).value();
    ASSERT_GT(bytes.size(), QFIPCFrame::kHeaderSize);
    EXPECT_EQ(QFIPCFrame::payloadLength(bytes.left(4)),
              static_cast<quint32>(bytes.size() - QFIPCFrame::kHeaderSize));
    // Pins the byte order as well as the value: a payload of 100 bytes is 0x64, so the header must
    // read 00000064, most significant byte first.
    EXPECT_EQ(bytes.left(4).toHex(),
              QByteArray::number(bytes.size() - 4, 16).rightJustified(8, '0'));

    QFResult<QFIPCFrame> decoded = QFIPCFrame::decode(bytes.mid(4));
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded.value().id, 42);
    EXPECT_EQ(decoded.value().kind, QFIPCFrame::Kind::Reply);
    EXPECT_EQ(decoded.value().body, frame.body);
}

TEST(QFIPCFrameTest, MalformedPayloadsAreRefused) {
    const QVariantMap body{{QStringLiteral("command"), QStringLiteral("ping")}};
    // The last four cases spoil one field of an otherwise complete envelope, so a refusal can be
    // put down to that field. Keep the other fields valid when adding a case.
    const std::vector<std::pair<const char*, QByteArray>> cases = {
        {"not a property list", QByteArray("garbage")},
        {"XML instead of binary", QFPropertyList::serialize(QVariantMap{{QStringLiteral("id"), 1}},
                                                            QFPropertyList::Format::XML)
                                      .value()},
        {"not a dictionary", payloadOf(QVariantList{1, 2})},
        {"no id", payloadOf(QVariantMap{{QStringLiteral("kind"), QStringLiteral("request")},
                                        {QStringLiteral("body"), body}})},
        {"id is a string",
         payloadOf(QVariantMap{{QStringLiteral("id"), QStringLiteral("1")},
                               {QStringLiteral("kind"), QStringLiteral("request")},
                               {QStringLiteral("body"), body}})},
        {"unknown kind", payloadOf(QVariantMap{{QStringLiteral("id"), 1},
                                               {QStringLiteral("kind"), QStringLiteral("event")},
                                               {QStringLiteral("body"), body}})},
        {"body is not a dictionary",
         payloadOf(QVariantMap{{QStringLiteral("id"), 1},
                               {QStringLiteral("kind"), QStringLiteral("request")},
                               {QStringLiteral("body"), QStringLiteral("ping")}})},
    };
    for (const auto& [name, payload] : cases) {
        EXPECT_FALSE(QFIPCFrame::decode(payload).ok()) << name;
    }
}

// A frame whose content holds arrays that each hold the one below twice: a few hundred bytes that
// decode, every use counted, to millions of values inside the helper.
// A request's id is read without decoding it, to answer a request that is not to be decoded: the
// decoder's id wherever both find a request, and none where the payload holds no request of our
// writer's shape.
TEST(QFIPCFrameTest, ARequestsIdIsReadWithoutDecodingIt) {
    const QVariantMap ping{{QStringLiteral("command"), QStringLiteral("ping")}};
    // Takes variants so that the id and the kind can have the wrong type, which the typed fields
    // of QFIPCFrame do not allow.
    const auto envelope = [&](const QVariant& id, const QVariant& kind) {
        return payloadOf(QVariantMap{{QStringLiteral("id"), id},
                                     {QStringLiteral("kind"), kind},
                                     {QStringLiteral("body"), ping}});
    };
    const auto written = [&](qint64 id, QFIPCFrame::Kind kind) {
        return QFIPCFrame::encode({id, kind, ping}).value().mid(QFIPCFrame::kHeaderSize);
    };
    // A QVariantMap keeps one value per key, so a dictionary that names "id" twice has to be
    // written by hand. The two values differ, 5 and then 6, to show which one wins.
    HandWrittenPropertyList twice;
    const QByteArray idKey("id");
    const QByteArray writtenTwice =
        twice.bytes(twice.dictionary({{twice.text(idKey), twice.integer(5)},
                                      {twice.text("kind"), twice.text("request")},
                                      {twice.text(idKey), twice.integer(6)}}));
    struct Case {
        const char* name;
        QByteArray payload;
        std::optional<qint64> id;
    };
    // An id of 2^40 does not fit in 32 bits, so a reader that narrows it fails here. Chopping one
    // byte damages the trailer that ends a binary property list, and "bplist00" is that format's
    // opening magic with nothing after it.
    const std::vector<Case> cases = {
        {"a request", written(7, QFIPCFrame::Kind::Request), 7},
        {"a request of a large id", written(qint64{1} << 40, QFIPCFrame::Kind::Request),
         qint64{1} << 40},
        {"a request of a negative id", written(-3, QFIPCFrame::Kind::Request), -3},
        {"a reply", written(7, QFIPCFrame::Kind::Reply), std::nullopt},
        {"an id that is a string", envelope(QStringLiteral("7"), QStringLiteral("request")),
         std::nullopt},
        {"a kind that is a number", envelope(7, 1), std::nullopt},
        {"no id", payloadOf(QVariantMap{{QStringLiteral("kind"), QStringLiteral("request")}}),
         std::nullopt},
        {"a list at the top", payloadOf(QVariantList{7, QStringLiteral("request")}), std::nullopt},
        {"a key written twice: its last value", writtenTwice, 6},
        {"cut short", written(7, QFIPCFrame::Kind::Request).chopped(1), std::nullopt},
        {"not a property list", QByteArray("bplist00"), std::nullopt},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        EXPECT_EQ(QFIPCFrame::requestId(testCase.payload), testCase.id);
        const QFResult<QFIPCFrame> decoded = QFIPCFrame::decode(testCase.payload);
        // The two readers are compared only where both give an answer: a reply decodes yet has no
        // request id, and the decoder may refuse a payload whose id can still be read.
        if (testCase.id && decoded) {
            EXPECT_EQ(decoded.value().id, *testCase.id) << "as the decoder reads it";
        }
    }
}

/// The ends of `payload` as a reader that keeps its first `head` and last `tail` bytes has them.
QFIPCFrame::PayloadEnds endsOf(const QByteArray& payload, qsizetype head, qsizetype tail) {
    const qsizetype headEnd = std::min(payload.size(), head);
    // Starting no earlier than the head's end keeps the two parts from overlapping. With a head of
    // 256 and a tail of 16384, a payload of 300 bytes gives 256 and the remaining 44; one of 200
    // bytes gives all 200 and an empty tail.
    const qsizetype tailStart = std::max(headEnd, payload.size() - tail);
    // The full size goes along with the ends, because their own lengths do not tell how much was
    // left out between them.
    return {static_cast<quint32>(payload.size()), payload.left(headEnd), payload.mid(tailStart)};
}

// A request that found no room is read past, keeping only its ends, and answered by the id they
// show: our writer's requests show it however long their content, unless what the id needs lies
// between the ends. Wherever the ends show an id, it is the one the whole payload shows.
TEST(QFIPCFrameTest, ARequestsIdIsReadFromItsEnds) {
    constexpr qsizetype kHead = 256;
    constexpr qsizetype kTail = 16 * 1024;
    const auto written = [](qint64 id, QFIPCFrame::Kind kind, const QVariantMap& content) {
        return QFIPCFrame::encode({id,
                                   kind,
                                   {{QStringLiteral("command"), QStringLiteral("ping")},
                                    {QStringLiteral("content"), content}}})
            .value()
            .mid(QFIPCFrame::kHeaderSize);
    };
    // The strings are all different, so equal values cannot be merged and the list needs at least
    // 10,000 offsets. At two bytes or more each, that is at least 20,000 bytes, beyond the 16,384
    // of the tail.
    QVariantList manyValues;
    for (int i = 0; i < 10'000; ++i) {
        manyValues.append(QString::number(i));
    }
    // One large value adds bytes but hardly any objects, so the offset table stays small enough
    // for the tail.
    const QVariantMap large{{QStringLiteral("x"), QByteArray(4'000'000, 'd')}};
    struct Case {
        const char* name;
        QByteArray payload;
        std::optional<qint64> id;
    };
    // In the case where the content holds the id, the 100,000 bytes on either side push the shared
    // number 9 past the head of 256 bytes and ahead of the tail of 16 KiB. Shorter padding could
    // bring it into one of the ends and change the expected result.
    const std::vector<Case> cases = {
        {"a ping, kept whole", written(7, QFIPCFrame::Kind::Request, {}), 7},
        {"a request of 4 MB", written(8, QFIPCFrame::Kind::Request, large), 8},
        {"a reply of 4 MB", written(8, QFIPCFrame::Kind::Reply, large), std::nullopt},
        // The writer keeps one copy of the id and the content's equal number, in between.
        {"a request whose content holds its id",
         written(9, QFIPCFrame::Kind::Request,
                 {{QStringLiteral("a"), QByteArray(100'000, 'a')},
                  {QStringLiteral("b"), qint64{9}},
                  {QStringLiteral("c"), QByteArray(100'000, 'c')}}),
         std::nullopt},
        {"a request whose offsets fill more than its tail",
         written(10, QFIPCFrame::Kind::Request, {{QStringLiteral("x"), manyValues}}), std::nullopt},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        EXPECT_EQ(QFIPCFrame::requestId(endsOf(testCase.payload, kHead, kTail)), testCase.id);
        // A head as long as the payload leaves an empty tail and no gap, so the answer must equal
        // that of the whole payload, also for the cases whose shorter ends show no id.
        EXPECT_EQ(QFIPCFrame::requestId(endsOf(testCase.payload, testCase.payload.size(), 0)),
                  QFIPCFrame::requestId(testCase.payload))
            << "kept whole, as read whole";
    }
}

TEST(QFIPCFrameTest, AFrameDecodesToNoMoreValuesThanItHasBytes) {
    const QByteArray small = HandWrittenPropertyList::doublingCommandFrame(10);
    const QFResult<QFIPCFrame> decoded = QFIPCFrame::decode(small);
    // Either outcome is accepted, refusal or a bounded result. The refusal is tested first so that
    // value() is not called on a failed result; the message is built only when the assertion
    // fails, and then the decode has succeeded.
    ASSERT_TRUE(!decoded.ok() ||
                HandWrittenPropertyList::valuesIn(decoded.value().body) <= small.size())
        << "decoded " << HandWrittenPropertyList::valuesIn(decoded.value().body) << " values from "
        << small.size() << " bytes";

    // Doubling 22 times gives 2^22, or 4,194,304 values. The size check shows that the frame is
    // tiny, so the refusal has to come from what it decodes to and not from its length.
    const QByteArray hostile = HandWrittenPropertyList::doublingCommandFrame(22);
    EXPECT_LT(hostile.size(), 500);
    EXPECT_FALSE(QFIPCFrame::decode(hostile).ok());
}

TEST(QFIPCFrameTest, BodiesAboveTheFrameLimitAreNotEncoded) {
    QFIPCFrame frame;
    // The data alone fills the whole limit, so the keys and the rest of the envelope take the
    // payload over it.
    frame.body = {{QStringLiteral("data"),
                   QByteArray(static_cast<qsizetype>(QFIPCFrame::kMaxPayloadSize), 'x')}};
    EXPECT_FALSE(QFIPCFrame::encode(frame).ok());
}

} // namespace
