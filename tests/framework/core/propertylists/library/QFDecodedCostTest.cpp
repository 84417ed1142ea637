// The decoding bounds' model of the property-list library, held to the library this program is
// linked with: what a decoding really allocates at its peak, and the key comparisons the library
// really makes, against what the model works out for the same documents. A library whose nodes,
// tables or hashing change fails here, before the bounds it feeds stop bounding anything.
#include "framework/core/propertylists/QFDictionaryKeyTable.h"
#include "framework/core/propertylists/QFPropertyList.h"
#include "framework/core/propertylists/QFPropertyListBounds.h"
#include "tests/framework/core/propertylists/library/CountingAllocator.h"
#include "tests/support/HandWrittenPropertyList.h"

#include <QDateTime>
#include <QTimeZone>
#include <QtEndian>

#include <gtest/gtest.h>

#include <functional>

namespace {

using Format = QFPropertyList::Format;

struct Fixture {
    const char* name;
    std::function<QByteArray()> make;
};

QByteArray written(const QVariant& value, Format format) {
    const QFResult<QByteArray> bytes = QFPropertyList::serialize(value, format);
    EXPECT_TRUE(bytes) << bytes.error().message.toStdString();
    return bytes ? bytes.value() : QByteArray();
}

// Values of every kind the model counts, each distinct so that our writer shares none of them.
QVariantList everyKind(int count) {
    QVariantList list;
    const QDateTime start(QDate(2024, 1, 1), QTime(0, 0), QTimeZone::utc());
    for (int i = 0; i < count; ++i) {
        list.append(i * 7919);
        list.append(i + 0.5);
        list.append(start.addSecs(i));
        list.append(QByteArray(i % 300, static_cast<char>('a' + i % 26)));
        list.append(QString::number(i).repeated(1 + i % 40));
        list.append(QStringLiteral("Grüße %1 東京").arg(i));
        list.append(QVariantList{i, QString::number(i)});
        list.append(QVariantMap{{QStringLiteral("k%1").arg(i), i}});
    }
    list.append(true);
    list.append(false);
    list.append(QString());
    list.append(QByteArray());
    list.append(QVariantList());
    list.append(QVariantMap());
    return list;
}

// Dictionaries of `keys` keys each: below and above the size at which a library may give a
// dictionary a lookup table of its own.
QVariantList dictionaries(int count, int keys) {
    QVariantList list;
    for (int i = 0; i < count; ++i) {
        QVariantMap map;
        for (int key = 0; key < keys; ++key) {
            map.insert(QStringLiteral("setting%1-%2").arg(i).arg(key), key);
        }
        list.append(map);
    }
    return list;
}

// Arrays nested 60 deep, each holding a string beside the one below.
QVariant nested(int depth) {
    QVariant inner = QStringLiteral("bottom");
    for (int level = 0; level < depth; ++level) {
        inner = QVariantList{QStringLiteral("level %1").arg(level), inner};
    }
    return inner;
}

// Shared objects, as only a hand-written document holds them: a string used 20,000 times from
// one array, and a dictionary of 20 entries used from 200 places.
QByteArray sharedObjects() {
    HandWrittenPropertyList document(4);
    const quint32 string = document.text("a string used very many times over");
    std::vector<std::pair<quint32, quint32>> entries;
    for (int i = 0; i < 20; ++i) {
        entries.emplace_back(document.text("key" + QByteArray::number(i)), document.integer(i));
    }
    const quint32 dictionary = document.dictionary(entries);
    return document.bytes(document.array({document.array(std::vector<quint32>(20'000, string)),
                                          document.array(std::vector<quint32>(200, dictionary)),
                                          document.doubling(12, "leaf")}));
}

// A table of 400,000 objects, all of them the one boolean at its start: a few bytes to decode,
// however many objects the document names.
QByteArray manyObjectsOneValue() {
    constexpr quint32 kObjects = 400'000;
    QByteArray document("bplist00\x09");
    const auto table = static_cast<quint64>(document.size());
    document += QByteArray(kObjects, '\x08');
    char trailer[32] = {};
    trailer[6] = 1; // offset size
    trailer[7] = 1; // reference size
    qToBigEndian<quint64>(kObjects, trailer + 8);
    qToBigEndian<quint64>(0, trailer + 16);
    qToBigEndian<quint64>(table, trailer + 24);
    return document + QByteArray(trailer, 32);
}

QByteArray xmlDictionary(const std::vector<QByteArray>& keys) {
    QByteArray document("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n"
                        "<dict>");
    for (const QByteArray& key : keys) {
        document += "<key>" + key + "</key><true/>";
    }
    return document + "</dict>\n</plist>\n";
}

// Keys of the same length that differ only in their last characters, spread over the buckets.
std::vector<QByteArray> keysOfOneLength(int count) {
    std::vector<QByteArray> keys;
    for (int i = 0; i < count; ++i) {
        keys.push_back("key" + QByteArray::number(i).rightJustified(7, '0'));
    }
    return keys;
}

std::vector<Fixture> fixtures() {
    return {
        {"binary: values of every kind", [] { return written(everyKind(2'000), Format::Binary); }},
        {"XML: values of every kind", [] { return written(everyKind(2'000), Format::XML); }},
        {"binary: a string of a megabyte",
         [] { return written(QString(1 << 20, QLatin1Char('x')), Format::Binary); }},
        {"binary: settings rows (shared keys)",
         [] { return written(HandWrittenPropertyList::settingRows(2'000), Format::Binary); }},
        {"XML: settings rows",
         [] { return written(HandWrittenPropertyList::settingRows(2'000), Format::XML); }},
        {"binary: 200 dictionaries of 300 keys",
         [] { return written(dictionaries(200, 300), Format::Binary); }},
        {"XML: 200 dictionaries of 300 keys",
         [] { return written(dictionaries(200, 300), Format::XML); }},
        {"XML: 2,000 dictionaries of 3 keys",
         [] { return written(dictionaries(2'000, 3), Format::XML); }},
        {"binary: nested 60 deep", [] { return written(nested(60), Format::Binary); }},
        {"XML: nested 60 deep", [] { return written(nested(60), Format::XML); }},
        {"binary: shared strings and dictionaries", sharedObjects},
        {"binary: 400,000 objects naming one value", manyObjectsOneValue},
        {"XML: 2,000 keys in one bucket",
         [] { return xmlDictionary(HandWrittenPropertyList::keysInOneBucket(2'000)); }},
    };
}

// What a decoding allocates at its peak, its result still held, stays within what the model
// works out for it: the figure the decoding reports and the bounds charge.
TEST(QFDecodedCostTest, WhatADecodingTakesAtItsPeakIsWithinTheModelsFigure) {
    for (const Fixture& fixture : fixtures()) {
        SCOPED_TRACE(fixture.name);
        const QByteArray document = fixture.make();
        ASSERT_FALSE(document.isEmpty());
        const Format format = document.startsWith("bplist") ? Format::Binary : Format::XML;
        const quint64 before = CountingAllocator::held();
        CountingAllocator::resetPeak();
        QFResult<QFPropertyList::Decoded> decoded =
            QFPropertyList::decode(document, format, QFPropertyList::Decoding{});
        const quint64 peak = CountingAllocator::peak() - before;
        if (!decoded) {
            ADD_FAILURE() << decoded.error().message.toStdString();
            continue;
        }
        EXPECT_LE(peak, decoded.value().cost)
            << "took " << peak << " bytes at its peak, the model says " << decoded.value().cost;
    }
}

// The key comparisons the library makes adding an XML dictionary's keys, against the model's
// count. The library compares a key with another only when both are as long, so the comparisons
// its parser makes of element names alone are those of keys of as many different lengths. Beyond
// those, keys the model puts into one bucket are compared with each other (the model knows the
// library's table), and keys it spreads are not (none that it misses collide).
TEST(QFDecodedCostTest, TheLibraryComparesTheKeysTheModelSaysItCompares) {
    constexpr int kKeys = 1'000;
    const auto comparisonsMade = [](const std::vector<QByteArray>& keys) {
        const QByteArray document = xmlDictionary(keys);
        CountingAllocator::resetComparisons();
        const QFResult<QVariant> decoded = QFPropertyList::parse(document, Format::XML);
        const quint64 comparisons = CountingAllocator::comparisons();
        EXPECT_TRUE(decoded);
        return comparisons;
    };
    std::vector<QByteArray> lengthsApart;
    for (int i = 1; i <= kKeys; ++i) {
        lengthsApart.push_back(QByteArray(i, 'k'));
    }
    const quint64 ofTheParser = comparisonsMade(lengthsApart);

    const std::vector<std::pair<const char*, std::vector<QByteArray>>> cases = {
        {"keys in one bucket", HandWrittenPropertyList::keysInOneBucket(kKeys)},
        {"keys of one length spread over the buckets", keysOfOneLength(kKeys)},
    };
    for (const auto& [name, keys] : cases) {
        SCOPED_TRACE(name);
        QFDictionaryKeyTable table;
        quint64 modelled = 0;
        for (const QByteArray& key : keys) {
            modelled += table.add(key);
        }
        const quint64 made = comparisonsMade(keys) - ofTheParser;
        // Within a tenth, and a comparison a key for what the parser does differently.
        const quint64 slack = modelled / 10 + kKeys;
        EXPECT_LE(made, modelled + slack) << "the model says " << modelled;
        EXPECT_GE(made + slack, modelled) << "the model says " << modelled;
    }
}

} // namespace
