/*
 * Checks that a code manifest is read from property list bytes, written back without loss, and
 * refused when it is malformed. A valid manifest is built as a variant map, changed in one place
 * per case, serialised to XML and handed to the parser. The round trip parses, writes and parses
 * again, then compares the two results. The refusal tests expect an error result, and the one that
 * exceeds the limit on sealed items also checks that the error names that limit.
 */
#include "framework/codesign/manifest/QFCodeManifest.h"

#include "framework/core/propertylists/QFPropertyList.h"

#include <gtest/gtest.h>

namespace {

// The baseline the refusal cases start from. Its parts depend on each other: MainExecutable names
// "tool", which the seal holds as a file with a 32-byte digest, and "dir/link" is the one symbolic
// link. Changing a name here without its partner makes the cases fail for the wrong reason.
QVariantMap validManifest() {
    return {{QStringLiteral("CodeSignatureFormat"), qlonglong(1)},
            {QStringLiteral("Identifier"), QStringLiteral("com.example.tool")},
            {QStringLiteral("TeamIdentifier"), QStringLiteral("R4KT9WQ2HB")},
            {QStringLiteral("Info"),
             QVariantMap{{QStringLiteral("CFBundleVersion"), QStringLiteral("7")}}},
            {QStringLiteral("Entitlements"), QVariantMap{}},
            {QStringLiteral("MainExecutable"), QStringLiteral("tool")},
            {QStringLiteral("Seal"),
             QVariantMap{{QStringLiteral("tool"),
                          QVariantMap{{QStringLiteral("SHA256"), QByteArray(32, 'a')}}},
                         {QStringLiteral("dir/link"), QVariantMap{{QStringLiteral("SymbolicLink"),
                                                                   QStringLiteral("../tool")}}}}}};
}

// Goes through real XML bytes, so types are tested as they come out of the reader. The serialised
// value is taken unchecked, so the map must hold only what a property list can represent.
QFResult<QFCodeManifest> parse(const QVariantMap& root) {
    return QFCodeManifest::fromPropertyList(
        QFPropertyList::serialize(root, QFPropertyList::Format::XML).value());
}

TEST(QFCodeManifestTest, RoundTripsThroughItsPropertyList) {
    const auto parsed = parse(validManifest());
    ASSERT_TRUE(parsed.ok()) << qPrintable(parsed.error().message);
    const auto again = QFCodeManifest::fromPropertyList(parsed.value().toPropertyList().value());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value().identifier, QStringLiteral("com.example.tool"));
    EXPECT_EQ(again.value().bundleVersion(), QStringLiteral("7"));
    EXPECT_EQ(again.value().seal, parsed.value().seal);
    EXPECT_EQ(again.value().seal.value(QStringLiteral("dir/link")).linkTarget,
              QStringLiteral("../tool"));
}

TEST(QFCodeManifestTest, MalformedManifestsAreRefused) {
    // Inserting under an existing key replaces its value, so the copy differs from the valid
    // manifest in exactly one top-level entry.
    const auto with = [](const QString& key, const QVariant& value) {
        QVariantMap root = validManifest();
        root.insert(key, value);
        return root;
    };
    // Keeps "tool" sealed beside the added item. Without it the main executable would be unsealed,
    // and a refusal would say nothing about the added path.
    const auto sealOf = [&](const QString& path, const QVariantMap& item) {
        return with(QStringLiteral("Seal"),
                    QVariantMap{{QStringLiteral("tool"),
                                 QVariantMap{{QStringLiteral("SHA256"), QByteArray(32, 'a')}}},
                                {path, item}});
    };
    // A well-formed digest, so the cases that use it can be refused only for their path.
    const QVariantMap digest{{QStringLiteral("SHA256"), QByteArray(32, 'a')}};
    const std::vector<std::pair<const char*, QVariantMap>> cases{
        {"unknown format", with(QStringLiteral("CodeSignatureFormat"), qlonglong(2))},
        {"empty identifier", with(QStringLiteral("Identifier"), QString())},
        {"identifier not a string", with(QStringLiteral("Identifier"), qlonglong(1))},
        {"no bundle version", with(QStringLiteral("Info"), QVariantMap{})},
        {"bundle version a number",
         with(QStringLiteral("Info"),
              QVariantMap{{QStringLiteral("CFBundleVersion"), qlonglong(7)}})},
        {"main executable not sealed",
         with(QStringLiteral("MainExecutable"), QStringLiteral("gone"))},
        {"main executable a link",
         with(QStringLiteral("MainExecutable"), QStringLiteral("dir/link"))},
        {"short digest",
         sealOf(QStringLiteral("x"), {{QStringLiteral("SHA256"), QByteArray(31, 'a')}})},
        {"digest and link",
         sealOf(QStringLiteral("x"), {{QStringLiteral("SHA256"), QByteArray(32, 'a')},
                                      {QStringLiteral("SymbolicLink"), QStringLiteral("y")}})},
        {"absolute path", sealOf(QStringLiteral("/etc/passwd"), digest)},
        {"dot-dot path", sealOf(QStringLiteral("a/../b"), digest)},
        {"empty part", sealOf(QStringLiteral("a//b"), digest)},
        {"seal not a dictionary", with(QStringLiteral("Seal"), QVariantList{})},
    };
    for (const auto& [name, root] : cases) {
        EXPECT_FALSE(parse(root).ok()) << name;
    }
    EXPECT_FALSE(QFCodeManifest::fromPropertyList("not a property list").ok());
}

TEST(QFCodeManifestTest, TooManySealedItemsAreRefused) {
    QVariantMap seal;
    // The bound is inclusive on purpose: it makes kMaxSealedItems + 1 distinct names, one over the
    // limit.
    for (int i = 0; i <= QFCodeSeal::kMaxSealedItems; ++i) {
        seal.insert(QStringLiteral("f%1").arg(i),
                    QVariantMap{{QStringLiteral("SymbolicLink"), QStringLiteral("t")}});
    }
    QVariantMap root = validManifest();
    // The new seal has no "tool", so a manifest still naming it could be refused for that instead
    // of for the count.
    root.remove(QStringLiteral("MainExecutable"));
    root.insert(QStringLiteral("Seal"), seal);
    const auto parsed = parse(root);
    ASSERT_FALSE(parsed.ok());
    EXPECT_TRUE(parsed.error().message.contains(QStringLiteral("sealed items")));
}

} // namespace
