#include "framework/core/propertylists/QFPropertyList.h"

#include "tests/support/HandWrittenPropertyList.h"

#include <QDateTime>
#include <QTimeZone>
#include <QUrl>
#include <QtEndian>

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

namespace {

using Format = QFPropertyList::Format;

struct RoundTripCase {
    const char* name;
    QVariant value;
    QMetaType::Type expectedType;
};

// Both formats must give back the same kind and value; the kinds that a careless mapping merges
// (booleans and integers, data and strings, reals and integers) are the ones that matter.
std::vector<RoundTripCase> roundTripCases() {
    return {
        {"true", QVariant(true), QMetaType::Bool},
        {"false", QVariant(false), QMetaType::Bool},
        {"zero", QVariant(0), QMetaType::LongLong},
        {"one", QVariant(1), QMetaType::LongLong},
        {"negative", QVariant(-5), QMetaType::LongLong},
        {"int64 max", QVariant(std::numeric_limits<qlonglong>::max()), QMetaType::LongLong},
        {"int64 min", QVariant(std::numeric_limits<qlonglong>::min()), QMetaType::LongLong},
        {"whole real", QVariant(2.0), QMetaType::Double},
        {"real", QVariant(-0.125), QMetaType::Double},
        {"empty string", QVariant(QString()), QMetaType::QString},
        {"unicode string", QVariant(QStringLiteral("Grüße, 東京 <&>")), QMetaType::QString},
        {"data with zero bytes", QVariant(QByteArray("\0\1\2\xff", 4)), QMetaType::QByteArray},
        {"empty data", QVariant(QByteArray()), QMetaType::QByteArray},
        {"date", QVariant(QDateTime(QDate(2026, 12, 12), QTime(7, 51, 23), QTimeZone::utc())),
         QMetaType::QDateTime},
        {"date before 2001",
         QVariant(QDateTime(QDate(1990, 1, 2), QTime(3, 4, 5), QTimeZone::utc())),
         QMetaType::QDateTime},
        {"empty array", QVariant(QVariantList()), QMetaType::QVariantList},
        {"empty dictionary", QVariant(QVariantMap()), QMetaType::QVariantMap},
        {"nested",
         QVariant(QVariantMap{
             {QStringLiteral("list"), QVariantList{true, 1, 1.5, QStringLiteral("x")}},
             {QStringLiteral("inner"), QVariantMap{{QStringLiteral("data"), QByteArray("ab")}}},
         }),
         QMetaType::QVariantMap},
    };
}

TEST(QFPropertyListTest, RoundTripsKeepKindAndValueInBothFormats) {
    for (const Format format : {Format::Binary, Format::XML}) {
        for (const RoundTripCase& testCase : roundTripCases()) {
            SCOPED_TRACE(testCase.name);
            SCOPED_TRACE(format == Format::Binary ? "binary" : "xml");
            QFResult<QByteArray> encoded = QFPropertyList::serialize(testCase.value, format);
            ASSERT_TRUE(encoded.ok()) << qPrintable(encoded.error().message);
            QFResult<QVariant> decoded = QFPropertyList::parse(encoded.value());
            ASSERT_TRUE(decoded.ok()) << qPrintable(decoded.error().message);
            EXPECT_EQ(decoded.value().typeId(), testCase.expectedType);
            if (testCase.expectedType == QMetaType::LongLong) {
                EXPECT_EQ(decoded.value().toLongLong(), testCase.value.toLongLong());
            } else {
                EXPECT_EQ(decoded.value(), testCase.value);
            }
        }
    }
}

TEST(QFPropertyListTest, BinaryDatesKeepMillisecondsXMLDatesWholeSeconds) {
    const QDateTime date(QDate(2026, 12, 12), QTime(7, 51, 23, 250), QTimeZone::utc());
    const QVariant binary =
        QFPropertyList::parse(QFPropertyList::serialize(date, Format::Binary).value()).value();
    EXPECT_EQ(binary.toDateTime(), date);
    const QVariant xml =
        QFPropertyList::parse(QFPropertyList::serialize(date, Format::XML).value()).value();
    EXPECT_EQ(xml.toDateTime(), date.addMSecs(-250));
}

TEST(QFPropertyListTest, NestedKindsStayApart) {
    const QVariantMap original{{QStringLiteral("flag"), true},
                               {QStringLiteral("count"), 1},
                               {QStringLiteral("text"), QStringLiteral("1")},
                               {QStringLiteral("bytes"), QByteArray("1")}};
    QFResult<QByteArray> encoded = QFPropertyList::serialize(original, Format::Binary);
    ASSERT_TRUE(encoded.ok());
    const QVariantMap decoded = QFPropertyList::parse(encoded.value()).value().toMap();
    EXPECT_EQ(decoded.value(QStringLiteral("flag")).typeId(), QMetaType::Bool);
    EXPECT_EQ(decoded.value(QStringLiteral("count")).typeId(), QMetaType::LongLong);
    EXPECT_EQ(decoded.value(QStringLiteral("text")).typeId(), QMetaType::QString);
    EXPECT_EQ(decoded.value(QStringLiteral("bytes")).typeId(), QMetaType::QByteArray);
}

TEST(QFPropertyListTest, ValuesAPropertyListCannotHoldAreRefused) {
    QVariant deep = QVariantList{};
    for (int i = 0; i <= QFPropertyList::kMaxDepth + 1; ++i) {
        deep = QVariantList{deep};
    }
    const std::vector<std::pair<const char*, QVariant>> refused = {
        {"null", QVariant()},
        {"url", QVariant(QUrl(QStringLiteral("https://example.invalid/")))},
        {"null inside a dictionary", QVariantMap{{QStringLiteral("k"), QVariant()}}},
        {"invalid date", QVariant(QDateTime())},
        {"date beyond the 32-bit range",
         QVariant(QDateTime(QDate(2100, 1, 1), QTime(0, 0), QTimeZone::utc()))},
        {"too deep", deep},
    };
    for (const auto& [name, value] : refused) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(QFPropertyList::serialize(value, Format::Binary).ok());
        EXPECT_FALSE(QFPropertyList::serialize(value, Format::XML).ok());
    }
}

