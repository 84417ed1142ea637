#include "framework/ipc/QFIPCFrame.h"

#include "framework/core/propertylists/QFPropertyList.h"
#include "tests/support/HandWrittenPropertyList.h"

#include <gtest/gtest.h>

namespace {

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
TEST(QFIPCFrameTest, AFrameDecodesToNoMoreValuesThanItHasBytes) {
    const QByteArray small = HandWrittenPropertyList::doublingCommandFrame(10);
    const QFResult<QFIPCFrame> decoded = QFIPCFrame::decode(small);
    ASSERT_TRUE(!decoded.ok() ||
                HandWrittenPropertyList::valuesIn(decoded.value().body) <= small.size())
        << "decoded " << HandWrittenPropertyList::valuesIn(decoded.value().body) << " values from "
        << small.size() << " bytes";

    const QByteArray hostile = HandWrittenPropertyList::doublingCommandFrame(22);
    EXPECT_LT(hostile.size(), 500);
    EXPECT_FALSE(QFIPCFrame::decode(hostile).ok());
}

TEST(QFIPCFrameTest, BodiesAboveTheFrameLimitAreNotEncoded) {
    QFIPCFrame frame;
    frame.body = {{QStringLiteral("data"),
                   QByteArray(static_cast<qsizetype>(QFIPCFrame::kMaxPayloadSize), 'x')}};
    EXPECT_FALSE(QFIPCFrame::encode(frame).ok());
}

} // namespace