// Object i is an array holding the objects `links[i]` refers to; depth, sharing and cycles are the
// test's.
QByteArray binaryArrays(const std::vector<std::vector<quint32>>& links) {
    HandWrittenPropertyList document;
    for (size_t i = 0; i < links.size(); ++i) {
        document.array({});
    }
    for (size_t i = 0; i < links.size(); ++i) {
        document.setArray(static_cast<quint32>(i), links[i]);
    }
    return document.bytes(0);
}

std::vector<std::vector<quint32>> chain(quint32 levels) {
    std::vector<std::vector<quint32>> links(levels);
    for (quint32 i = 0; i + 1 < levels; ++i) {
        links[i] = {i + 1};
    }
    return links;
}

// The library recurses without limit: a frame of a few megabytes nested this deep would
// overflow the stack of the root helper that parses it.
TEST(QFPropertyListTest, HostileNestingIsRefusedBeforeParsing) {
    EXPECT_TRUE(QFPropertyList::parse(binaryArrays(chain(20)), Format::Binary).ok());
    EXPECT_FALSE(QFPropertyList::parse(binaryArrays(chain(200'000)), Format::Binary).ok());
    EXPECT_FALSE(
        QFPropertyList::parse(binaryArrays(chain(QFPropertyList::kMaxDepth + 2)), Format::Binary)
            .ok());

    auto cycle = chain(5);
    cycle[4] = {0};
    EXPECT_FALSE(QFPropertyList::parse(binaryArrays(cycle), Format::Binary).ok());

    // Shared objects are no cycle: a wide document whose rows all point at one inner array.
    std::vector<std::vector<quint32>> shared{{1, 1, 1, 1}, {2}, {}};
    const QFResult<QVariant> wide = QFPropertyList::parse(binaryArrays(shared), Format::Binary);
    ASSERT_TRUE(wide.ok());
    EXPECT_EQ(wide.value().toList().size(), 4);

    QByteArray deepXML("<?xml version=\"1.0\"?><plist version=\"1.0\">");
    deepXML += QByteArray("<array>").repeated(100'000) + QByteArray("</array>").repeated(100'000);
    deepXML += "</plist>";
    EXPECT_FALSE(QFPropertyList::parse(deepXML).ok());
    QByteArray hidden("<?xml version=\"1.0\"?><plist version=\"1.0\">");
    hidden += QByteArray("<array><!-- </array> -->").repeated(1'000) +
              QByteArray("</array>").repeated(1'000) + "</plist>";
    EXPECT_FALSE(QFPropertyList::parse(hidden).ok()) << "closing tags in comments do not count";
}

// The library builds a shared object out again for every reference to it: a few hundred bytes
// whose arrays each hold the one below twice decode to millions of values. What a document may
// decode to is bounded by its own size, every use of a shared object counted.
TEST(QFPropertyListTest, SharedObjectsCountEachTimeTheyAreUsed) {
    HandWrittenPropertyList small;
    const QByteArray doubled = small.bytes(small.doubling(10, "0123456789"));
    const QFResult<QVariant> parsed = QFPropertyList::parse(doubled, Format::Binary);
    ASSERT_TRUE(!parsed.ok() || HandWrittenPropertyList::valuesIn(parsed.value()) <= doubled.size())
        << "decoded " << HandWrittenPropertyList::valuesIn(parsed.value()) << " values from "
        << doubled.size() << " bytes";

    HandWrittenPropertyList signature;
    const QByteArray hostile = signature.bytes(signature.doubling(22, "0123456789"));
    EXPECT_EQ(hostile.size(), 341);
    EXPECT_FALSE(QFPropertyList::parse(hostile, Format::Binary).ok());

    // One text used many times: few values, but megabytes of text.
    HandWrittenPropertyList repeated;
    const quint32 text = repeated.text(QByteArray(4096, 't'));
    const QByteArray manyUses = repeated.bytes(repeated.array(std::vector<quint32>(1000, text)));
    EXPECT_FALSE(QFPropertyList::parse(manyUses, Format::Binary).ok());

    // Sharing within the bound is fine: a short text used by every row, a small doubling.
    HandWrittenPropertyList rows;
    const quint32 line = rows.text("the same line");
    const QByteArray sameLines = rows.bytes(rows.array(std::vector<quint32>(100, line)));
    const QFResult<QVariant> lines = QFPropertyList::parse(sameLines, Format::Binary);
    ASSERT_TRUE(lines.ok()) << qPrintable(lines.error().message);
    EXPECT_EQ(lines.value().toList().size(), 100);
    HandWrittenPropertyList three;
    EXPECT_TRUE(QFPropertyList::parse(three.bytes(three.doubling(3, "x")), Format::Binary).ok());
}

TEST(QFPropertyListTest, GarbageAndWrongFormatsAreRefused) {
    for (const QByteArray& garbage :
         {QByteArray(), QByteArray("hello"), QByteArray("bplist00"), QByteArray("<plist><dict>"),
          QByteArray("bplist00\xff\xff\xff\xff\xff\xff\xff\xff")}) {
        EXPECT_FALSE(QFPropertyList::parse(garbage).ok()) << garbage.toHex().constData();
    }
    const QByteArray xml =
        QFPropertyList::serialize(QVariantMap{{QStringLiteral("a"), 1}}, Format::XML).value();
    const QByteArray binary =
        QFPropertyList::serialize(QVariantMap{{QStringLiteral("a"), 1}}, Format::Binary).value();
    EXPECT_FALSE(QFPropertyList::parse(xml, Format::Binary).ok());
    EXPECT_FALSE(QFPropertyList::parse(binary, Format::XML).ok());
    EXPECT_TRUE(QFPropertyList::parse(binary, Format::Binary).ok());
}

} // namespace

namespace {

// The library keeps a NUL inside an XML text node and then aborts on reading it back.
TEST(QFPropertyListTest, XMLWithANulCharacterIsRefusedNotFatal) {
    const QByteArray head("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n");
    for (const QByteArray& body :
         {QByteArray("<string>a\0b</string>", 20),
          QByteArray("<dict><key>k\0y</key><true/></dict>", 35),
          QByteArray("<string>a&#0;b</string>"), QByteArray("<string>a&#x0;b</string>"),
          QByteArray("<dict><key>k&#0;</key><true/></dict>")}) {
        const auto parsed = QFPropertyList::parse(head + body + QByteArray("\n</plist>\n"));
        if (parsed.ok()) {
            // Accepting is fine as long as nothing was cut at the NUL unnoticed.
            EXPECT_FALSE(parsed.value().toString().contains(QChar(0))) << body.constData();
        }
    }
}

} // namespace

namespace {

// The same fault in binary documents, where any client of the command channel can send one.
TEST(QFPropertyListTest, BinaryStringsAndKeysWithANulCharacterAreRefusedNotFatal) {
    const auto binaryWith = [](const QVariantMap& map) {
        return QFPropertyList::serialize(map, QFPropertyList::Format::Binary).value();
    };
    const QByteArray valueMarker("xValuex");
    const QByteArray keyMarker("kKeyk");
    QByteArray asciiValue = binaryWith({{QStringLiteral("k"), QString::fromLatin1(valueMarker)}});
    asciiValue.replace(valueMarker, QByteArray("x\0lue\0x", 7));
    QByteArray asciiKey = binaryWith({{QString::fromLatin1(keyMarker), true}});
    asciiKey.replace(keyMarker, QByteArray("k\0ey\0", 5));
    // A non-Latin-1 string is written as UTF-16; the NUL is one zero code unit.
    const QString wide = QStringLiteral("\u0100ab");
    QByteArray utf16Value = binaryWith({{QStringLiteral("k"), wide}});
    const QByteArray wideBytes("\x01\x00\x00\x61\x00\x62", 6);
    ASSERT_TRUE(utf16Value.contains(wideBytes));
    utf16Value.replace(wideBytes, QByteArray("\x01\x00\x00\x00\x00\x62", 6));

    for (const QByteArray& document : {asciiValue, asciiKey, utf16Value}) {
        const auto parsed = QFPropertyList::parse(document);
        EXPECT_FALSE(parsed.ok()) << document.toHex().constData();
    }
    EXPECT_TRUE(QFPropertyList::parse(binaryWith({{QStringLiteral("k"), wide}})).ok());
}

} // namespace

namespace {

/// `count` arrays of `width` references each to one of `shared` (one object, or one per array in
/// turn): a document of about `count * width * referenceSize` bytes.
QByteArray rowsOfReferences(HandWrittenPropertyList& document, const std::vector<quint32>& shared,
                            int count, int width) {
    std::vector<quint32> rows;
    for (int i = 0; i < count; ++i) {
        rows.push_back(document.array(
            std::vector<quint32>(static_cast<size_t>(width), shared[i % shared.size()])));
    }
    return document.bytes(document.array(rows));
}

QByteArray xmlDocument(const QByteArray& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n" + body +
           "\n</plist>\n";
}

// The library builds every use of a shared object anew, and the decoded values cost their own
// memory on top: a reference of a byte or two becomes a node, a string and a QVariant of a
// hundred bytes and more. Each of these documents holds no more values than it has bytes, yet
// decodes to many times its size; each must be refused before the library builds anything.
TEST(QFPropertyListTest, DocumentsThatWouldCostManyTimesTheirSizeAreRefused) {
    struct Case {
        const char* name;
        QByteArray document;
    };
    std::vector<Case> cases;
    {
        HandWrittenPropertyList document(2);
        std::vector<quint32> strings;
        for (int i = 0; i < 8; ++i) {
            strings.push_back(document.text(QByteArray::number(1000 + i)));
        }
        cases.push_back({"shared strings", rowsOfReferences(document, strings, 1000, 256)});
    }
    {
        HandWrittenPropertyList document(2);
        const quint32 inner = document.array({document.text("x")});
        cases.push_back({"nested shared arrays", rowsOfReferences(document, {inner}, 1000, 200)});
    }
    {
        HandWrittenPropertyList document(1);
        const quint32 key = document.text("k");
        const quint32 value = document.text("v");
        cases.push_back({"a wide dictionary of one key and value",
                         document.bytes(document.dictionary(
                             std::vector<std::pair<quint32, quint32>>(200'000, {key, value})))});
    }
    cases.push_back(
        {"a wide XML array",
         xmlDocument("<array>" + QByteArray("<true/>").repeated(300'000) + "</array>")});
    {
        // Keys that fall into one bucket of the library's table of a dictionary's keys: each is
        // compared with every one before it, seconds of work for less than a megabyte.
        QByteArray entries;
        for (const QByteArray& key : HandWrittenPropertyList::keysInOneBucket(40'000)) {
            entries += "<key>" + key + "</key><true/>";
        }
        cases.push_back(
            {"an XML dictionary of colliding keys", xmlDocument("<dict>" + entries + "</dict>")});
    }
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const QFResult<QVariant> parsed = QFPropertyList::parse(testCase.document);
        EXPECT_FALSE(parsed.ok()) << testCase.document.size() << " bytes decoded to "
                                  << HandWrittenPropertyList::valuesIn(parsed.value()) << " values";
    }
}

// What our own writers make of honest values decodes, large or wide as it is.
TEST(QFPropertyListTest, HonestDocumentsDecodeWhateverTheirSize) {
    const QVariantList profiles = HandWrittenPropertyList::settingRows(2'000);
    QVariantMap strings;
    for (int i = 0; i < 1'000; ++i) {
        strings.insert(
            QStringLiteral("Message %1").arg(i),
            QStringLiteral("The text shown for message %1, in a sentence or two.").arg(i));
    }
    // As wide as a bundle's seal may be.
    QVariantMap files;
    for (int i = 0; i < 20'000; ++i) {
        files.insert(QStringLiteral("Contents/Resources/file %1.txt").arg(i),
                     QByteArray(32, static_cast<char>(i)));
    }
    QVariantList lines;
    for (int i = 0; i < 100'000; ++i) {
        lines.append(QStringLiteral("%1 a line of the connection's log").arg(i));
    }
    const std::vector<std::pair<const char*, QVariant>> values = {
        {"profiles", profiles},
        {"a table of strings", strings},
        {"a wide dictionary", files},
        {"a log", lines},
        {"eight megabytes of data", QByteArray(8 << 20, 'd')},
    };
    for (const auto& [name, value] : values) {
        for (const Format format : {Format::Binary, Format::XML}) {
            SCOPED_TRACE(name);
            SCOPED_TRACE(format == Format::Binary ? "binary" : "xml");
            const QFResult<QByteArray> encoded = QFPropertyList::serialize(value, format);
            ASSERT_TRUE(encoded.ok()) << qPrintable(encoded.error().message);
            const QFResult<QVariant> decoded = QFPropertyList::parse(encoded.value());
            ASSERT_TRUE(decoded.ok()) << qPrintable(decoded.error().message);
            EXPECT_EQ(decoded.value(), value);
        }
    }
}

// A document the reader would refuse is not written: a settings file written so could never be
// read back.
TEST(QFPropertyListTest, WhatIsWrittenCanBeReadBack) {
    // The writer keeps one "true" for all of them: a reference of a byte or two each.
    const QVariantList flags(1'000, QVariantList(300, QVariant(true)));
    for (const Format format : {Format::Binary, Format::XML}) {
        SCOPED_TRACE(format == Format::Binary ? "binary" : "xml");
        const QFResult<QByteArray> encoded = QFPropertyList::serialize(flags, format);
        if (encoded.ok()) {
            EXPECT_TRUE(QFPropertyList::parse(encoded.value()).ok())
                << encoded.value().size() << " bytes written that cannot be read";
        }
    }
}

} // namespace
